// How the costs grow with the work, each case beside its standard peer in
// the same run ("<case>/qen_kelvo" beside "<case>/std..."):
//
// - notify_all_waiters: one notify_all waking N waiters (N = 1 ... 64), timed
//   until the last of them holds the mutex again; against
//   std::condition_variable_any and std::condition_variable. The library's
//   waiters are library threads (every wait an armed interruption point), the
//   peers' are std::threads.
// - wake_latency_<kind>: from the call that wakes a thread blocked in a
//   condition wait, an interruptible sleep or a join, to the moment that
//   thread runs again: thread::interrupt() to the target's handler of
//   thread_interrupted, beside a notify_all to the same kind of waiter of
//   this library and of the standard library. Manual time: each iteration is
//   the time between the two clock readings, taken on the two threads.
// - start_join_n: start N threads with empty bodies at once, then join them
//   all (N = 1 ... 256); against std::thread.
// - tss_get_live_slots: thread_specific_ptr::get() on a thread holding K
//   values (K = 1 ... 1000), visiting the slots in a fixed shuffled order;
//   against pthread_getspecific on K keys in the same order. The top size is
//   1000 and not 1024 because glibc gives a process 1024 keys in all and the
//   library holds one of them. Both sides report the processor's count of
//   instructions and cycles per lookup where it can be read.
// - worker_pool: W workers (1 ... the processors the run may use) woken by
//   notify_one, one per task submitted; against std::condition_variable and
//   std::condition_variable_any.
// - mutex_scaling: contended lock, increment, unlock from 1 thread to twice
//   the processors the run may use; against std::mutex (and absl::Mutex
//   where Abseil is found).
//
// The two threads of a latency pair are pinned to the pair's processors (see
// qk_bench::pair_cores) so that every repetition measures the same path.
#include "bench_support.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <random>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---- notify_all waking N waiters --------------------------------------------

template <class Mutex, class Lock, class Condition>
class broadcast_group {
public:
    // Run by each waiter: counts every generation it sees, while it holds the
    // mutex again, until told to stop.
    void wait_loop() {
        Lock lock(mutex_);
        std::uint64_t seen = generation_;
        ready_.fetch_add(1, std::memory_order_release);
        for (;;) {
            while (generation_ == seen && !stop_) cond_.wait(lock);
            if (stop_) return;
            seen = generation_;
            woken_.fetch_add(1, std::memory_order_release);
        }
    }

    void await_ready(int waiters) {
        qk_bench::await([&] { return ready_.load(std::memory_order_acquire) == waiters; });
    }

