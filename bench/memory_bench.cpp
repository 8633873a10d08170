// Memory per thread, beside std::thread.
//
// thread_memory/<impl>: the heap bytes and allocations that one start and
// join of a thread with an empty body costs (counters `bytes` and
// `allocations`, per thread), counted by a replacement of the global
// operator new. For this library that is the record with its shared control
// block; for std::thread its state object. thread_memory_context/<impl>: the
// same with a body that stores one thread-specific value and registers one
// exit callback (the library's storage map node and callback node), beside a
// std::thread whose body uses one thread_local object with a destructor.
// Stacks come from mmap for both and are not counted.
//
// thread_rss/<impl>: resident memory before and after a long series of
// start and join cycles (one million; 2000 in a quick run;
// QEN_KELVO_BENCH_RSS_CYCLES chooses), run in a few
// lanes at once after a warm-up, so that the allocator's arenas and glibc's
// cache of stacks are already full when the first figure is read. Counters
// `rss_before_kib`, `rss_after_kib`, `rss_growth_kib`, `cycles`. Memory that
// a thread failed to give back would show as growth.
#include "bench_support.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

namespace {

std::atomic<std::uint64_t> allocated_bytes{0};
std::atomic<std::uint64_t> allocation_count{0};

void* counted_allocation(std::size_t size) {
    allocated_bytes.fetch_add(size, std::memory_order_relaxed);
    allocation_count.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}

void* counted_aligned_allocation(std::size_t size, std::align_val_t alignment) {
    allocated_bytes.fetch_add(size, std::memory_order_relaxed);
    allocation_count.fetch_add(1, std::memory_order_relaxed);
    const std::size_t align = static_cast<std::size_t>(alignment);
    const std::size_t rounded = (std::max<std::size_t>(size, 1) + align - 1) / align * align;
    return std::aligned_alloc(align, rounded);
}

// Out of line, so that the compiler does not pair an inlined free() with the
// operator new whose result it receives and warn of a mismatch.
[[gnu::noinline]] void counted_release(void* p) noexcept { std::free(p); }

}  // namespace

void* operator new(std::size_t size) {
    if (void* p = counted_allocation(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = counted_allocation(size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_allocation(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_allocation(size); }
void* operator new(std::size_t size, std::align_val_t a) {
    if (void* p = counted_aligned_allocation(size, a)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t a) {
    if (void* p = counted_aligned_allocation(size, a)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { counted_release(p); }
void operator delete[](void* p) noexcept { counted_release(p); }
void operator delete(void* p, std::size_t) noexcept { counted_release(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_release(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_release(p); }

namespace {

struct counted {
    std::uint64_t bytes = allocated_bytes.load();
    std::uint64_t count = allocation_count.load();
};

void report_allocations(benchmark::State& state, const counted& start) {
    state.counters["bytes"] = benchmark::Counter(static_cast<double>(allocated_bytes.load() - start.bytes),
                                                 benchmark::Counter::kAvgIterations);
    state.counters["allocations"] = benchmark::Counter(
        static_cast<double>(allocation_count.load() - start.count), benchmark::Counter::kAvgIterations);
}

template <class Thread>
void thread_memory(benchmark::State& state) {
    const counted start;
    for (auto _ : state) {
        Thread t([] {});
        t.join();
    }
    report_allocations(state, start);
}

qen_kelvo::thread_specific_ptr<int>& context_slot() {
    static qen_kelvo::thread_specific_ptr<int> slot(nullptr);
    return slot;
}

void thread_memory_context_qen_kelvo(benchmark::State& state) {
    static int value = 1;
    auto& slot = context_slot();
    const counted start;
    for (auto _ : state) {
        qen_kelvo::thread t([&slot] {
            slot.reset(&value);
            qen_kelvo::this_thread::at_thread_exit([] {});
        });
        t.join();
    }
    report_allocations(state, start);
}

struct with_destructor {
    int value = 0;
    ~with_destructor() { benchmark::DoNotOptimize(value); }
};
thread_local with_destructor local_object;

void thread_memory_context_std(benchmark::State& state) {
    const counted start;
    for (auto _ : state) {
        std::thread t([] { local_object.value = 1; });
        t.join();
    }
    report_allocations(state, start);
}

BENCHMARK(thread_memory<qen_kelvo::thread>)->Name("thread_memory/qen_kelvo")->UseRealTime();
BENCHMARK(thread_memory<std::thread>)->Name("thread_memory/std")->UseRealTime();
BENCHMARK(thread_memory_context_qen_kelvo)->Name("thread_memory_context/qen_kelvo")->UseRealTime();
BENCHMARK(thread_memory_context_std)->Name("thread_memory_context/std")->UseRealTime();

// ---- resident memory over many cycles ---------------------------------------

template <class Thread>
void run_cycles(long cycles, int lanes) {
    std::vector<std::thread> drivers;
    for (int lane = 0; lane < lanes; ++lane) {
        const long share = cycles / lanes + (lane < cycles % lanes ? 1 : 0);
        drivers.emplace_back([share] {
            for (long i = 0; i < share; ++i) {
                Thread t([] {});
                t.join();
            }
        });
    }
    for (std::thread& d : drivers) d.join();
}

template <class Thread>
void thread_rss(benchmark::State& state) {
    long cycles = qk_bench::quick_mode() ? 2000 : 1000000;
    if (const char* chosen = std::getenv("QEN_KELVO_BENCH_RSS_CYCLES")) cycles = std::max(1L, std::atol(chosen));
    const int lanes = std::clamp(qk_bench::usable_processors() / 2, 1, 8);
    long before = 0;
    long after = 0;
    for (auto _ : state) {
        run_cycles<Thread>(20 * lanes, lanes);
        before = qk_bench::resident_kib();
        run_cycles<Thread>(cycles, lanes);
        after = qk_bench::resident_kib();
    }
    state.counters["rss_before_kib"] = static_cast<double>(before);
    state.counters["rss_after_kib"] = static_cast<double>(after);
    state.counters["rss_growth_kib"] = static_cast<double>(after - before);
    state.counters["cycles"] = static_cast<double>(cycles);
    state.counters["lanes"] = lanes;
}

BENCHMARK(thread_rss<qen_kelvo::thread>)
    ->Name("thread_rss/qen_kelvo")->Iterations(1)->Repetitions(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(thread_rss<std::thread>)
    ->Name("thread_rss/std")->Iterations(1)->Repetitions(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
