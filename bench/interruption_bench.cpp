// An interruption point with interruption enabled and no request pending,
// beside its nearest standard peer, std::stop_token::stop_requested() on a
// std::jthread's token with no stop requested. This program is compiled as
// C++20 (std::stop_token); the library's public headers work there too.
//
// The interruption point runs on a library thread, where the calling thread
// has a record and interruption is enabled, so it does its full work.
#include "bench_support.hpp"

#include <stop_token>
#include <thread>

namespace {

void interruption_point_qen_kelvo(benchmark::State& state) {
    qk_bench::on_library_thread([&state] {
        if (!qk_bench::require_interruption_enabled(state)) return;
        qk_bench::pinned core(0);
        qk_bench::counted_loop counting(state);
        for (auto _ : state) qen_kelvo::this_thread::interruption_point();
    });
}

void stop_requested_std(benchmark::State& state) {
    std::jthread t([&state](std::stop_token token) {
        qk_bench::pinned core(0);
        qk_bench::counted_loop counting(state);
        for (auto _ : state) benchmark::DoNotOptimize(token.stop_requested());
    });
}

BENCHMARK(interruption_point_qen_kelvo)->Name("interruption_point/qen_kelvo")->UseRealTime();
BENCHMARK(stop_requested_std)->Name("interruption_point/std_stop_requested")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
