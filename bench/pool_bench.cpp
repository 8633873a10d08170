// The structured threads: the thread pool's throughput, its submit-to-start
// latency, the cancellation of a running task, and a scope's spawn and join.
//
// Which pairs measure the same work, and which a feature's price:
//   * BM_pool_empty_tasks and BM_pool_10us_tasks, /qen_kelvo/<workers>
//     against /std/<workers>: the same work. The std pool (std_pool.hpp) is
//     qen_kelvo::thread_pool's design on std::mutex, std::condition_variable
//     and std::packaged_task; the library's pool pays besides for what the
//     standard pieces cannot do (an interruptible wait per idle worker, and
//     a pending request cleared after each task), which these figures
//     include. Each iteration posts a batch of tasks and waits until the
//     pool is idle; items are tasks.
//   * the same families, /tbb/<workers>: a different design, as a reference.
//     oneTBB's task_group in an arena of that many threads (the waiting
//     thread among them) runs the batch with work stealing and no central
//     queue; it offers no cancellation of one running task by interruption.
//     Built only where oneTBB is found (QK_BENCH_HAVE_TBB).
//   * BM_pool_submit_to_start/qen_kelvo against /std: the same work: the
//     time from the submit of one task to an idle one-worker pool to the
//     task's first instruction (manual time).
//   * BM_pool_cancel_blocked_task/qen_kelvo against /std: a feature price.
//     A running task blocked in a condition wait is ended from outside; the
//     time is from the call to the task's end (manual time). The library
//     cancels it through task_control::cancel(), an interruption that
//     reaches any wait; the std pool's task can only be ended by a flag of
//     its own that the canceller sets and notifies, which the task must
//     have been written to watch.
//   * BM_scope_spawn_join/qen_kelvo/<n> against /std/<n>: the same work:
//     n children started and joined by a thread_scope, against n
//     std::threads started and joined; the scope's price is its bookkeeping
//     (one lock per start and end, a failure slot, the interrupt list).
#include "bench_support.hpp"
#include "std_pool.hpp"

#include <qen_kelvo/thread.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sched.h>
#include <thread>
#include <vector>

#if defined(QK_BENCH_HAVE_TBB)
#include <tbb/task_arena.h>
#include <tbb/task_group.h>
#endif

namespace {

using clock_type = std::chrono::steady_clock;

// The processors this process may run on (the benchmarks are pinned).
int allowed_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return static_cast<int>(std::thread::hardware_concurrency());
    return CPU_COUNT(&set);
}

// About 10 µs of work on the processor.
void spin_10us() {
    const auto end = clock_type::now() + std::chrono::microseconds(10);
    while (clock_type::now() < end) {
    }
}

constexpr int empty_batch = 2000;
constexpr int work_batch = 400;

// Posts a batch of tasks and waits until the pool is idle, per iteration.
template <class Pool, class Task>
void pool_throughput(benchmark::State& state, int batch, Task task) {
    Pool pool(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) pool.post(task);
        pool.wait_idle();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}

