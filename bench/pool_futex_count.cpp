// Futex calls and time per task of one pool design on three footings: the
// 40-line pool (one queue under one mutex, a condition wake-up for an idle
// worker) built on std::mutex and std::condition_variable, the same pool on
// the library's mutex and condition_variable, and the library's own
// thread_pool. Not a Google Benchmark program: it is run under
//   perf stat -e syscalls:sys_enter_futex pool_futex_count DESIGN WORKERS TASKS [paced]
// (DESIGN: std, library or pool), which counts the futex calls of the whole
// run; it prints the time per task. One thread posts TASKS empty tasks and
// waits for the pool to be idle. Paced, it posts one task at a time, sees
// it run by spinning on a counter the task raises (no futex call of its
// own) and sleeps 200 µs, so that every task is handed to a worker that
// sleeps: the futex calls per task are then those of one hand-off to a
// parked worker (the time printed includes the pauses).
#include <qen_kelvo/thread.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

namespace {

template <class Mutex, class Cond, template <class> class Lock, class Thread>
class forty_line_pool {
public:
    explicit forty_line_pool(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) workers_.emplace_back([this] { work(); });
    }
    ~forty_line_pool() {
        {
            Lock<Mutex> l(m_);
            closed_ = true;
        }
        work_.notify_all();
        for (Thread& t : workers_) t.join();
    }
    void post(std::function<void()> f) {
        Lock<Mutex> l(m_);
        queue_.push_back(std::move(f));
        if (idle_ <= wakeups_) return;
        ++wakeups_;
        l.unlock();
        work_.notify_one();
    }
    void wait_idle() {
        Lock<Mutex> l(m_);
        while (running_ != 0 || !queue_.empty()) done_.wait(l);
    }

private:
    void work() {
        bool ran = false;
        for (;;) {
            std::function<void()> f;
            {
                Lock<Mutex> l(m_);
                if (ran && --running_ == 0 && queue_.empty()) done_.notify_all();
                while (queue_.empty() && !closed_) {
                    ++idle_;
                    work_.wait(l);
                    --idle_;
                    if (wakeups_ != 0) --wakeups_;
                }
                if (queue_.empty()) return;
                f = std::move(queue_.front());
                queue_.pop_front();
                ++running_;
            }
            f();
            ran = true;
        }
    }
    Mutex m_;
    Cond work_, done_;
    std::deque<std::function<void()>> queue_;
    std::size_t running_ = 0, idle_ = 0, wakeups_ = 0;
    bool closed_ = false;
    std::vector<Thread> workers_;
};

template <class T>
using std_lock = std::unique_lock<T>;
template <class T>
using qk_lock = qen_kelvo::unique_lock<T>;

bool paced = false;

template <class Pool>
double run(Pool& pool, long tasks) {
    const auto start = std::chrono::steady_clock::now();
    static std::atomic<long> ran{0};
    for (long i = 0; i < tasks; ++i) {
        if (!paced) {
            pool.post([] {});
            continue;
        }
        pool.post([] { ran.fetch_add(1, std::memory_order_release); });
        while (ran.load(std::memory_order_acquire) != i + 1) sched_yield();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    pool.wait_idle();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
           static_cast<double>(tasks);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: %s std|library|pool WORKERS TASKS [paced]\n", argv[0]);
        return 2;
    }
    paced = argc == 5 && std::string(argv[4]) == "paced";
    const std::string design = argv[1];
    const std::size_t workers = std::strtoul(argv[2], nullptr, 10);
    const long tasks = std::strtol(argv[3], nullptr, 10);
    double ns = 0;
    if (design == "std") {
        forty_line_pool<std::mutex, std::condition_variable, std_lock, std::thread> pool(workers);
        ns = run(pool, tasks);
    } else if (design == "library") {
        forty_line_pool<qen_kelvo::mutex, qen_kelvo::condition_variable, qk_lock, qen_kelvo::thread> pool(workers);
        ns = run(pool, tasks);
    } else if (design == "pool") {
        qen_kelvo::thread_pool pool(workers);
        ns = run(pool, tasks);
    } else {
        std::fprintf(stderr, "unknown design %s\n", design.c_str());
        return 2;
    }
    std::printf("%s workers=%zu tasks=%ld ns_per_task=%.1f\n", design.c_str(), workers, tasks, ns);
    return 0;
}
