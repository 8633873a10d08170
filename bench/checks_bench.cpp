// The cost of the checked mode (qen_kelvo/diagnostics.hpp) beside the debug
// deadlock detection of Abseil's absl::Mutex, where Abseil is installed:
// lock+unlock of one mutex alone, with 3 threads contending, with another
// mutex held (the order between them is already in the graph), and in a
// graph of 10,000 mutexes: a chain, and (this library only) a chain closed
// into one cycle through all of them; and the cost of a new edge, the first
// pass over a fresh 10,000-mutex chain (9,999 new edges). Each case
// runs with the checks off and on (qen_kelvo: `report`; Abseil: kReport),
// so that the cost of switching them on is read off one run.
//
// The mode is process-wide: each run sets it in its set-up, before its
// threads start, and switches it off in its tear-down.
#include "bench_support.hpp"

#include <qen_kelvo/diagnostics.hpp>
#include <qen_kelvo/mutex.hpp>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <type_traits>
#include <vector>

#if defined(QK_BENCH_HAVE_ABSL)
#include <absl/synchronization/mutex.h>
#endif

namespace {

namespace diagnostics = qen_kelvo::diagnostics;

// The two libraries behind one shape: a mutex type and the switch.
struct qen_kelvo_lib {
    using mutex_type = qen_kelvo::mutex;
    static void lock(mutex_type& m) { m.lock(); }
    static void unlock(mutex_type& m) { m.unlock(); }
    static void checks(bool on) { diagnostics::set_checks(on ? diagnostics::checks::report : diagnostics::checks::off); }
};

#if defined(QK_BENCH_HAVE_ABSL)
struct absl_lib {
    using mutex_type = absl::Mutex;
    static void lock(mutex_type& m) { m.Lock(); }
    static void unlock(mutex_type& m) { m.Unlock(); }
    static void checks(bool on) {
        absl::SetMutexDeadlockDetectionMode(on ? absl::OnDeadlockCycle::kReport : absl::OnDeadlockCycle::kIgnore);
    }
};
#endif

template <class Lib, bool On>
void set_up(const benchmark::State&) {
    Lib::checks(On);
}

template <class Lib>
void tear_down(const benchmark::State&) {
    Lib::checks(false);
}

template <class Lib>
struct targets {
    static typename Lib::mutex_type mutex;
    static typename Lib::mutex_type outer;
    static std::uint64_t counter;  // guarded by `mutex`
};
template <class Lib>
typename Lib::mutex_type targets<Lib>::mutex;
template <class Lib>
typename Lib::mutex_type targets<Lib>::outer;
template <class Lib>
std::uint64_t targets<Lib>::counter = 0;

template <class Lib>
void lock_unlock(benchmark::State& state) {
    auto& m = targets<Lib>::mutex;
    qk_bench::counted_loop counting(state);
    for (auto _ : state) {
        Lib::lock(m);
        ++targets<Lib>::counter;
        Lib::unlock(m);
    }
    state.SetItemsProcessed(state.iterations());
}

template <class Lib>
void lock_unlock_holding_another(benchmark::State& state) {
    auto& outer = targets<Lib>::outer;
    auto& m = targets<Lib>::mutex;
    Lib::lock(outer);
    qk_bench::counted_loop counting(state);
    for (auto _ : state) {
        Lib::lock(m);
        ++targets<Lib>::counter;
        Lib::unlock(m);
    }
    Lib::unlock(outer);
    state.SetItemsProcessed(state.iterations());
}

// 10,000 mutexes, each taken while holding the one before: a chain, and
// with `Cycle` the last also taken while holding the first, one cycle
// through all of them (reported once, when the graph is built). The run
// then locks and unlocks pairs of the chain, whose orders are known. Each
// mode builds its own graph, with its checks on or off.
template <class Lib, bool On, bool Cycle>
void lock_unlock_in_a_large_graph(benchmark::State& state) {
    constexpr int count = 10000;
    static std::unique_ptr<typename Lib::mutex_type[]> chain;
    if (!chain) {
        chain.reset(new typename Lib::mutex_type[count]);
        for (int i = 0; i < (Cycle ? count : count - 1); ++i) {
            Lib::lock(chain[i]);
            Lib::lock(chain[(i + 1) % count]);
            Lib::unlock(chain[(i + 1) % count]);
            Lib::unlock(chain[i]);
        }
    }
    int i = 0;
    qk_bench::counted_loop counting(state);
    for (auto _ : state) {
        Lib::lock(chain[i]);
        Lib::lock(chain[i + 1]);
        Lib::unlock(chain[i + 1]);
        Lib::unlock(chain[i]);
        i = (i + 1) % (count - 1);
    }
    state.SetItemsProcessed(state.iterations());
}

// Each iteration makes 10,000 fresh mutexes and takes each while holding the
// one before, once: every acquisition adds one new edge. The time counted
// is that of the pass; making and destroying the mutexes is not counted.
template <class Lib>
void first_pass_over_a_chain(benchmark::State& state) {
    constexpr int count = 10000;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<typename Lib::mutex_type[]> chain(new typename Lib::mutex_type[count]);
        state.ResumeTiming();
        for (int i = 0; i + 1 < count; ++i) {
            Lib::lock(chain[i]);
            Lib::lock(chain[i + 1]);
            Lib::unlock(chain[i + 1]);
            Lib::unlock(chain[i]);
        }
        state.PauseTiming();
        chain.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * (count - 1));
    state.counters["edge"] = benchmark::Counter(static_cast<double>(state.iterations()) * (count - 1),
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

template <class Lib, bool On>
void add_runs(const char* lib) {
    const std::string mode = On ? "checks_on" : "checks_off";
    const std::string suffix = "/" + std::string(lib) + "/" + mode;
    benchmark::RegisterBenchmark(("checks_lock_unlock" + suffix).c_str(), lock_unlock<Lib>)
        ->Setup(set_up<Lib, On>)
        ->Teardown(tear_down<Lib>)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("checks_lock_unlock_contended" + suffix).c_str(), lock_unlock<Lib>)
        ->Setup(set_up<Lib, On>)
        ->Teardown(tear_down<Lib>)
        ->Threads(3)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("checks_lock_unlock_holding_another" + suffix).c_str(),
                                 lock_unlock_holding_another<Lib>)
        ->Setup(set_up<Lib, On>)
        ->Teardown(tear_down<Lib>)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("checks_lock_pair_in_10000_mutex_chain" + suffix).c_str(),
                                 lock_unlock_in_a_large_graph<Lib, On, false>)
        ->Setup(set_up<Lib, On>)
        ->Teardown(tear_down<Lib>)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("checks_first_pass_over_10000_mutex_chain" + suffix).c_str(),
                                 first_pass_over_a_chain<Lib>)
        ->Setup(set_up<Lib, On>)
        ->Teardown(tear_down<Lib>)
        ->UseRealTime();
    // Abseil (Debian's 20220623) crashes while it reports the 10,000-mutex
    // cycle, so the cycle runs for this library only.
    if (std::is_same<Lib, qen_kelvo_lib>::value) {
        benchmark::RegisterBenchmark(("checks_lock_pair_in_10000_mutex_cycle" + suffix).c_str(),
                                     lock_unlock_in_a_large_graph<Lib, On, true>)
            ->Setup(set_up<Lib, On>)
            ->Teardown(tear_down<Lib>)
            ->UseRealTime();
    }
}

}  // namespace

int main(int argc, char** argv) {
    add_runs<qen_kelvo_lib, false>("qen_kelvo");
    add_runs<qen_kelvo_lib, true>("qen_kelvo");
#if defined(QK_BENCH_HAVE_ABSL)
    add_runs<absl_lib, false>("absl");
    add_runs<absl_lib, true>("absl");
#else
    std::fputs("checks_bench: Abseil is not installed; its runs are skipped\n", stderr);
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