#if defined(QK_BENCH_HAVE_TBB)
template <class Task>
void pool_tbb(benchmark::State& state, int batch, Task task) {
    tbb::task_arena arena(static_cast<int>(state.range(0)));
    tbb::task_group group;
    for (auto _ : state) {
        arena.execute([&] {
            for (int i = 0; i < batch; ++i) group.run(task);
            group.wait();
        });
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
#endif

void empty_task() { benchmark::ClobberMemory(); }

using qk_pool = qen_kelvo::thread_pool;
using std_pool = qk_bench::std_pool;
void BM_pool_empty_tasks_qen_kelvo(benchmark::State& s) { pool_throughput<qk_pool>(s, empty_batch, empty_task); }
void BM_pool_empty_tasks_std(benchmark::State& s) { pool_throughput<std_pool>(s, empty_batch, empty_task); }
void BM_pool_10us_tasks_qen_kelvo(benchmark::State& s) { pool_throughput<qk_pool>(s, work_batch, spin_10us); }
void BM_pool_10us_tasks_std(benchmark::State& s) { pool_throughput<std_pool>(s, work_batch, spin_10us); }
#if defined(QK_BENCH_HAVE_TBB)
void BM_pool_empty_tasks_tbb(benchmark::State& s) { pool_tbb(s, empty_batch, empty_task); }
void BM_pool_10us_tasks_tbb(benchmark::State& s) { pool_tbb(s, work_batch, spin_10us); }
#endif

// ---- submit to start ---------------------------------------------------------

template <class Pool>
void submit_to_start(benchmark::State& state, Pool& pool) {
    for (auto _ : state) {
        pool.wait_idle();  // the worker is back in its wait (or about to be)
        const auto before = clock_type::now();
        auto started = pool.submit([] { return clock_type::now(); });
        const auto at = started.get();
        state.SetIterationTime(std::chrono::duration<double>(at - before).count());
    }
}

void BM_pool_submit_to_start_qen_kelvo(benchmark::State& state) {
    qen_kelvo::thread_pool pool(1);
    submit_to_start(state, pool);
}

void BM_pool_submit_to_start_std(benchmark::State& state) {
    qk_bench::std_pool pool(1);
    submit_to_start(state, pool);
}

// ---- cancelling a task blocked in a condition wait ---------------------------

void BM_pool_cancel_blocked_task_qen_kelvo(benchmark::State& state) {
    qen_kelvo::thread_pool pool(1);
    for (auto _ : state) {
        std::atomic<bool> waiting{false};
        auto task = pool.submit_cancellable([&waiting] {
            qen_kelvo::mutex m;
            qen_kelvo::condition_variable cv;
            qen_kelvo::unique_lock<qen_kelvo::mutex> lock(m);
            waiting.store(true);
            try {
                for (;;) cv.wait(lock);
            } catch (const qen_kelvo::thread_interrupted&) {
                return clock_type::now();
            }
        });
        while (!waiting.load()) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::microseconds(50));  // let it block
        const auto before = clock_type::now();
        task.control.cancel();
        const auto ended = task.result.get();
        state.SetIterationTime(std::chrono::duration<double>(ended - before).count());
    }
}

void BM_pool_cancel_blocked_task_std(benchmark::State& state) {
    qk_bench::std_pool pool(1);
    for (auto _ : state) {
        std::atomic<bool> waiting{false};
        std::mutex m;
        std::condition_variable cv;
        bool cancelled = false;
        auto ended_at = pool.submit([&] {
            std::unique_lock<std::mutex> lock(m);
            waiting.store(true);
            cv.wait(lock, [&] { return cancelled; });
            return clock_type::now();
        });
        while (!waiting.load()) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        const auto before = clock_type::now();
        {
            std::lock_guard<std::mutex> g(m);
            cancelled = true;
        }
        cv.notify_all();
        const auto ended = ended_at.get();
        state.SetIterationTime(std::chrono::duration<double>(ended - before).count());
    }
}

// ---- a scope's spawn and join ------------------------------------------------

void BM_scope_spawn_join_qen_kelvo(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        qen_kelvo::thread_scope scope;
        for (int i = 0; i < n; ++i) scope.spawn([] { benchmark::ClobberMemory(); });
        scope.join();
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_scope_spawn_join_std(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(n));
    for (auto _ : state) {
        for (int i = 0; i < n; ++i) threads.emplace_back([] { benchmark::ClobberMemory(); });
        for (std::thread& t : threads) t.join();
        threads.clear();
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// Worker counts from one to twice the processors allowed: the powers of
// two, and twelve (the peers' comparison point) where it fits.
void worker_counts(benchmark::internal::Benchmark* b) {
    const int most = 2 * allowed_processors();
    for (int w = 1; w < most; w *= 2) {
        if (w > 8 && w / 2 < 12 && 12 < w) b->Arg(12);
        b->Arg(w);
    }
    if (most > 8 && most > 12 && most < 16) b->Arg(12);
    b->Arg(most);
}

void register_all() {
    struct family {
        const char* name;
        void (*fn)(benchmark::State&);
    };
    const family throughput[] = {
        {"BM_pool_empty_tasks/qen_kelvo", BM_pool_empty_tasks_qen_kelvo},
        {"BM_pool_empty_tasks/std", BM_pool_empty_tasks_std},
#if defined(QK_BENCH_HAVE_TBB)
        {"BM_pool_empty_tasks/tbb", BM_pool_empty_tasks_tbb},
#endif
        {"BM_pool_10us_tasks/qen_kelvo", BM_pool_10us_tasks_qen_kelvo},
        {"BM_pool_10us_tasks/std", BM_pool_10us_tasks_std},
#if defined(QK_BENCH_HAVE_TBB)
        {"BM_pool_10us_tasks/tbb", BM_pool_10us_tasks_tbb},
#endif
    };
    for (const family& f : throughput) benchmark::RegisterBenchmark(f.name, f.fn)->Apply(worker_counts)->UseRealTime();
    benchmark::RegisterBenchmark("BM_pool_submit_to_start/qen_kelvo", BM_pool_submit_to_start_qen_kelvo)->UseManualTime();
    benchmark::RegisterBenchmark("BM_pool_submit_to_start/std", BM_pool_submit_to_start_std)->UseManualTime();
    benchmark::RegisterBenchmark("BM_pool_cancel_blocked_task/qen_kelvo", BM_pool_cancel_blocked_task_qen_kelvo)
        ->UseManualTime();
    benchmark::RegisterBenchmark("BM_pool_cancel_blocked_task/std", BM_pool_cancel_blocked_task_std)->UseManualTime();
    for (auto* fn : {BM_scope_spawn_join_qen_kelvo, BM_scope_spawn_join_std}) {
        benchmark::RegisterBenchmark(fn == BM_scope_spawn_join_qen_kelvo ? "BM_scope_spawn_join/qen_kelvo"
                                                                          : "BM_scope_spawn_join/std",
                                     fn)
            ->Arg(1)
            ->Arg(4)
            ->Arg(16)
            ->Arg(64)
            ->UseRealTime();
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
