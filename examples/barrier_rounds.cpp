// A parallel computation that meets at a barrier each round and is stopped
// by interruption.
//
// Four workers smooth a ring of values: in each round every worker computes
// its slice of the next generation from the current one (each value becomes
// the mean of itself and its two neighbours), then arrives at the barrier.
// The barrier's completion function, run once per round by the last worker
// to arrive and before any worker goes on, swaps the generations and checks
// that the total is kept (smoothing a ring moves value around, it neither
// makes nor loses any). There is no "stop" flag: the owner interrupts the
// workers once enough rounds are done. The barrier's wait is an
// interruption point, so each worker leaves with thread_interrupted at the
// next meeting, which ends its thread normally; a worker that brings a
// phase to its end receives its interruption at the following wait.
#include <qen_kelvo/thread.hpp>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr int workers = 4;
constexpr int slice = 1000;
constexpr int size = workers * slice;

struct ring {
    std::vector<double> current = std::vector<double>(size);
    std::vector<double> next = std::vector<double>(size);
    double total = 0;
    std::atomic<int> rounds{0};
    std::atomic<bool> total_kept{true};
};

// Runs once a round, before any worker is released.
struct end_of_round {
    ring* r;
    qen_kelvo::latch* enough;
    void operator()() noexcept {
        r->current.swap(r->next);
        double sum = 0;
        for (double v : r->current) sum += v;
        if (std::fabs(sum - r->total) > 1e-6 * r->total) r->total_kept = false;
        if (r->rounds.fetch_add(1) + 1 == 100) enough->count_down();
    }
};

void smooth(ring& r, qen_kelvo::barrier<end_of_round>& meet, int worker) {
    const int begin = worker * slice;
    for (;;) {
        for (int i = begin; i < begin + slice; ++i) {
            const double left = r.current[(i + size - 1) % size];
            const double right = r.current[(i + 1) % size];
            r.next[i] = (left + r.current[i] + right) / 3;
        }
        meet.arrive_and_wait();  // an interruption point
    }
}

}  // namespace

int main() {
    ring r;
    for (int i = 0; i < size; ++i) r.current[i] = i % 7 == 0 ? 70.0 : 0.0;
    for (double v : r.current) r.total += v;

    qen_kelvo::latch enough(1);
    qen_kelvo::barrier<end_of_round> meet(workers, end_of_round{&r, &enough});
    std::vector<qen_kelvo::thread> team;
    for (int w = 0; w < workers; ++w) team.emplace_back(smooth, std::ref(r), std::ref(meet), w);

    enough.wait();  // 100 rounds done
    for (qen_kelvo::thread& t : team) t.interrupt();
    for (qen_kelvo::thread& t : team) t.join();

    const int rounds = r.rounds.load();
    std::printf("%d rounds, total %s\n", rounds, r.total_kept ? "kept" : "NOT kept");
    return rounds >= 100 && r.total_kept ? 0 : 1;
}
