// Fork-join and data-parallel loops on the thread pool: task_group and
// parallel_for_chunks beside oneTBB's task_group and parallel_for.
//
// Which pairs measure the same work:
//   * BM_fork_join_fib/qen_kelvo/<workers> against /tbb/<workers>: the same
//     work. fib(30), each level above a serial cutoff running its two halves
//     in a group and waiting for it (a wait that runs other tasks, on a
//     worker). The library's caller is the benchmark's thread, outside the
//     pool, which sleeps until the top group is done; oneTBB's runs in an
//     arena of that many threads, the caller among them. Items are groups.
//     There is no standard peer: a pool whose waits only block deadlocks on
//     this program.
//   * BM_parallel_sum/qen_kelvo/<workers> against /tbb/<workers> and
//     /std/<workers>: the same work. The sum of 100 M ints, each chunk summed
//     on its own and added once to the total: parallel_for_chunks with a
//     grain of 64 Ki ints, tbb::parallel_for over a blocked_range of the
//     same grain with the default partitioner, and the standard design (the
//     pool of std_pool.hpp, one task per eighth of a worker's share, the
//     caller waiting on their futures). Items are ints.
#include "bench_support.hpp"
#include "std_pool.hpp"

#include <qen_kelvo/parallel_for.hpp>
#include <qen_kelvo/task_group.hpp>
#include <qen_kelvo/thread.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <future>
#include <vector>

#if defined(QK_BENCH_HAVE_TBB)
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>
#endif

namespace {

constexpr int fib_n = 30;
constexpr int fib_cutoff = 16;
constexpr std::size_t sum_size = 100'000'000;
constexpr std::size_t sum_grain = 64 * 1024;

long serial_fib(int n) { return n < 2 ? n : serial_fib(n - 1) + serial_fib(n - 2); }

// Groups made by one fib(fib_n): a group for each call above the cutoff.
long groups_made(int n) { return n < fib_cutoff ? 0 : 1 + groups_made(n - 1) + groups_made(n - 2); }

long qk_fib(qen_kelvo::thread_pool& pool, int n) {
    if (n < fib_cutoff) return serial_fib(n);
    long a = 0;
    long b = 0;
    qen_kelvo::task_group group(pool);
    group.run([&] { a = qk_fib(pool, n - 1); });
    group.run([&] { b = qk_fib(pool, n - 2); });
    group.wait();
    return a + b;
}

void BM_fork_join_fib_qen_kelvo(benchmark::State& state) {
    qen_kelvo::thread_pool pool(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(qk_fib(pool, fib_n));
    state.SetItemsProcessed(state.iterations() * groups_made(fib_n));
}

#if defined(QK_BENCH_HAVE_TBB)
long tbb_fib(int n) {
    if (n < fib_cutoff) return serial_fib(n);
    long a = 0;
    long b = 0;
    tbb::task_group group;
    group.run([&] { a = tbb_fib(n - 1); });
    group.run([&] { b = tbb_fib(n - 2); });
    group.wait();
    return a + b;
}

void BM_fork_join_fib_tbb(benchmark::State& state) {
    tbb::task_arena arena(static_cast<int>(state.range(0)));
    for (auto _ : state) arena.execute([] { benchmark::DoNotOptimize(tbb_fib(fib_n)); });
    state.SetItemsProcessed(state.iterations() * groups_made(fib_n));
}
#endif

const std::vector<int>& sum_input() {
    static const std::vector<int> input = [] {
        std::vector<int> v(sum_size);
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int>(i % 7);
        return v;
    }();
    return input;
}

std::int64_t chunk_sum(const int* data, std::size_t begin, std::size_t end) {
    std::int64_t s = 0;
    for (std::size_t i = begin; i < end; ++i) s += data[i];
    return s;
}

void BM_parallel_sum_qen_kelvo(benchmark::State& state) {
    const int* data = sum_input().data();
    qen_kelvo::thread_pool pool(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::atomic<std::int64_t> total{0};
        qen_kelvo::parallel_for_chunks(pool, std::size_t{0}, sum_size, sum_grain, [&](std::size_t b, std::size_t e) {
            total.fetch_add(chunk_sum(data, b, e), std::memory_order_relaxed);
        });
        benchmark::DoNotOptimize(total.load());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(sum_size));
}

void BM_parallel_sum_std(benchmark::State& state) {
    const int* data = sum_input().data();
    const std::size_t workers = static_cast<std::size_t>(state.range(0));
    qk_bench::std_pool pool(workers);
    const std::size_t tasks = workers * 8;
    std::vector<std::future<std::int64_t>> parts;
    parts.reserve(tasks);
    for (auto _ : state) {
        for (std::size_t t = 0; t < tasks; ++t) {
            const std::size_t b = sum_size * t / tasks;
            const std::size_t e = sum_size * (t + 1) / tasks;
            parts.push_back(pool.submit([data, b, e] { return chunk_sum(data, b, e); }));
        }
        std::int64_t total = 0;
        for (auto& part : parts) total += part.get();
        parts.clear();
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(sum_size));
}

#if defined(QK_BENCH_HAVE_TBB)
void BM_parallel_sum_tbb(benchmark::State& state) {
    const int* data = sum_input().data();
    tbb::task_arena arena(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::atomic<std::int64_t> total{0};
        arena.execute([&] {
            tbb::parallel_for(tbb::blocked_range<std::size_t>(0, sum_size, sum_grain),
                              [&](const tbb::blocked_range<std::size_t>& r) {
                                  total.fetch_add(chunk_sum(data, r.begin(), r.end()), std::memory_order_relaxed);
                              });
        });
        benchmark::DoNotOptimize(total.load());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(sum_size));
}
#endif

void worker_counts(benchmark::internal::Benchmark* b) {
    for (int w : {1, 2, 4, 8, 12}) b->Arg(w);
}

void register_all() {
    struct family {
        const char* name;
        void (*fn)(benchmark::State&);
    };
    const family families[] = {
        {"BM_fork_join_fib/qen_kelvo", BM_fork_join_fib_qen_kelvo},
#if defined(QK_BENCH_HAVE_TBB)
        {"BM_fork_join_fib/tbb", BM_fork_join_fib_tbb},
#endif
        {"BM_parallel_sum/qen_kelvo", BM_parallel_sum_qen_kelvo},
        {"BM_parallel_sum/std", BM_parallel_sum_std},
#if defined(QK_BENCH_HAVE_TBB)
        {"BM_parallel_sum/tbb", BM_parallel_sum_tbb},
#endif
    };
    for (const family& f : families) benchmark::RegisterBenchmark(f.name, f.fn)->Apply(worker_counts)->UseRealTime();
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