    // One iteration: a new generation, one notify_all, and the wait until
    // every waiter has taken the mutex again.
    void broadcast(int waiters) {
        {
            Lock lock(mutex_);
            woken_.store(0, std::memory_order_relaxed);
            ++generation_;
        }
        cond_.notify_all();
        qk_bench::await([&] { return woken_.load(std::memory_order_acquire) == waiters; });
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
    std::uint64_t generation_ = 0;  // guarded by mutex_
    bool stop_ = false;             // guarded by mutex_
    std::atomic<int> ready_{0};
    std::atomic<int> woken_{0};
};

template <class Thread, class Group>
void notify_all_waiters(benchmark::State& state) {
    const int waiters = static_cast<int>(state.range(0));
    Group group;
    std::vector<Thread> threads;
    threads.reserve(static_cast<std::size_t>(waiters));
    for (int i = 0; i < waiters; ++i) threads.emplace_back([&group] { group.wait_loop(); });
    group.await_ready(waiters);
    const long switches = qk_bench::process_voluntary_switches();
    for (auto _ : state) group.broadcast(waiters);
    qk_bench::report_switches(state, switches);
    group.stop();
    for (Thread& t : threads) t.join();
}

using qk_group =
    broadcast_group<qen_kelvo::mutex, qen_kelvo::unique_lock<qen_kelvo::mutex>, qen_kelvo::condition_variable>;
using std_any_group = broadcast_group<std::mutex, std::unique_lock<std::mutex>, std::condition_variable_any>;
using std_group = broadcast_group<std::mutex, std::unique_lock<std::mutex>, std::condition_variable>;

BENCHMARK(notify_all_waiters<qen_kelvo::thread, qk_group>)
    ->Name("notify_all_waiters/qen_kelvo")->RangeMultiplier(2)->Range(1, 64)->UseRealTime();
BENCHMARK(notify_all_waiters<std::thread, std_any_group>)
    ->Name("notify_all_waiters/std_cv_any")->RangeMultiplier(2)->Range(1, 64)->UseRealTime();
BENCHMARK(notify_all_waiters<std::thread, std_group>)
    ->Name("notify_all_waiters/std_cv")->RangeMultiplier(2)->Range(1, 64)->UseRealTime();

// ---- wake-up latency: interrupt() beside notify_all --------------------------
//
// The target announces each round before it blocks; the timer waits until
// the kernel reports the target asleep (so that the wake-up, not a request
// found pending on entry, is measured), reads the clock and wakes it; the
// target reads the clock as soon as it runs again.

pid_t current_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// True when the thread `tid` of this process is blocked in the kernel.
bool asleep_in_kernel(pid_t tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
    FILE* const f = std::fopen(path, "r");
    if (f == nullptr) return false;
    char buffer[512];
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
    std::fclose(f);
    buffer[n] = '\0';
    const char* const close = std::strrchr(buffer, ')');
    return close != nullptr && close[1] == ' ' && (close[2] == 'S' || close[2] == 'D');
}

struct wake_probe {
    std::atomic<pid_t> tid{0};
    std::atomic<int> blocking_round{0};  // the round the target is about to block in
    std::atomic<int> woken_round{0};     // the last round the target woke from
    std::atomic<std::int64_t> woken_at{0};
    std::atomic<bool> stop{false};

