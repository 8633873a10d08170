// The locking toolbox beside its standard peers: try_lock, an uncontended
// timed lock, recursive locking, shared locking (alone, and one writer with
// 1, 4 and 8 readers), notify_one with no waiter and in a two-thread
// ping-pong, condition_variable_any wait/notify, and a worker pool of 8
// workers running many tiny tasks woken by notify_one.
//
// The waits of this library are interruption points; their benchmarks run
// on library threads (interruption enabled, so every wait is armed) and the
// standard peers on std::threads. Locks are no interruption points, so the
// lock benchmarks run on the benchmark's own thread for both, pinned to the
// first processor of the pair (qk_bench::pair_cores); the ping-pongs' two
// threads run on the pair's two processors, one each. Where Abseil is found
// (QK_BENCH_HAVE_ABSL), absl::CondVar runs the notify_one cases too.
#include "bench_support.hpp"

#include <qen_kelvo/condition_variable_any.hpp>
#include <qen_kelvo/recursive_mutex.hpp>
#include <qen_kelvo/shared_mutex.hpp>
#include <qen_kelvo/timed_mutex.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace {

namespace qk = qen_kelvo;

// ---- try_lock on a free mutex -----------------------------------------------

template <class Mutex>
void try_lock_free(benchmark::State& state) {
    qk_bench::pinned core(0);
    Mutex m;
    qk_bench::counted_loop counting(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(m.try_lock());
        m.unlock();
    }
}

BENCHMARK(try_lock_free<qk::mutex>)->Name("try_lock/qen_kelvo");
BENCHMARK(try_lock_free<std::mutex>)->Name("try_lock/std");

// ---- timed lock, uncontended ------------------------------------------------

template <class Mutex>
void timed_lock_for(benchmark::State& state) {
    qk_bench::pinned core(0);
    Mutex m;
    qk_bench::counted_loop counting(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(m.try_lock_for(std::chrono::milliseconds(10)));
        m.unlock();
    }
}

template <class Mutex>
void timed_lock_until_system(benchmark::State& state) {
    qk_bench::pinned core(0);
    Mutex m;
    const auto deadline = std::chrono::system_clock::now() + std::chrono::hours(1);
    qk_bench::counted_loop counting(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(m.try_lock_until(deadline));
        m.unlock();
    }
}

BENCHMARK(timed_lock_for<qk::timed_mutex>)->Name("timed_lock_for/qen_kelvo");
BENCHMARK(timed_lock_for<std::timed_mutex>)->Name("timed_lock_for/std");
BENCHMARK(timed_lock_until_system<qk::timed_mutex>)->Name("timed_lock_until_system/qen_kelvo");
BENCHMARK(timed_lock_until_system<std::timed_mutex>)->Name("timed_lock_until_system/std");

// ---- recursive lock: three levels in, three out -----------------------------

template <class Mutex>
void recursive_lock(benchmark::State& state) {
    qk_bench::pinned core(0);
    Mutex m;
    qk_bench::counted_loop counting(state);
    for (auto _ : state) {
        m.lock();
        m.lock();
        m.lock();
        m.unlock();
        m.unlock();
        m.unlock();
    }
}

BENCHMARK(recursive_lock<qk::recursive_mutex>)->Name("recursive_lock/qen_kelvo");
BENCHMARK(recursive_lock<std::recursive_mutex>)->Name("recursive_lock/std");

// ---- shared lock ------------------------------------------------------------

template <class Mutex>
void shared_lock_uncontended(benchmark::State& state) {
    qk_bench::pinned core(0);
    Mutex m;
    qk_bench::counted_loop counting(state);
    for (auto _ : state) {
        m.lock_shared();
        m.unlock_shared();
    }
}

BENCHMARK(shared_lock_uncontended<qk::shared_mutex>)->Name("shared_lock_uncontended/qen_kelvo");
BENCHMARK(shared_lock_uncontended<std::shared_mutex>)->Name("shared_lock_uncontended/std");

// Thread 0 writes, every other thread reads; one iteration is one hold. The
// record is two numbers that the writer keeps equal.
template <class Mutex>
struct rw_target {
    static Mutex mutex;
    static std::uint64_t a, b;  // guarded by `mutex`
};
template <class Mutex>
Mutex rw_target<Mutex>::mutex;
template <class Mutex>
std::uint64_t rw_target<Mutex>::a = 0;
template <class Mutex>
std::uint64_t rw_target<Mutex>::b = 0;

