// Latch, barrier and semaphore under interruptions that fall at random
// points: in their waits, or anywhere else, to be delivered by a later wait.
//
// Each round runs three groups of library threads at once, with an
// interrupter thread that interrupts random threads of all groups through
// handles of its own:
//   * semaphore: workers take a permit (acquire, or a timed form on the
//     steady or the real-time clock), hold it for a moment and give it back;
//     an interrupted or timed-out worker simply tries again;
//   * latch: each thread counts down once and waits for the rest; one
//     interrupted in its wait waits again;
//   * barrier: each thread arrives in every phase and waits with its token;
//     one interrupted in the wait waits again with the same token.
//
// Checked, whatever the schedule:
//   * the semaphore never admits more holders than its permits, and after
//     the round it holds exactly its permits again (none lost, none made);
//   * every latch thread gets through, the latch is open, and it was
//     counted down exactly once per thread (one more count_down is refused);
//   * the barrier's completion runs once a phase, after exactly all
//     arrivals of that phase, and no waiter returns before its phase's
//     completion;
//   * every thread ends and is joined within the phase deadline.
#include "stress_support.hpp"

#include <qen_kelvo/barrier.hpp>
#include <qen_kelvo/latch.hpp>
#include <qen_kelvo/semaphore.hpp>
#include <qen_kelvo/thread.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace qk = qen_kelvo;
using qk_stress::chance;
using qk_stress::pick;

constexpr unsigned permits = 3;
constexpr unsigned sem_workers = 6;
constexpr unsigned latch_threads = 5;
constexpr unsigned parties = 4;
constexpr unsigned phases = 30;

struct completion_check {
    std::atomic<unsigned>* arrivals;
    std::atomic<unsigned>* completions;
    std::atomic<unsigned>* bad;
    void operator()() noexcept {
        const unsigned phase = completions->load() + 1;
        if (arrivals->load() != phase * parties) bad->fetch_add(1);
        completions->store(phase);
    }
};

struct round_state {
    qk::counting_semaphore<permits> sem{permits};
    std::atomic<unsigned> holders{0};
    std::atomic<unsigned> most_holders{0};
    qk::latch meet{latch_threads};
    std::atomic<unsigned> through_latch{0};
    std::atomic<unsigned> arrivals{0};
    std::atomic<unsigned> completions{0};
    std::atomic<unsigned> bad_completions{0};
    std::atomic<unsigned> early_returns{0};
    qk::barrier<completion_check> phase_barrier{parties, completion_check{&arrivals, &completions, &bad_completions}};
    std::atomic<bool> stop{false};
    std::atomic<unsigned long long> interruptions{0};
    std::atomic<unsigned long long> acquisitions{0};
};

void semaphore_worker(round_state& s, qk_stress::stream st) {
    std::mt19937 g = st.generator();
    while (!s.stop.load()) {
        try {
            bool took = true;
            switch (pick(g, 0, 2)) {
            case 0:
                s.sem.acquire();
                break;
            case 1:
                took = s.sem.try_acquire_for(std::chrono::microseconds(pick(g, 0, 500)));
                break;
            default:
                took = s.sem.try_acquire_until(std::chrono::system_clock::now() +
                                               std::chrono::microseconds(pick(g, 0, 500)));
                break;
            }
            if (!took) continue;
            qk_stress::raise_to(s.most_holders, s.holders.fetch_add(1) + 1);
            for (unsigned i = pick(g, 0, 200); i > 0; --i) qk::this_thread::yield();
            s.holders.fetch_sub(1);
            s.acquisitions.fetch_add(1);
            s.sem.release();
        } catch (const qk::thread_interrupted&) {
            s.interruptions.fetch_add(1);
        }
    }
}

void latch_thread(round_state& s) {
    s.meet.count_down();
    for (;;) {
        try {
            s.meet.wait();
            break;
        } catch (const qk::thread_interrupted&) {
            s.interruptions.fetch_add(1);
        }
    }
    s.through_latch.fetch_add(1);
}

