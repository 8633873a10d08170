// Starting threads with arguments, and joining a thread with a deadline.
//
// A thread's callable and its arguments are copied into the thread; pass
// std::ref to let the thread write into an object of the caller's.
// try_join_for() waits at most the given time: it returns false, and the
// handle stays joinable, while the thread is still running.
#include <qen_kelvo/thread.hpp>

#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

// Sums the numbers from `first` to `last` into `out`.
void add_up(long first, long last, long& out) {
    long sum = 0;
    for (long n = first; n <= last; ++n) sum += n;
    out = sum;
}

}  // namespace

int main() {
    using namespace std::chrono_literals;
    bool ok = true;

    // 1. Three threads, each with its own arguments; the results land in
    //    `partial` through std::ref.
    std::printf("starting 3 threads with arguments\n");
    std::vector<long> partial(3, 0);
    std::vector<qen_kelvo::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back(add_up, i * 100L + 1, (i + 1) * 100L, std::ref(partial[i]));
    }
    for (qen_kelvo::thread& t : threads) t.join();
    for (int i = 0; i < 3; ++i) {
        std::printf("  thread %d: %d..%d sums to %ld\n", i, i * 100 + 1, (i + 1) * 100, partial[i]);
    }
    const long total = partial[0] + partial[1] + partial[2];
    std::printf("  joined all three: 1 + 2 + ... + 300 = %ld\n", total);
    ok = ok && total == 300L * 301 / 2;

    // 2. A thread that blocks until it is released.
    qen_kelvo::mutex m;
    qen_kelvo::condition_variable released_cond;
    bool released = false;
    qen_kelvo::thread blocked([&] {
        qen_kelvo::unique_lock<qen_kelvo::mutex> lock(m);
        released_cond.wait(lock, [&] { return released; });
    });

    // While it is blocked, a join with a deadline gives up and the handle
    // stays joinable.
    const bool joined_early = blocked.try_join_for(100ms);
    std::printf("try_join_for(100ms) while the thread is blocked: %s; joinable: %s\n",
                joined_early ? "joined" : "timed out", blocked.joinable() ? "yes" : "no");
    ok = ok && !joined_early && blocked.joinable();

    // Release it; now the join succeeds well within its deadline.
    {
        qen_kelvo::lock_guard<qen_kelvo::mutex> guard(m);
        released = true;
    }
    released_cond.notify_all();
    const bool joined_later = blocked.try_join_for(10s);
    std::printf("try_join_for(10s) after releasing it: %s; joinable: %s\n",
                joined_later ? "joined" : "timed out", blocked.joinable() ? "yes" : "no");
    ok = ok && joined_later && !blocked.joinable();
    if (blocked.joinable()) {  // only if the library misbehaved: stop the thread, then join
        blocked.interrupt();
        blocked.join();
    }

    std::printf("%s\n", ok ? "start_and_join: ok" : "start_and_join: FAILED");
    return ok ? 0 : 1;
}
