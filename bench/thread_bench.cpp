// Starting and joining a thread whose body is empty: this library's thread
// beside std::thread and raw pthread_create/pthread_join. The joins run on
// the benchmark's own thread; the figure is wall time per start and join.
// The counter `switches` is the number of times per start and join that a
// thread of the process blocked in the kernel (voluntary context switches).
// The starting thread is pinned to the pair's two processors, which the new
// thread inherits, so that every run starts and ends its threads on the same
// two processors.
#include "bench_support.hpp"

#include <pthread.h>
#include <thread>

namespace {

void thread_qen_kelvo(benchmark::State& state) {
    qk_bench::pinned cores(-1);
    const long switches = qk_bench::process_voluntary_switches();
    for (auto _ : state) {
        qen_kelvo::thread t([] {});
        t.join();
    }
    qk_bench::report_switches(state, switches);
}

void thread_std(benchmark::State& state) {
    qk_bench::pinned cores(-1);
    const long switches = qk_bench::process_voluntary_switches();
    for (auto _ : state) {
        std::thread t([] {});
        t.join();
    }
    qk_bench::report_switches(state, switches);
}

extern "C" void* empty_routine(void*) { return nullptr; }

void thread_pthread(benchmark::State& state) {
    qk_bench::pinned cores(-1);
    const long switches = qk_bench::process_voluntary_switches();
    for (auto _ : state) {
        pthread_t t;
        if (pthread_create(&t, nullptr, &empty_routine, nullptr) != 0) {
            state.SkipWithError("pthread_create failed");
            break;
        }
        (void)pthread_join(t, nullptr);
    }
    qk_bench::report_switches(state, switches);
}

BENCHMARK(thread_qen_kelvo)->Name("thread_start_join/qen_kelvo")->UseRealTime();
BENCHMARK(thread_std)->Name("thread_start_join/std")->UseRealTime();
BENCHMARK(thread_pthread)->Name("thread_start_join/pthread")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
