// Composed futures beside the same work written by hand on the standard
// library, in one run. The standard has no continuations, so its side is
// what a user writes today: a std::promise set from the producer's own
// callback, and a counter (a latch) that the last producer completes.
// Cases:
//   then_ready          a continuation attached to a ready future, and its
//                       result read: then() against reading the value and
//                       setting a second std::promise with what the
//                       continuation returns;
//   then_across_threads a continuation attached first, its state made ready
//                       by another thread (which runs it) and its result
//                       waited for: the same hand-over for both sides, a
//                       spinning mailbox, so only the futures differ;
//   when_all_2, _1000   when_all of a range of promise futures, all set, and
//                       the result read; by hand, each set decrements a
//                       counter and the last one sets the result promise;
//   when_any_1000       when_any of 1,000, one set (the middle one), the
//                       result read, then the others set; by hand, every
//                       set tries an atomic flag and the first sets the
//                       result promise. (The others are set rather than
//                       abandoned: an abandoned promise's broken_promise
//                       costs more than the whole combinator.)
#include "bench_support.hpp"

#include <qen_kelvo/future_compose.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace {

// ---- then on a ready future ---------------------------------------------------

void then_ready_qen_kelvo(benchmark::State& state) {
    qk_bench::counted_loop counting(state);
    for (auto _ : state) {
        qen_kelvo::promise<int> p;
        qen_kelvo::future<int> f = p.get_future();
        p.set_value(1);
        qen_kelvo::future<int> c = f.then([](qen_kelvo::future<int> g) { return g.get() + 1; });
        benchmark::DoNotOptimize(c.get());
    }
}

void then_ready_std(benchmark::State& state) {
    qk_bench::counted_loop counting(state);
    for (auto _ : state) {
        std::promise<int> p;
        std::future<int> f = p.get_future();
        p.set_value(1);
        std::promise<int> out;
        std::future<int> c = out.get_future();
        out.set_value(f.get() + 1);
        benchmark::DoNotOptimize(c.get());
    }
}

// ---- then across threads --------------------------------------------------------

// A producer thread that runs each job handed to it; the hand-over spins on
// both sides, the same for either library's futures.
class producer {
public:
    producer() : thread_([this] { serve(); }) {}
    ~producer() {
        give([this] { done_ = true; });
        thread_.join();
    }
    void give(std::function<void()> job) {
        job_ = std::move(job);
        ticket_.fetch_add(1, std::memory_order_release);
    }

private:
    void serve() {
        unsigned seen = 0;
        while (!done_) {
            while (ticket_.load(std::memory_order_acquire) == seen) std::this_thread::yield();
            ++seen;
            job_();
        }
    }
    std::function<void()> job_;
    std::atomic<unsigned> ticket_{0};
    bool done_ = false;
    std::thread thread_;
};

void then_across_qen_kelvo(benchmark::State& state) {
    producer other;
    for (auto _ : state) {
        qen_kelvo::promise<int> p;
        qen_kelvo::future<int> c = p.get_future().then([](qen_kelvo::future<int> g) { return g.get() + 1; });
        other.give([&p] { p.set_value(1); });
        benchmark::DoNotOptimize(c.get());
    }
}

void then_across_std(benchmark::State& state) {
    producer other;
    for (auto _ : state) {
        std::promise<int> p;
        std::future<int> f = p.get_future();
        std::promise<int> out;
        std::future<int> c = out.get_future();
        // The producer's callback: set the value, then the continuation.
        other.give([&p, &f, &out] {
            p.set_value(1);
            out.set_value(f.get() + 1);
        });
        benchmark::DoNotOptimize(c.get());
    }
}

// ---- when_all, when_any ---------------------------------------------------------

template <std::size_t n>
void when_all_qen_kelvo(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<qen_kelvo::promise<int>> promises(n);
        std::vector<qen_kelvo::future<int>> futures;
        futures.reserve(n);
        for (auto& p : promises) futures.push_back(p.get_future());
        auto all = qen_kelvo::when_all(futures.begin(), futures.end());
        for (std::size_t i = 0; i < n; ++i) promises[i].set_value(static_cast<int>(i));
        benchmark::DoNotOptimize(all.get().size());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

template <std::size_t n>
void when_all_std(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<std::promise<int>> promises(n);
        std::vector<std::future<int>> futures;
        futures.reserve(n);
        for (auto& p : promises) futures.push_back(p.get_future());
        std::promise<std::vector<std::future<int>>> out;
        auto all = out.get_future();
        std::atomic<std::size_t> remaining{n};
        for (std::size_t i = 0; i < n; ++i) {
            promises[i].set_value(static_cast<int>(i));
            if (remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) out.set_value(std::move(futures));
        }
        benchmark::DoNotOptimize(all.get().size());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

template <std::size_t n>
void when_any_qen_kelvo(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<qen_kelvo::promise<int>> promises(n);
        std::vector<qen_kelvo::future<int>> futures;
        futures.reserve(n);
        for (auto& p : promises) futures.push_back(p.get_future());
        auto any = qen_kelvo::when_any(futures.begin(), futures.end());
        promises[n / 2].set_value(1);
        auto result = any.get();
        benchmark::DoNotOptimize(result.index);
        for (std::size_t i = 0; i < n; ++i) {
            if (i != n / 2) promises[i].set_value(0);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

template <std::size_t n>
void when_any_std(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<std::promise<int>> promises(n);
        std::vector<std::future<int>> futures;
        futures.reserve(n);
        for (auto& p : promises) futures.push_back(p.get_future());
        std::promise<std::size_t> out;
        auto any = out.get_future();
        std::atomic<bool> won{false};
        const std::size_t i = n / 2;
        promises[i].set_value(1);
        if (!won.exchange(true, std::memory_order_acq_rel)) out.set_value(i);
        benchmark::DoNotOptimize(any.get());
        for (std::size_t j = 0; j < n; ++j) {
            if (j == i) continue;
            promises[j].set_value(0);
            if (!won.exchange(true, std::memory_order_acq_rel)) out.set_value(j);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

}  // namespace

BENCHMARK(then_ready_qen_kelvo)->Name("then_ready/qen_kelvo");
BENCHMARK(then_ready_std)->Name("then_ready/std");
BENCHMARK(then_across_qen_kelvo)->Name("then_across_threads/qen_kelvo")->UseRealTime();
BENCHMARK(then_across_std)->Name("then_across_threads/std")->UseRealTime();
// One family per size: each is a pair of its own, not a curve.
BENCHMARK(when_all_qen_kelvo<2>)->Name("when_all_2/qen_kelvo");
BENCHMARK(when_all_std<2>)->Name("when_all_2/std");
BENCHMARK(when_all_qen_kelvo<1000>)->Name("when_all_1000/qen_kelvo");
BENCHMARK(when_all_std<1000>)->Name("when_all_1000/std");
BENCHMARK(when_any_qen_kelvo<1000>)->Name("when_any_1000/qen_kelvo");
BENCHMARK(when_any_std<1000>)->Name("when_any_1000/std");

BENCHMARK_MAIN();
