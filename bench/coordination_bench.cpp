// Latch, barrier, semaphores and async beside their C++20 standard peers
// (std::latch, std::barrier, std::counting_semaphore, std::async), in one
// run. This program is compiled as C++20 for the peers; the library's
// headers are the same as in C++17.
//
// The library's timing loops run on a library thread (interruption enabled,
// so every wait does its full interruptible work), the peers' on a
// std::thread. Where two threads take part, the partner is of the same kind,
// and the two run on the pair's two processors (qk_bench::pair_cores), one
// each; a single timing thread runs on the first of them.
// Cases:
//   latch_count_down           count_down(1) and try_wait() on an open-ended
//                              latch: the counter alone, no one waits;
//   semaphore_acquire_release  acquire() then release() with a free permit;
//   barrier_2_threads          one phase of a barrier of two threads per
//                              iteration: both block until the other arrives;
//   semaphore_ping_pong        a hand-over between two threads through two
//                              binary semaphores per iteration;
//   async                      async(launch::async, trivial task).get(): a
//                              thread's start, run and end per iteration.
#include "bench_support.hpp"

#include <atomic>
#include <barrier>
#include <future>
#include <latch>
#include <semaphore>
#include <thread>

namespace {

// ---- latch -------------------------------------------------------------------

void latch_qen_kelvo(benchmark::State& state) {
    qk_bench::on_library_thread([&state] {
        qk_bench::pinned core(0);
        qen_kelvo::latch l(qen_kelvo::latch::max());
        qk_bench::counted_loop counting(state);
        for (auto _ : state) {
            l.count_down();
            benchmark::DoNotOptimize(l.try_wait());
        }
    });
}

void latch_std(benchmark::State& state) {
    qk_bench::on_std_thread([&state] {
        qk_bench::pinned core(0);
        std::latch l(std::latch::max());
        qk_bench::counted_loop counting(state);
        for (auto _ : state) {
            l.count_down();
            benchmark::DoNotOptimize(l.try_wait());
        }
    });
}

// ---- semaphore, uncontended ---------------------------------------------------

void semaphore_qen_kelvo(benchmark::State& state) {
    qk_bench::on_library_thread([&state] {
        qk_bench::pinned core(0);
        qen_kelvo::counting_semaphore<> s(1);
        qk_bench::counted_loop counting(state);
        for (auto _ : state) {
            s.acquire();
            s.release();
        }
    });
}

void semaphore_std(benchmark::State& state) {
    qk_bench::on_std_thread([&state] {
        qk_bench::pinned core(0);
        std::counting_semaphore<> s(1);
        qk_bench::counted_loop counting(state);
        for (auto _ : state) {
            s.acquire();
            s.release();
        }
    });
}

// ---- barrier of two threads -----------------------------------------------------

// The loop's thread and a partner meet once per iteration; at the end the
// loop's thread drops out, which lets a partner still in a phase finish it.
template <class Barrier, class Start>
void barrier_case(benchmark::State& state, Start start) {
    qk_bench::pinned core(0);
    Barrier b(2);
    std::atomic<bool> stop{false};
    auto partner = start([&] {
        qk_bench::pinned partner_core(1);
        for (;;) {
            b.arrive_and_wait();
            if (stop.load()) return;
        }
    });
    for (auto _ : state) b.arrive_and_wait();
    stop.store(true);
    b.arrive_and_drop();
    partner.join();
}

void barrier_qen_kelvo(benchmark::State& state) {
    qk_bench::on_library_thread([&state] {
        barrier_case<qen_kelvo::barrier<>>(state, [](auto body) { return qen_kelvo::thread(body); });
    });
}

void barrier_std(benchmark::State& state) {
    qk_bench::on_std_thread([&state] {
        barrier_case<std::barrier<>>(state, [](auto body) { return std::thread(body); });
    });
}

// ---- semaphore ping-pong ----------------------------------------------------------

template <class Semaphore, class Start>
void ping_pong_case(benchmark::State& state, Start start) {
    qk_bench::pinned core(0);
    Semaphore ping(0), pong(0);
    std::atomic<bool> stop{false};
    auto partner = start([&] {
        qk_bench::pinned partner_core(1);
        for (;;) {
            ping.acquire();
            if (stop.load()) return;
            pong.release();
        }
    });
    for (auto _ : state) {
        ping.release();
        pong.acquire();
    }
    stop.store(true);
    ping.release();
    partner.join();
}

void ping_pong_qen_kelvo(benchmark::State& state) {
    qk_bench::on_library_thread([&state] {
        ping_pong_case<qen_kelvo::binary_semaphore>(state, [](auto body) { return qen_kelvo::thread(body); });
    });
}

void ping_pong_std(benchmark::State& state) {
    qk_bench::on_std_thread([&state] {
        ping_pong_case<std::binary_semaphore>(state, [](auto body) { return std::thread(body); });
    });
}

// ---- async -------------------------------------------------------------------------

void async_qen_kelvo(benchmark::State& state) {
    qk_bench::on_library_thread([&state] {
        for (auto _ : state) {
            benchmark::DoNotOptimize(qen_kelvo::async(qen_kelvo::launch::async, [] { return 1; }).get());
        }
    });
}

void async_std(benchmark::State& state) {
    qk_bench::on_std_thread([&state] {
        for (auto _ : state) benchmark::DoNotOptimize(std::async(std::launch::async, [] { return 1; }).get());
    });
}

BENCHMARK(latch_qen_kelvo)->Name("latch_count_down/qen_kelvo")->UseRealTime();
BENCHMARK(latch_std)->Name("latch_count_down/std")->UseRealTime();
BENCHMARK(semaphore_qen_kelvo)->Name("semaphore_acquire_release/qen_kelvo")->UseRealTime();
BENCHMARK(semaphore_std)->Name("semaphore_acquire_release/std")->UseRealTime();
BENCHMARK(barrier_qen_kelvo)->Name("barrier_2_threads/qen_kelvo")->UseRealTime();
BENCHMARK(barrier_std)->Name("barrier_2_threads/std")->UseRealTime();
BENCHMARK(ping_pong_qen_kelvo)->Name("semaphore_ping_pong/qen_kelvo")->UseRealTime();
BENCHMARK(ping_pong_std)->Name("semaphore_ping_pong/std")->UseRealTime();
BENCHMARK(async_qen_kelvo)->Name("async/qen_kelvo")->UseRealTime();
BENCHMARK(async_std)->Name("async/std")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