template <class Mutex>
void one_writer_readers(benchmark::State& state) {
    using t = rw_target<Mutex>;
    if (state.thread_index() == 0) {
        for (auto _ : state) {
            t::mutex.lock();
            ++t::a;
            ++t::b;
            t::mutex.unlock();
        }
    } else {
        for (auto _ : state) {
            t::mutex.lock_shared();
            benchmark::DoNotOptimize(t::a == t::b);
            t::mutex.unlock_shared();
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// 1 writer with 1, 4 and 8 readers: 2, 5 and 9 threads.
BENCHMARK(one_writer_readers<qk::shared_mutex>)
    ->Name("shared_lock_1_writer/qen_kelvo")
    ->UseRealTime()
    ->Threads(2)
    ->Threads(5)
    ->Threads(9);
BENCHMARK(one_writer_readers<std::shared_mutex>)
    ->Name("shared_lock_1_writer/std")
    ->UseRealTime()
    ->Threads(2)
    ->Threads(5)
    ->Threads(9);

// ---- notify_one with no waiter ----------------------------------------------

template <class Condition>
void notify_one_no_waiter(benchmark::State& state) {
    qk_bench::pinned core(0);
    Condition cond;
    qk_bench::counted_loop counting(state);
    for (auto _ : state) {
        cond.notify_one();
        benchmark::ClobberMemory();
    }
}

BENCHMARK(notify_one_no_waiter<qk::condition_variable>)->Name("notify_one_no_waiter/qen_kelvo");
BENCHMARK(notify_one_no_waiter<std::condition_variable>)->Name("notify_one_no_waiter/std");
BENCHMARK(notify_one_no_waiter<qk::condition_variable_any>)->Name("notify_one_no_waiter_any/qen_kelvo");
BENCHMARK(notify_one_no_waiter<std::condition_variable_any>)->Name("notify_one_no_waiter_any/std");
#ifdef QK_BENCH_HAVE_ABSL
BENCHMARK(notify_one_no_waiter<qk_bench::absl_condition>)->Name("notify_one_no_waiter/absl");
#endif

// ---- two-thread ping-pong with notify_one -----------------------------------
//
// One iteration is a round trip; each hand-over sets the turn under the
// mutex, releases it and notifies one waiter.

template <class Mutex, class Lock, class Condition>
class ping_pong {
public:
    void answer() {
        Lock lock(mutex_);
        for (;;) {
            while (turn_ != 1 && !stop_) cond_.wait(lock);
            if (stop_) return;
            turn_ = 0;
            lock.unlock();
            cond_.notify_one();
            lock.lock();
        }
    }
    void round_trip() {
        Lock lock(mutex_);
        turn_ = 1;
        lock.unlock();
        cond_.notify_one();
        lock.lock();
        while (turn_ != 0) cond_.wait(lock);
    }
    void stop() {
        {
            Lock lock(mutex_);
            stop_ = true;
        }
        cond_.notify_all();
    }

private:
    Mutex mutex_;
    Condition cond_;
    int turn_ = 0;
    bool stop_ = false;
};

template <class Game>
void ping_pong_library(benchmark::State& state) {
    qk_bench::on_library_thread([&state] {
        if (!qk_bench::require_interruption_enabled(state)) return;
        qk_bench::pinned core(0);
        Game game;
        qk::thread partner([&game] {
            qk_bench::pinned partner_core(1);
            game.answer();
        });
        const long switches = qk_bench::process_voluntary_switches();
        for (auto _ : state) game.round_trip();
        qk_bench::report_switches(state, switches);
        game.stop();
        partner.join();
    });
}

template <class Game>
void ping_pong_std_thread(benchmark::State& state) {
    qk_bench::on_std_thread([&state] {
        qk_bench::pinned core(0);
        Game game;
        std::thread partner([&game] {
            qk_bench::pinned partner_core(1);
            game.answer();
        });
        const long switches = qk_bench::process_voluntary_switches();
        for (auto _ : state) game.round_trip();
        qk_bench::report_switches(state, switches);
        game.stop();
        partner.join();
    });
}

using qk_game = ping_pong<qk::mutex, qk::unique_lock<qk::mutex>, qk::condition_variable>;
using std_game = ping_pong<std::mutex, std::unique_lock<std::mutex>, std::condition_variable>;
using qk_any_game = ping_pong<std::mutex, std::unique_lock<std::mutex>, qk::condition_variable_any>;
using std_any_game = ping_pong<std::mutex, std::unique_lock<std::mutex>, std::condition_variable_any>;

BENCHMARK(ping_pong_library<qk_game>)->Name("notify_one_ping_pong/qen_kelvo")->UseRealTime();
BENCHMARK(ping_pong_std_thread<std_game>)->Name("notify_one_ping_pong/std")->UseRealTime();
BENCHMARK(ping_pong_library<qk_any_game>)->Name("condition_any_ping_pong/qen_kelvo")->UseRealTime();
BENCHMARK(ping_pong_std_thread<std_any_game>)->Name("condition_any_ping_pong/std")->UseRealTime();
#ifdef QK_BENCH_HAVE_ABSL
using absl_game = ping_pong<qk_bench::absl_mutex, std::unique_lock<qk_bench::absl_mutex>, qk_bench::absl_condition>;
BENCHMARK(ping_pong_std_thread<absl_game>)->Name("notify_one_ping_pong/absl")->UseRealTime();
#endif

// ---- worker pool ------------------------------------------------------------
//
// 8 workers take tiny tasks (an increment) from one queue; the submitter
// pushes each task under the mutex and wakes one worker with notify_one.
// One iteration is one batch of 20 000 tasks, submitted and all run.

constexpr int pool_workers = 8;
constexpr int batch_tasks = 20000;

template <class Mutex, class Lock, class Condition, class Thread>
class worker_pool {
public:
    worker_pool() {
        for (int i = 0; i < pool_workers; ++i) workers_.emplace_back([this] { work(); });
    }
    ~worker_pool() {
        {
            Lock lock(mutex_);
            stop_ = true;
        }
        work_ready_.notify_all();
        for (auto& w : workers_) w.join();
    }

    void run_batch() {
        for (int i = 0; i < batch_tasks; ++i) {
            {
                Lock lock(mutex_);
                tasks_.push_back(1);
            }
            work_ready_.notify_one();
        }
        Lock lock(mutex_);
        while (done_ < batch_tasks) batch_done_.wait(lock);
        done_ = 0;
    }

    std::uint64_t sum() const { return sum_.load(); }

private:
    void work() {
        Lock lock(mutex_);
        for (;;) {
            while (tasks_.empty() && !stop_) work_ready_.wait(lock);
            if (tasks_.empty()) return;
            const int task = tasks_.front();
            tasks_.pop_front();
            lock.unlock();
            sum_.fetch_add(static_cast<std::uint64_t>(task), std::memory_order_relaxed);
            lock.lock();
            if (++done_ == batch_tasks) batch_done_.notify_one();
        }
    }

    Mutex mutex_;
    Condition work_ready_;
    Condition batch_done_;
    std::deque<int> tasks_;  // guarded by mutex_
    int done_ = 0;           // guarded by mutex_
    bool stop_ = false;      // guarded by mutex_
    std::atomic<std::uint64_t> sum_{0};
    std::vector<Thread> workers_;
};

using qk_pool = worker_pool<qk::mutex, qk::unique_lock<qk::mutex>, qk::condition_variable, qk::thread>;
using std_pool = worker_pool<std::mutex, std::unique_lock<std::mutex>, std::condition_variable, std::thread>;

void pool_qen_kelvo(benchmark::State& state) {
    qk_bench::on_library_thread([&state] {
        qk_pool pool;
        for (auto _ : state) pool.run_batch();
        if (pool.sum() != static_cast<std::uint64_t>(state.iterations()) * batch_tasks) {
            state.SkipWithError("tasks were lost");
        }
        state.SetItemsProcessed(state.iterations() * batch_tasks);
    });
}

void pool_std(benchmark::State& state) {
    qk_bench::on_std_thread([&state] {
        std_pool pool;
        for (auto _ : state) pool.run_batch();
        if (pool.sum() != static_cast<std::uint64_t>(state.iterations()) * batch_tasks) {
            state.SkipWithError("tasks were lost");
        }
        state.SetItemsProcessed(state.iterations() * batch_tasks);
    });
}

BENCHMARK(pool_qen_kelvo)->Name("worker_pool_notify_one/qen_kelvo")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(pool_std)->Name("worker_pool_notify_one/std")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