void barrier_thread(round_state& s) {
    for (unsigned p = 1; p <= phases; ++p) {
        s.arrivals.fetch_add(1);
        auto token = s.phase_barrier.arrive();
        for (;;) {
            try {
                s.phase_barrier.wait(std::move(token));
                break;
            } catch (const qk::thread_interrupted&) {
                s.interruptions.fetch_add(1);
            }
        }
        if (s.completions.load() < p) s.early_returns.fetch_add(1);
    }
}

void interrupter(round_state& s, std::vector<qk::thread>& targets, qk_stress::stream st) {
    std::mt19937 g = st.generator();
    while (!s.stop.load()) {
        targets[pick(g, 0, static_cast<unsigned>(targets.size() - 1))].interrupt();
        for (unsigned i = pick(g, 0, 300); i > 0; --i) qk::this_thread::yield();
        if (chance(g, 5)) qk::this_thread::no_interruption_point::sleep_for(std::chrono::microseconds(100));
    }
}

}  // namespace

int main() {
    qk_stress::print_header("stress_coordination");
    const unsigned rounds = qk_stress::iterations(200, 20);
    qk_stress::watchdog dog;
    unsigned long long interruptions = 0, acquisitions = 0;
    for (unsigned round = 1; round <= rounds; ++round) {
        const std::string name = "coordination: round " + std::to_string(round);
        dog.arm(name + " runs", qk_stress::phase_limit);
        auto s = std::make_unique<round_state>();
        std::vector<qk::thread> owners;
        std::vector<qk::thread> targets;
        auto add = [&](qk::thread t) {
            targets.emplace_back(qk::detail::adopt_record, t.get_thread_info());
            owners.push_back(std::move(t));
        };
        for (unsigned i = 0; i < sem_workers; ++i) {
            add(qk::thread(semaphore_worker, std::ref(*s), qk_stress::stream{round, i}));
        }
        const std::size_t first_finite = owners.size();
        for (unsigned i = 0; i < latch_threads; ++i) add(qk::thread(latch_thread, std::ref(*s)));
        for (unsigned i = 0; i < parties; ++i) add(qk::thread(barrier_thread, std::ref(*s)));
        qk::thread interrupting(interrupter, std::ref(*s), std::ref(targets), qk_stress::stream{round, 100});

        // The latch and barrier threads end by themselves.
        for (std::size_t i = first_finite; i < owners.size(); ++i) owners[i].join();
        dog.arm(name + " stops", qk_stress::phase_limit);
        s->stop.store(true);
        interrupting.join();
        for (std::size_t i = 0; i < first_finite; ++i) owners[i].join();
        for (qk::thread& t : targets) t.join();  // already reaped: returns at once

        QK_CHECK(s->most_holders.load() <= permits, "%u holders at once", s->most_holders.load());
        unsigned left = 0;
        while (s->sem.try_acquire()) ++left;
        QK_CHECK(left == permits, "%u permits after the round, not %u", left, permits);
        QK_CHECK(s->through_latch.load() == latch_threads);
        QK_CHECK(s->meet.try_wait());
        bool refused = false;
        try {
            s->meet.count_down();
        } catch (const std::invalid_argument&) {
            refused = true;
        }
        QK_CHECK(refused, "the latch took more count_downs than its threads made");
        QK_CHECK(s->completions.load() == phases, "%u completions", s->completions.load());
        QK_CHECK(s->bad_completions.load() == 0, "%u completions ran before all arrivals",
                 s->bad_completions.load());
        QK_CHECK(s->early_returns.load() == 0, "%u waits returned before their completion",
                 s->early_returns.load());
        interruptions += s->interruptions.load();
        acquisitions += s->acquisitions.load();
    }
    dog.disarm();
    qk_stress::figure("rounds", rounds);
    qk_stress::figure("interruptions delivered", interruptions);
    qk_stress::figure("permits taken", acquisitions);
    return 0;
}
