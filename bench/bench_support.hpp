// Helpers shared by the benchmark programs.
//
// Several operations of the library behave differently on a thread that it
// started: such a thread has a record, and interruption is enabled on it, so
// interruption points, condition waits and sleeps do their full work there.
// Those benchmarks run their timing loop on a qen_kelvo::thread; their
// standard peers run theirs on a std::thread, so that both sides pay the same
// for being off the benchmark's own thread. Google Benchmark starts and stops
// its timers on whichever thread runs the loop, so the figures stay those of
// the loop alone.
#ifndef QEN_KELVO_BENCH_SUPPORT_HPP
#define QEN_KELVO_BENCH_SUPPORT_HPP

#include <benchmark/benchmark.h>

#include <qen_kelvo/thread.hpp>

#include <functional>
#include <sys/resource.h>
#include <thread>

namespace qk_bench {

// Runs `body` on a thread started by this library and waits for its end.
template <class F>
void on_library_thread(F&& body) {
    qen_kelvo::thread t(std::ref(body));
    t.join();
}

// Runs `body` on a std::thread and waits for its end.
template <class F>
void on_std_thread(F&& body) {
    std::thread t(std::ref(body));
    t.join();
}

// Marks the run as failed unless the calling thread is one on which the
// library's interruption machinery is fully at work.
inline bool require_interruption_enabled(benchmark::State& state) {
    if (qen_kelvo::this_thread::interruption_enabled()) return true;
    state.SkipWithError("the timing loop does not run on a thread with interruption enabled");
    return false;
}

// Voluntary context switches of the whole process so far: every thread's,
// those of threads that have ended included. A thread makes one each time it
// blocks in the kernel.
inline long process_voluntary_switches() {
    rusage usage{};
    (void)getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw;
}

// Sets the counter `switches` to the voluntary context switches per
// iteration since `start` (a value of process_voluntary_switches()).
inline void report_switches(benchmark::State& state, long start) {
    state.counters["switches"] = benchmark::Counter(
        static_cast<double>(process_voluntary_switches() - start), benchmark::Counter::kAvgIterations);
}

}  // namespace qk_bench

#endif