    void woke(int round) {
        woken_at.store(now_ns(), std::memory_order_relaxed);
        woken_round.store(round, std::memory_order_release);
    }
};

// The timer's side, shared by every latency case: `wake` wakes the target
// blocked in the given round.
template <class Wake>
void time_wake_ups(benchmark::State& state, wake_probe& probe, Wake wake) {
    qk_bench::await([&] { return probe.tid.load(std::memory_order_acquire) != 0; });
    int round = 1;
    for (auto _ : state) {
        qk_bench::await([&] {
            return probe.blocking_round.load(std::memory_order_acquire) == round &&
                   asleep_in_kernel(probe.tid.load(std::memory_order_relaxed));
        });
        const std::int64_t start = now_ns();
        wake(round);
        qk_bench::await([&] { return probe.woken_round.load(std::memory_order_acquire) == round; });
        state.SetIterationTime(static_cast<double>(probe.woken_at.load(std::memory_order_relaxed) - start) * 1e-9);
        ++round;
    }
    // The last round: the target sees `stop` when it wakes.
    qk_bench::await([&] { return probe.blocking_round.load(std::memory_order_acquire) == round; });
    probe.stop.store(true, std::memory_order_release);
    wake(round);
}

enum class wait_kind { condition_wait, sleep, join };

constexpr auto long_wait = std::chrono::seconds(600);

// A library thread blocked in a wait of `kind`, woken by thread::interrupt().
template <wait_kind kind>
void interrupt_latency(benchmark::State& state) {
    wake_probe probe;
    qk_bench::pinned timer_core(0);
    qen_kelvo::thread target([&probe] {
        qk_bench::pinned target_core(1);
        qen_kelvo::mutex m;
        qen_kelvo::condition_variable cond;
        // The join target: a thread that ends only when the waiter is done.
        std::mutex end_mutex;
        std::condition_variable end_cond;
        bool end = false;
        qen_kelvo::thread joined;
        if (kind == wait_kind::join) {
            joined = qen_kelvo::thread([&] {
                std::unique_lock<std::mutex> lock(end_mutex);
                end_cond.wait(lock, [&] { return end; });
            });
        }
        probe.tid.store(current_tid(), std::memory_order_release);
        for (int round = 1;; ++round) {
            probe.blocking_round.store(round, std::memory_order_release);
            try {
                if (kind == wait_kind::condition_wait) {
                    qen_kelvo::unique_lock<qen_kelvo::mutex> lock(m);
                    for (;;) cond.wait(lock);
                } else if (kind == wait_kind::sleep) {
                    qen_kelvo::this_thread::sleep_for(long_wait);
                } else {
                    joined.join();
                }
            } catch (const qen_kelvo::thread_interrupted&) {
                probe.woke(round);
            }
            if (probe.stop.load(std::memory_order_acquire)) break;
        }
        if (kind == wait_kind::join) {
            {
                std::lock_guard<std::mutex> lock(end_mutex);
                end = true;
            }
            end_cond.notify_all();
            joined.join();
        }
    });
    time_wake_ups(state, probe, [&target](int) { target.interrupt(); });
    target.join();
}

// A thread blocked in a condition wait (untimed for kind condition_wait,
// timed for kind sleep), woken by notify_all: this library's condition on a
// library thread, or the standard one on a std::thread.
template <class Thread, class Mutex, class Lock, class Condition, wait_kind kind>
void notify_latency(benchmark::State& state) {
    wake_probe probe;
    Mutex m;
    Condition cond;
    int signalled = 0;  // guarded by m
    qk_bench::pinned timer_core(0);
    Thread target([&] {
        qk_bench::pinned target_core(1);
        probe.tid.store(current_tid(), std::memory_order_release);
        for (int round = 1;; ++round) {
            Lock lock(m);
            probe.blocking_round.store(round, std::memory_order_release);
            while (signalled < round) {
                if (kind == wait_kind::sleep) {
                    (void)cond.wait_for(lock, long_wait);
                } else {
                    cond.wait(lock);
                }
            }
            probe.woke(round);
            if (probe.stop.load(std::memory_order_acquire)) break;
        }
    });
    time_wake_ups(state, probe, [&](int round) {
        {
            Lock lock(m);
            signalled = round;
        }
        cond.notify_all();
    });
    target.join();
}

using qk_lock = qen_kelvo::unique_lock<qen_kelvo::mutex>;
using std_lock = std::unique_lock<std::mutex>;

BENCHMARK(interrupt_latency<wait_kind::condition_wait>)
    ->Name("wake_latency_condition_wait/qen_kelvo")->UseManualTime();
BENCHMARK(notify_latency<qen_kelvo::thread, qen_kelvo::mutex, qk_lock, qen_kelvo::condition_variable,
                         wait_kind::condition_wait>)
    ->Name("wake_latency_condition_wait/qen_kelvo_notify_all")->UseManualTime();
BENCHMARK(notify_latency<std::thread, std::mutex, std_lock, std::condition_variable, wait_kind::condition_wait>)
    ->Name("wake_latency_condition_wait/std")->UseManualTime();

BENCHMARK(interrupt_latency<wait_kind::sleep>)->Name("wake_latency_sleep/qen_kelvo")->UseManualTime();
BENCHMARK(notify_latency<qen_kelvo::thread, qen_kelvo::mutex, qk_lock, qen_kelvo::condition_variable,
                         wait_kind::sleep>)
    ->Name("wake_latency_sleep/qen_kelvo_notify_all")->UseManualTime();
BENCHMARK(notify_latency<std::thread, std::mutex, std_lock, std::condition_variable, wait_kind::sleep>)
    ->Name("wake_latency_sleep/std")->UseManualTime();

// A join has no standard way to be woken early; its wait is an untimed
// condition wait, so the peer is the standard untimed wait.
BENCHMARK(interrupt_latency<wait_kind::join>)->Name("wake_latency_join/qen_kelvo")->UseManualTime();
BENCHMARK(notify_latency<std::thread, std::mutex, std_lock, std::condition_variable, wait_kind::condition_wait>)
    ->Name("wake_latency_join/std")->UseManualTime();

// ---- start and join N threads at once ---------------------------------------

template <class Thread>
void start_join_n(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    std::vector<Thread> threads;
    threads.reserve(count);
    const long switches = qk_bench::process_voluntary_switches();
    for (auto _ : state) {
        for (std::size_t i = 0; i < count; ++i) threads.emplace_back([] {});
        for (Thread& t : threads) t.join();
        threads.clear();
    }
    qk_bench::report_switches(state, switches);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(start_join_n<qen_kelvo::thread>)
    ->Name("start_join_n/qen_kelvo")->RangeMultiplier(4)->Range(1, 256)->UseRealTime();
BENCHMARK(start_join_n<std::thread>)
    ->Name("start_join_n/std")->RangeMultiplier(4)->Range(1, 256)->UseRealTime();

// ---- thread_specific_ptr::get() with K live slots ---------------------------

constexpr int max_live_slots = 1000;

// The order in which the slots are visited: the same shuffle for both sides.
const std::vector<int>& visit_order(int slots) {
    static std::vector<std::vector<int>> orders(max_live_slots + 1);
    std::vector<int>& order = orders[static_cast<std::size_t>(slots)];
    if (order.empty()) {
        for (int i = 0; i < slots; ++i) order.push_back(i);
        std::shuffle(order.begin(), order.end(), std::mt19937(12345));
    }
    return order;
}

void tss_get_qen_kelvo(benchmark::State& state) {
    const int slots = static_cast<int>(state.range(0));
    const std::vector<int>& order = visit_order(slots);
    // Values are not owned by the slots: no cleanup function.
    std::vector<std::unique_ptr<qen_kelvo::thread_specific_ptr<int>>> ptrs;
    for (int i = 0; i < slots; ++i) ptrs.emplace_back(new qen_kelvo::thread_specific_ptr<int>(nullptr));
    static int value = 42;
    qk_bench::pinned core(0);
    qk_bench::on_library_thread([&] {
        if (!qk_bench::require_interruption_enabled(state)) return;
        for (auto& p : ptrs) p->reset(&value);
        std::size_t i = 0;
        qk_bench::counted_loop counting(state);
        for (auto _ : state) {
            benchmark::DoNotOptimize(ptrs[static_cast<std::size_t>(order[i])]->get());
            if (++i == order.size()) i = 0;
        }
        for (auto& p : ptrs) (void)p->release();
    });
}

void tss_get_pthread(benchmark::State& state) {
    const int slots = static_cast<int>(state.range(0));
    const std::vector<int>& order = visit_order(slots);
    std::vector<pthread_key_t> keys(static_cast<std::size_t>(slots));
    for (int i = 0; i < slots; ++i) {
        if (pthread_key_create(&keys[static_cast<std::size_t>(i)], nullptr) != 0) {
            for (int j = 0; j < i; ++j) (void)pthread_key_delete(keys[static_cast<std::size_t>(j)]);
            state.SkipWithError("pthread_key_create failed");
            return;
        }
    }
    static int value = 42;
    qk_bench::pinned core(0);
    qk_bench::on_std_thread([&] {
        for (pthread_key_t key : keys) (void)pthread_setspecific(key, &value);
        std::size_t i = 0;
        qk_bench::counted_loop counting(state);
        for (auto _ : state) {
            benchmark::DoNotOptimize(pthread_getspecific(keys[static_cast<std::size_t>(order[i])]));
            if (++i == order.size()) i = 0;
        }
    });
    for (pthread_key_t key : keys) (void)pthread_key_delete(key);
}

void live_slot_counts(benchmark::internal::Benchmark* b) {
    for (int k = 1; k < max_live_slots; k *= 4) b->Arg(k);
    b->Arg(max_live_slots);
}

BENCHMARK(tss_get_qen_kelvo)->Name("tss_get_live_slots/qen_kelvo")->Apply(live_slot_counts)->UseRealTime();
BENCHMARK(tss_get_pthread)->Name("tss_get_live_slots/std_pthread_getspecific")->Apply(live_slot_counts)->UseRealTime();

// ---- a worker pool woken by notify_one --------------------------------------
//
// W workers take tasks from one queue under one mutex, each waiting on one
// condition while the queue is empty; the submitter pushes a task and calls
// notify_one for each. One iteration is a batch of tasks submitted one by
// one and the wait until all of them have run. The library's workers are
// library threads (every wait an armed interruption point).

constexpr int pool_batch = 256;

template <class Mutex, class Lock, class Condition>
class worker_pool {
public:
    void work() {
        Lock lock(mutex_);
        for (;;) {
            while (queued_ == 0 && !stop_) cond_.wait(lock);
            if (queued_ == 0) return;  // stopping, with nothing left to run
            --queued_;
            lock.unlock();
            done_.fetch_add(1, std::memory_order_release);  // the task itself
            lock.lock();
        }
    }

    void submit_batch() {
        const std::int64_t target = done_.load(std::memory_order_relaxed) + pool_batch;
        for (int i = 0; i < pool_batch; ++i) {
            {
                Lock lock(mutex_);
                ++queued_;
            }
            cond_.notify_one();
        }
        qk_bench::await([&] { return done_.load(std::memory_order_acquire) >= target; });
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
    int queued_ = 0;     // guarded by mutex_
    bool stop_ = false;  // guarded by mutex_
    std::atomic<std::int64_t> done_{0};
};

template <class Thread, class Pool>
void worker_pool_run(benchmark::State& state) {
    const int workers = static_cast<int>(state.range(0));
    Pool pool;
    std::vector<Thread> threads;
    threads.reserve(static_cast<std::size_t>(workers));
    for (int i = 0; i < workers; ++i) threads.emplace_back([&pool] { pool.work(); });
    const long switches = qk_bench::process_voluntary_switches();
    for (auto _ : state) pool.submit_batch();
    qk_bench::report_switches(state, switches);
    pool.stop();
    for (Thread& t : threads) t.join();
    state.SetItemsProcessed(state.iterations() * pool_batch);
}

using qk_pool =
    worker_pool<qen_kelvo::mutex, qen_kelvo::unique_lock<qen_kelvo::mutex>, qen_kelvo::condition_variable>;
using std_pool = worker_pool<std::mutex, std::unique_lock<std::mutex>, std::condition_variable>;
using std_any_pool = worker_pool<std::mutex, std::unique_lock<std::mutex>, std::condition_variable_any>;

void register_worker_pools() {
    const int processors = qk_bench::usable_processors();
    auto* qk = benchmark::RegisterBenchmark("worker_pool/qen_kelvo", &worker_pool_run<qen_kelvo::thread, qk_pool>);
    auto* sd = benchmark::RegisterBenchmark("worker_pool/std", &worker_pool_run<std::thread, std_pool>);
    auto* any = benchmark::RegisterBenchmark("worker_pool/std_cv_any", &worker_pool_run<std::thread, std_any_pool>);
    for (auto* b : {qk, sd, any}) {
        for (int n = 1; n < processors; n *= 2) b->Arg(n);
        b->Arg(processors);
        b->UseRealTime();
    }
}

// ---- contended mutex from 1 thread to twice the processors ------------------
// (qk_bench::lock_increment_unlock on one shared mutex per type)

void register_mutex_scaling() {
    const int processors = qk_bench::usable_processors();
    std::vector<int> counts;
    for (int n = 1; n < processors; n *= 2) counts.push_back(n);
    counts.push_back(processors);
    counts.push_back(2 * processors);
    std::sort(counts.begin(), counts.end());
    counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
    auto* qk = benchmark::RegisterBenchmark("mutex_scaling/qen_kelvo", &qk_bench::lock_increment_unlock<qen_kelvo::mutex>);
    auto* sd = benchmark::RegisterBenchmark("mutex_scaling/std", &qk_bench::lock_increment_unlock<std::mutex>);
    std::vector<benchmark::internal::Benchmark*> all{qk, sd};
#ifdef QK_BENCH_HAVE_ABSL
    all.push_back(benchmark::RegisterBenchmark("mutex_scaling/absl", &qk_bench::lock_increment_unlock<qk_bench::absl_mutex>));
#endif
    for (auto* b : all) {
        for (int n : counts) b->Threads(n);
        b->UseRealTime();
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_worker_pools();
    register_mutex_scaling();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
