// The thread-end drain with K exit callbacks and K storage slots
// (K = 1 ... 1024), beside 2K thread_local objects with destructors: the
// same number of functions run at the end of a std::thread.
//
// Manual time: each iteration is the time from the last statement of the
// thread's body to the end of the last callback, cleanup or destructor,
// each of which reads the clock (both sides read it the same number of
// times). Setting the work up and starting and joining the thread are not
// timed.
//
// This program has its own binary because its 2048 thread_local objects
// enlarge the static thread-local block of every thread of the program.
#include "bench_support.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr int max_work = 1024;

std::atomic<std::int64_t> last_end{0};
std::atomic<std::int64_t> ends_run{0};

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void mark_end() {
    ends_run.fetch_add(1, std::memory_order_relaxed);
    last_end.store(now_ns(), std::memory_order_relaxed);
}

// The counter `functions_run`: callbacks, cleanups or destructors run per
// thread end, 2K on both sides when the peers do the same work.
void report_functions_run(benchmark::State& state, std::int64_t start) {
    state.counters["functions_run"] = benchmark::Counter(static_cast<double>(ends_run.load() - start),
                                                         benchmark::Counter::kAvgIterations);
}

void mark_slot_end(int*) { mark_end(); }

// ---- this library: exit callbacks and storage slots -------------------------

std::vector<std::unique_ptr<qen_kelvo::thread_specific_ptr<int>>>& slots() {
    static std::vector<std::unique_ptr<qen_kelvo::thread_specific_ptr<int>>> all = [] {
        std::vector<std::unique_ptr<qen_kelvo::thread_specific_ptr<int>>> made;
        for (int i = 0; i < max_work; ++i) made.emplace_back(new qen_kelvo::thread_specific_ptr<int>(&mark_slot_end));
        return made;
    }();
    return all;
}

void drain_qen_kelvo(benchmark::State& state) {
    const int work = static_cast<int>(state.range(0));
    auto& storage = slots();
    static int value = 1;
    qk_bench::pinned cores(-1);
    const std::int64_t ends_before = ends_run.load();
    for (auto _ : state) {
        std::int64_t body_end = 0;
        qen_kelvo::thread t([&] {
            for (int i = 0; i < work; ++i) qen_kelvo::this_thread::at_thread_exit(&mark_end);
            for (int i = 0; i < work; ++i) storage[static_cast<std::size_t>(i)]->reset(&value);
            body_end = now_ns();
        });
        t.join();
        state.SetIterationTime(static_cast<double>(last_end.load() - body_end) * 1e-9);
    }
    report_functions_run(state, ends_before);
}

// ---- the standard peer: thread_local objects with destructors ---------------

struct end_marker {
    int touched = 0;
    ~end_marker() { mark_end(); }
};

// The first use of each thread_local on a thread constructs it and registers
// its destructor for that thread's end. They are block-scope objects: each
// has its own guard and is constructed alone, whereas thread_local members
// of a class template share one initialisation routine per unit, which
// would construct (and later destroy) all 2048 on the first use of any.
template <std::size_t I>
void touch_local() {
    thread_local end_marker marker;
    marker.touched = 1;
}

template <std::size_t... I>
constexpr std::array<void (*)(), sizeof...(I)> make_touchers(std::index_sequence<I...>) {
    return {{&touch_local<I>...}};
}

constexpr auto touchers = make_touchers(std::make_index_sequence<2 * max_work>());

void drain_std(benchmark::State& state) {
    const int work = static_cast<int>(state.range(0));
    qk_bench::pinned cores(-1);
    const std::int64_t ends_before = ends_run.load();
    for (auto _ : state) {
        std::int64_t body_end = 0;
        std::thread t([&] {
            for (int i = 0; i < 2 * work; ++i) touchers[static_cast<std::size_t>(i)]();
            body_end = now_ns();
        });
        t.join();
        state.SetIterationTime(static_cast<double>(last_end.load() - body_end) * 1e-9);
    }
    report_functions_run(state, ends_before);
}

// A fixed number of thread ends per repetition: the timed part is a small
// share of each iteration (the start and join are not timed), so a minimum
// time of manual time would run far too many threads.
const benchmark::IterationCount drain_iterations = qk_bench::quick_mode() ? 20 : 400;

BENCHMARK(drain_qen_kelvo)
    ->Name("exit_drain/qen_kelvo")->RangeMultiplier(4)->Range(1, max_work)->Iterations(drain_iterations)->UseManualTime();
BENCHMARK(drain_std)
    ->Name("exit_drain/std_thread_local")->RangeMultiplier(4)->Range(1, max_work)->Iterations(drain_iterations)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
