// A program that hangs on purpose, for the gdb extension's test: two
// threads deadlock on two mutexes (checks off, so nothing reports it), and
// the others wait in every way the library knows: a sleep, a condition
// wait, a join, and a pool whose two workers wait on a future with a third
// task queued behind them. Once every thread is blocked in the kernel, the
// program prints each thread's name and native id and stops itself with
// SIGTRAP, which gdb catches (run outside gdb, it ends there).
//
// The objects the printers are tried on are globals, so that gdb can print
// them from any frame.
#include <qen_kelvo/thread.hpp>

#include <chrono>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

qen_kelvo::mutex first_mutex;
qen_kelvo::mutex second_mutex;
qen_kelvo::mutex idle_mutex;
qen_kelvo::timed_mutex idle_timed_mutex;
qen_kelvo::shared_mutex shared_held;
qen_kelvo::mutex condition_mutex;
qen_kelvo::condition_variable never_notified;
qen_kelvo::promise<int> never_kept;
qen_kelvo::shared_future<int> waiting_future;
qen_kelvo::future<int> value_future;
qen_kelvo::future<int> exception_future;
qen_kelvo::future<int> empty_future;
qen_kelvo::thread not_a_thread;
qen_kelvo::thread sleeper_thread;
qen_kelvo::thread_pool* render_pool = nullptr;

namespace {

struct started {
    std::string name;
    long tid;
};

qen_kelvo::mutex started_mutex;
std::vector<started> started_threads;
qen_kelvo::latch both_hold(2);

void note(const std::string& name) {
    qen_kelvo::lock_guard<qen_kelvo::mutex> guard(started_mutex);
    started_threads.push_back({name, static_cast<long>(::syscall(SYS_gettid))});
}

qen_kelvo::thread start(const char* name, void (*body)()) {
    qen_kelvo::thread_attributes attributes;
    attributes.set_name(name);
    return qen_kelvo::thread(attributes, body);
}

// The second lock of a holder. In the checked mode the one of the two that
// closes the cycle is refused; this program must hang all the same, so that
// one takes the mutex natively (a mutex's one member is its pthread mutex),
// and is then shown by the blocked call alone.
void lock_for_good(qen_kelvo::mutex& m) {
    try {
        m.lock();
    } catch (const qen_kelvo::lock_error&) {
        (void)pthread_mutex_lock(reinterpret_cast<pthread_mutex_t*>(&m));
    }
}

void holder_a() {
    note("holder-a");
    qen_kelvo::lock_guard<qen_kelvo::mutex> a(first_mutex);
    both_hold.arrive_and_wait();
    lock_for_good(second_mutex);
}

void holder_b() {
    note("holder-b");
    qen_kelvo::lock_guard<qen_kelvo::mutex> b(second_mutex);
    both_hold.arrive_and_wait();
    lock_for_good(first_mutex);
}

void sleeper() {
    note("sleeper");
    qen_kelvo::this_thread::sleep_for(std::chrono::hours(1));
}

void waiter() {
    note("waiter");
    qen_kelvo::unique_lock<qen_kelvo::mutex> lock(condition_mutex);
    never_notified.wait(lock, [] { return false; });
}

qen_kelvo::thread joiner_thread;

void joiner() {
    note("joiner");
    sleeper_thread.join();
}

// Whether thread `tid` of this process is blocked in the futex call (every
// wait of the library ends there), and, given a `word`, on that word (a
// mutex's lock word is the first word of the mutex object).
bool in_futex(long tid, const void* word = nullptr) {
    std::ifstream syscall_file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    std::string first_argument;
    if (!(syscall_file >> number >> first_argument) || number != SYS_futex) return false;
    return word == nullptr || std::stoull(first_argument, nullptr, 16) == reinterpret_cast<std::uintptr_t>(word);
}

long tid_of(const std::string& name) {
    qen_kelvo::lock_guard<qen_kelvo::mutex> guard(started_mutex);
    for (const started& s : started_threads) {
        if (s.name == name) return s.tid;
    }
    return -1;
}

}  // namespace

int main() {
    note("main");
    shared_held.lock_shared();
    {
        qen_kelvo::promise<int> kept;
        value_future = kept.get_future();
        kept.set_value(42);
        qen_kelvo::promise<int> failed;
        exception_future = failed.get_future();
        failed.set_exception(std::make_exception_ptr(std::runtime_error("lost")));
    }
    waiting_future = never_kept.get_future().share();

    qen_kelvo::thread a = start("holder-a", holder_a);
    qen_kelvo::thread b = start("holder-b", holder_b);
    // The two holders block on each other's mutex before any join begins
    // (in the checked mode, the refused one in its native lock).
    for (int round = 0; round < 1000; ++round) {
        if (in_futex(tid_of("holder-a"), &second_mutex) && in_futex(tid_of("holder-b"), &first_mutex)) break;
        qen_kelvo::this_thread::no_interruption_point::sleep_for(std::chrono::milliseconds(10));
    }
    sleeper_thread = start("sleeper", sleeper);
    qen_kelvo::thread w = start("waiter", waiter);
    joiner_thread = start("joiner", joiner);

    qen_kelvo::thread_pool_options options;
    options.name = "render";
    render_pool = new qen_kelvo::thread_pool(2, options);
    for (int i = 0; i < 3; ++i) {
        render_pool->post([] {
            note(qen_kelvo::this_thread::get_name());
            (void)waiting_future.get();
        });
    }

    // Every thread but main has noted itself (7: five threads, two workers)
    // and is blocked in the kernel; then the state is stable.
    for (int round = 0; round < 1000; ++round) {
        std::vector<started> seen;
        {
            qen_kelvo::lock_guard<qen_kelvo::mutex> guard(started_mutex);
            seen = started_threads;
        }
        bool all_blocked = seen.size() == 8;
        for (const started& s : seen) {
            if (s.name != "main") all_blocked = all_blocked && in_futex(s.tid);
        }
        if (all_blocked) {
            for (const started& s : seen) std::printf("started %s %ld\n", s.name.c_str(), s.tid);
            std::fflush(stdout);
            std::raise(SIGTRAP);
            return 0;
        }
        qen_kelvo::this_thread::no_interruption_point::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("not every thread blocked within 10 s\n");
    return 1;
}
