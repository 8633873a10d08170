// Work left for the end of a thread.
//
// - this_thread::at_thread_exit(f) runs f when the calling thread ends,
//   after its body; the newest hook runs first.
// - notify_all_at_thread_exit(cond, lock) keeps the lock's mutex locked until
//   the thread's record goes, then unlocks it and notifies cond: a waiter
//   that sees the thread's result knows the thread has completely finished.
// - promise::set_value_at_thread_exit(v) stores v at once, but its future
//   becomes ready only when the thread's record goes: after the thread has
//   finished and its last handle let go of it (join or detach).
#include <qen_kelvo/thread.hpp>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A log that several threads write to.
qen_kelvo::mutex log_mutex;
std::vector<std::string> log_lines;

void log(const std::string& line) {
    qen_kelvo::lock_guard<qen_kelvo::mutex> guard(log_mutex);
    log_lines.push_back(line);
}

// A one-shot signal from one thread to another.
class signal {
public:
    void raise() {
        {
            qen_kelvo::lock_guard<qen_kelvo::mutex> guard(m_);
            raised_ = true;
        }
        cond_.notify_all();
    }
    bool wait_for(std::chrono::seconds limit) {
        qen_kelvo::unique_lock<qen_kelvo::mutex> lock(m_);
        return cond_.wait_for(lock, limit, [&] { return raised_; });
    }

private:
    qen_kelvo::mutex m_;
    qen_kelvo::condition_variable cond_;
    bool raised_ = false;
};

bool hooks_run_newest_first() {
    log_lines.clear();
    qen_kelvo::thread t([] {
        qen_kelvo::this_thread::at_thread_exit([] { log("hook registered first"); });
        qen_kelvo::this_thread::at_thread_exit([] { log("hook registered second"); });
        qen_kelvo::this_thread::at_thread_exit([] { log("hook registered third"); });
        log("body done");
    });
    t.join();  // a joined thread has run all its hooks
    std::printf("at_thread_exit hooks, in the order they ran:\n");
    for (const std::string& line : log_lines) std::printf("  %s\n", line.c_str());
    return log_lines == std::vector<std::string>{"body done", "hook registered third",
                                                 "hook registered second", "hook registered first"};
}

// The mutex and condition of the notification are used by the ending thread
// until after the waiter has seen its result, so they live as long as the
// program.
qen_kelvo::mutex result_mutex;
qen_kelvo::condition_variable result_ready;
int result = 0;
bool hook_ran = false;

bool notification_at_thread_exit() {
    qen_kelvo::unique_lock<qen_kelvo::mutex> lock(result_mutex);
    signal detached;
    qen_kelvo::thread t([&] {
        // Let go of the handle before the thread ends: the thread then
        // destroys its own record, and result_mutex is unlocked by the thread
        // that locked it.
        if (!detached.wait_for(10s)) return;
        qen_kelvo::this_thread::at_thread_exit([] { hook_ran = true; });
        qen_kelvo::unique_lock<qen_kelvo::mutex> own(result_mutex);
        result = 7;
        // `own` is handed over: result_mutex stays locked until this thread's
        // record goes, then it is unlocked and result_ready notified.
        qen_kelvo::notify_all_at_thread_exit(result_ready, std::move(own));
    });
    t.detach();  // no handle: the record goes at the end of the thread
    detached.raise();
    const bool woke = result_ready.wait_for(lock, 10s, [] { return result != 0; });
    // The hook ran after the body, while result_mutex was still locked for
    // the thread: seeing the result, the waiter sees the hook's work too.
    std::printf("notify_all_at_thread_exit: the waiter saw result %d; the thread's hook had run: %s\n",
                result, hook_ran ? "yes" : "no");
    return woke && result == 7 && hook_ran;
}

bool promise_fulfilled_at_thread_exit() {
    qen_kelvo::promise<int> answer;
    qen_kelvo::future<int> f = answer.get_future();
    signal body_done;
    qen_kelvo::thread t([&] {
        answer.set_value_at_thread_exit(42);
        qen_kelvo::this_thread::at_thread_exit([&] { body_done.raise(); });
    });

    // The thread has stored the value and run its hooks, but `t` still holds
    // its record: the future is not ready yet.
    const bool ran = body_done.wait_for(10s);
    const bool ready_before_join = f.wait_for(100ms) == qen_kelvo::future_status::ready;
    std::printf("set_value_at_thread_exit: ready after the thread ran, before join: %s\n",
                ready_before_join ? "yes" : "no");

    t.join();  // the last handle lets go: the record goes and the future is ready
    const bool ready_after_join = f.wait_for(0s) == qen_kelvo::future_status::ready;
    const int value = ready_after_join ? f.get() : -1;
    std::printf("set_value_at_thread_exit: ready after join: %s; get() = %d\n",
                ready_after_join ? "yes" : "no", value);
    return ran && !ready_before_join && ready_after_join && value == 42;
}

}  // namespace

int main() {
    bool ok = hooks_run_newest_first();
    ok = notification_at_thread_exit() && ok;
    ok = promise_fulfilled_at_thread_exit() && ok;
    std::printf("%s\n", ok ? "exit_hooks: ok" : "exit_hooks: FAILED");
    return ok ? 0 : 1;
}
