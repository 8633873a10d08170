// Per-thread lookups, sleep accuracy and processor counts.
//
// Lookups: the current thread's record (detail::get_current_thread_data)
// and thread_specific_ptr::get(), both on a library thread holding a value,
// beside pthread_getspecific on a key holding a value and a thread_local
// pointer, both on a std::thread.
//
// Sleep accuracy: each iteration sleeps for 1 ms and the counter
// `overshoot_us` is the mean time slept beyond the request, in microseconds,
// measured on the steady clock around the call.
//
// Processor counts: thread::hardware_concurrency() and
// thread::physical_concurrency() beside std::thread::hardware_concurrency();
// reading "/proc/cpuinfo" whole without parsing it is the floor of what
// physical_concurrency() has to do.
#include "bench_support.hpp"

#include <chrono>
#include <fcntl.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace {

// ---- record and storage lookups ---------------------------------------------

void record_lookup_qen_kelvo(benchmark::State& state) {
    qk_bench::on_library_thread([&state] {
        if (!qk_bench::require_interruption_enabled(state)) return;
        for (auto _ : state) benchmark::DoNotOptimize(qen_kelvo::detail::get_current_thread_data());
    });
}

void thread_specific_ptr_get_qen_kelvo(benchmark::State& state) {
    qen_kelvo::thread_specific_ptr<int> slot;
    qk_bench::on_library_thread([&state, &slot] {
        if (!qk_bench::require_interruption_enabled(state)) return;
        slot.reset(new int(42));
        for (auto _ : state) benchmark::DoNotOptimize(slot.get());
    });
}

void pthread_getspecific_peer(benchmark::State& state) {
    pthread_key_t key;
    if (pthread_key_create(&key, nullptr) != 0) {
        state.SkipWithError("pthread_key_create failed");
        return;
    }
    int value = 42;
    qk_bench::on_std_thread([&state, key, &value] {
        (void)pthread_setspecific(key, &value);
        for (auto _ : state) benchmark::DoNotOptimize(pthread_getspecific(key));
    });
    (void)pthread_key_delete(key);
}

thread_local int* thread_local_value = nullptr;

void thread_local_peer(benchmark::State& state) {
    int value = 42;
    qk_bench::on_std_thread([&state, &value] {
        thread_local_value = &value;
        // DoNotOptimize clobbers memory, so the thread-local is read afresh
        // in every iteration.
        for (auto _ : state) benchmark::DoNotOptimize(thread_local_value);
    });
}

BENCHMARK(record_lookup_qen_kelvo)->Name("thread_lookup/qen_kelvo_current_record")->UseRealTime();
BENCHMARK(thread_specific_ptr_get_qen_kelvo)->Name("thread_lookup/qen_kelvo_thread_specific_ptr_get")->UseRealTime();
BENCHMARK(pthread_getspecific_peer)->Name("thread_lookup/pthread_getspecific")->UseRealTime();
BENCHMARK(thread_local_peer)->Name("thread_lookup/thread_local")->UseRealTime();

// ---- sleep_for(1 ms) accuracy -----------------------------------------------

constexpr std::chrono::milliseconds requested_sleep{1};

template <class Sleep>
void time_sleeps(benchmark::State& state, Sleep sleep) {
    double overshoot_us = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        sleep();
        const auto slept = std::chrono::steady_clock::now() - start;
        overshoot_us += std::chrono::duration<double, std::micro>(slept - requested_sleep).count();
    }
    state.counters["overshoot_us"] = benchmark::Counter(overshoot_us, benchmark::Counter::kAvgIterations);
}

// The interruptible sleep: a timed wait on the thread's own condition.
void sleep_qen_kelvo(benchmark::State& state) {
    qk_bench::on_library_thread([&state] {
        if (!qk_bench::require_interruption_enabled(state)) return;
        time_sleeps(state, [] { qen_kelvo::this_thread::sleep_for(requested_sleep); });
    });
}

// The plain sleep: one nanosleep.
void sleep_qen_kelvo_plain(benchmark::State& state) {
    qk_bench::on_library_thread([&state] {
        time_sleeps(state, [] { qen_kelvo::this_thread::no_interruption_point::sleep_for(requested_sleep); });
    });
}

void sleep_std(benchmark::State& state) {
    qk_bench::on_std_thread([&state] {
        time_sleeps(state, [] { std::this_thread::sleep_for(requested_sleep); });
    });
}

BENCHMARK(sleep_qen_kelvo)->Name("sleep_for_1ms/qen_kelvo")->UseRealTime();
BENCHMARK(sleep_qen_kelvo_plain)->Name("sleep_for_1ms/qen_kelvo_no_interruption_point")->UseRealTime();
BENCHMARK(sleep_std)->Name("sleep_for_1ms/std")->UseRealTime();

// ---- processor counts -------------------------------------------------------

void hardware_concurrency_qen_kelvo(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(qen_kelvo::thread::hardware_concurrency());
}

void physical_concurrency_qen_kelvo(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(qen_kelvo::thread::physical_concurrency());
}

void hardware_concurrency_std(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(std::thread::hardware_concurrency());
}

// Reads in the chunks that the library's file stream reads in (libstdc++'s
// default buffer), so that both ask the kernel for the file the same way.
void read_cpuinfo_raw(benchmark::State& state) {
    char buffer[8191];
    for (auto _ : state) {
        const int fd = ::open("/proc/cpuinfo", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            state.SkipWithError("cannot open /proc/cpuinfo");
            break;
        }
        ssize_t total = 0;
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) total += n;
        (void)::close(fd);
        benchmark::DoNotOptimize(total);
    }
}

BENCHMARK(hardware_concurrency_qen_kelvo)->Name("processor_count/qen_kelvo_hardware_concurrency")->UseRealTime();
BENCHMARK(physical_concurrency_qen_kelvo)->Name("processor_count/qen_kelvo_physical_concurrency")->UseRealTime();
BENCHMARK(hardware_concurrency_std)->Name("processor_count/std_hardware_concurrency")->UseRealTime();
BENCHMARK(read_cpuinfo_raw)->Name("processor_count/read_proc_cpuinfo")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
