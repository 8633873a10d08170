// Once regions raced by many threads whose initialisers throw at random.
//
// Each round makes a few fresh flags and starts a set of threads that all
// pass through every flag, in an order of their own, with call_once. An
// initialiser throws at random (about two times in five); one that does not
// throw sometimes enters the region of a later flag from inside (a nested
// region, whose failure fails the outer initialiser too). A caller whose
// call_once threw retries only half of the time; otherwise it gives the
// flag up, so a rolled-back region must be handed to a thread that is
// waiting for it (a rollback that wakes nobody leaves those waiters asleep
// for good once the other flags are done). After the racers, the main
// thread completes every flag that no racer completed.
//
// Checked, whatever the schedule:
//   * on every flag the initialiser completed exactly once, and never ran on
//     two threads at once;
//   * every exception reached exactly one caller;
//   * every call_once that returned normally sees what the completed
//     initialiser wrote (a plain, non-atomic write: ThreadSanitizer builds
//     check the ordering too), and the flag reports done;
//   * every thread gets through within the phase's deadline: none is left
//     waiting after a rollback whose thrower went away.
#include "stress_support.hpp"

#include <qen_kelvo/thread.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

namespace qk = qen_kelvo;
using qk_stress::chance;
using qk_stress::pick;

constexpr unsigned flags_per_round = 4;
constexpr unsigned racers = 8;

struct init_failure {
    unsigned flag;
};

struct round_state {
    qk::once_flag flags[flags_per_round];
    unsigned long data[flags_per_round] = {};  // written by the initialiser, plain
    std::atomic<unsigned> running[flags_per_round]{};
    std::atomic<unsigned> runs[flags_per_round]{};
    std::atomic<unsigned> completions[flags_per_round]{};
    std::atomic<unsigned> thrown[flags_per_round]{};  // runs that ended by an exception
    std::atomic<unsigned> nested{0};                   // nested calls that threw into an initialiser
    std::atomic<unsigned> caught{0};                   // exceptions caught by the racers
    std::atomic<unsigned> through{0};                  // racers that got through every flag
    unsigned long expected(unsigned f) const { return 1000ul * (f + 1) + 7; }
};

struct figures_t {
    std::atomic<unsigned long long> threads{0};
    std::atomic<unsigned long long> calls{0};
    std::atomic<unsigned long long> runs{0};
    std::atomic<unsigned long long> throws{0};
    std::atomic<unsigned long long> nested{0};
    std::atomic<unsigned long long> nested_failures{0};
    std::atomic<unsigned long long> given_up{0};
    std::atomic<unsigned long long> completed_by_main{0};
    std::atomic<unsigned long long> handovers{0};
} figures;

void initialise(round_state& s, unsigned f, std::mt19937& g);

// One call_once on flag f, retried after a failure only half of the time.
void pass(round_state& s, unsigned f, std::mt19937& g) {
    for (;;) {
        ++figures.calls;
        try {
            qk::call_once(s.flags[f], initialise, std::ref(s), f, std::ref(g));
        } catch (const init_failure& e) {
            QK_CHECK(e.flag >= f, "an exception of flag %u left call_once of flag %u", e.flag, f);
            ++s.caught;
            if (chance(g, 50)) continue;
            ++figures.given_up;
            return;
        }
        break;
    }
    QK_CHECK(s.flags[f].done(), "call_once returned while flag %u is not done", f);
    QK_CHECK(s.data[f] == s.expected(f), "flag %u: call_once returned before the initialiser's write was visible", f);
}

void initialise(round_state& s, unsigned f, std::mt19937& g) {
    const unsigned inside = ++s.running[f];
    QK_CHECK(inside == 1, "two initialisers of flag %u run at once", f);
    ++s.runs[f];
    ++figures.runs;
    try {
        for (unsigned i = pick(g, 0, 3); i > 0; --i) qk::this_thread::yield();
        if (chance(g, 40)) throw init_failure{f};
        if (f + 1 < flags_per_round && chance(g, 25)) {
            ++figures.nested;
            const unsigned inner = pick(g, f + 1, flags_per_round - 1);
            try {
                qk::call_once(s.flags[inner], initialise, std::ref(s), inner, std::ref(g));
            } catch (...) {
                ++s.nested;
                ++figures.nested_failures;
                throw;
            }
            QK_CHECK(s.data[inner] == s.expected(inner));
        }
        s.data[f] = s.expected(f);
    } catch (...) {
        ++s.thrown[f];
        ++figures.throws;
        --s.running[f];
        throw;
    }
    ++s.completions[f];
    --s.running[f];
}

void racer(round_state& s, qk_stress::latch& go, qk_stress::stream from) {
    std::mt19937 g = from.generator();
    std::vector<unsigned> order(flags_per_round);
    std::iota(order.begin(), order.end(), 0u);
    std::shuffle(order.begin(), order.end(), g);
    go.wait();
    for (const unsigned f : order) pass(s, f, g);
    ++s.through;
}

// The hand-over alone: a holder claims a fresh flag, waits until the others
// are about to call call_once on it (usually they are blocked in it by the
// time it goes on), throws and goes away without retrying. One of the
// waiters must get the region and complete it; the others return after
// that commit. Nothing else touches once regions meanwhile, so a rollback
// that wakes nobody leaves the waiters asleep.
void run_handover(unsigned round, qk_stress::watchdog& dog) {
    constexpr unsigned waiters = 3;
    qk::once_flag flag;
    std::atomic<unsigned> completions{0};
    std::atomic<bool> holder_ran{false};
    qk_stress::latch claimed(1);
    qk_stress::latch calling(static_cast<int>(waiters));
    dog.arm("once round " + std::to_string(round) +
                ": a region rolled back by a thread that went away is handed to a waiter",
            qk_stress::phase_limit);
    qk::thread holder([&] {
        try {
            qk::call_once(flag, [&] {
                holder_ran = true;
                claimed.count_down();
                calling.wait();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                throw init_failure{0};
            });
        } catch (const init_failure&) {
            return;  // gives the flag up
        }
        QK_CHECK(false, "the holder's initialiser did not throw");
    });
    std::vector<qk::thread> others;
    for (unsigned w = 0; w < waiters; ++w) {
        others.emplace_back([&] {
            claimed.wait();
            calling.count_down();
            qk::call_once(flag, [&] { ++completions; });
            QK_CHECK(flag.done());
        });
    }
    holder.join();
    for (qk::thread& t : others) t.join();
    QK_CHECK(holder_ran && completions == 1, "once round %u: after the hand-over the region completed %u times", round,
             completions.load());
    ++figures.handovers;
}

void run_round(unsigned round, qk_stress::watchdog& dog) {
    if (round % 2 == 0) run_handover(round, dog);
    auto s = std::make_unique<round_state>();
    qk_stress::latch go(1);
    dog.arm("once round " + std::to_string(round), qk_stress::phase_limit);
    std::vector<qk::thread> threads;
    for (unsigned r = 0; r < racers; ++r) {
        threads.emplace_back(racer, std::ref(*s), std::ref(go), qk_stress::stream{round, r});
    }
    figures.threads += racers;
    go.count_down();
    for (qk::thread& t : threads) {
        const bool joined = t.try_join_for(qk_stress::phase_limit);
        QK_CHECK(joined, "once round %u: a racer is stuck", round);
    }
    QK_CHECK(s->through == racers, "once round %u: %u of %u racers got through", round, s->through.load(), racers);
    // Flags whose every caller gave up are completed here; a flag that a
    // racer completed runs nothing more.
    for (unsigned f = 0; f < flags_per_round; ++f) {
        const unsigned before = s->completions[f];
        bool ran = false;
        qk::call_once(s->flags[f], [&] {
            ran = true;
            ++s->completions[f];
            s->data[f] = s->expected(f);
        });
        QK_CHECK(ran == (before == 0), "once round %u: flag %u: completed %u times by racers, and call_once %s", round,
                 f, before, ran ? "ran again" : "did not run");
        if (ran) ++figures.completed_by_main;
    }
    unsigned thrown = 0;
    for (unsigned f = 0; f < flags_per_round; ++f) {
        QK_CHECK(s->completions[f] == 1, "once round %u: flag %u: the initialiser completed %u times", round, f,
                 s->completions[f].load());
        QK_CHECK(s->data[f] == s->expected(f));
        thrown += s->thrown[f];
    }
    // An exception that a nested region threw into an initialiser leaves
    // that initialiser too: it is caught once, by the outer caller.
    QK_CHECK(s->caught + s->nested == thrown, "once round %u: %u exceptions thrown, %u caught, %u nested", round,
             thrown, s->caught.load(), s->nested.load());
    dog.disarm();
}

}  // namespace

int main() {
    qk_stress::print_header("stress_once");
    const unsigned rounds = qk_stress::iterations(600, 300);
    qk_stress::watchdog dog;
    const auto begin = std::chrono::steady_clock::now();
    for (unsigned round = 0; round < rounds; ++round) run_round(round, dog);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
    std::printf("stress_once: passed, %u rounds in %lld ms\n", rounds, static_cast<long long>(ms));
    qk_stress::figure("rounds", rounds);
    qk_stress::figure("flags", static_cast<unsigned long long>(rounds) * flags_per_round);
    qk_stress::figure("threads", figures.threads);
    qk_stress::figure("racers at once", racers);
    qk_stress::figure("call_once calls", figures.calls);
    qk_stress::figure("initialiser runs", figures.runs);
    qk_stress::figure("initialiser runs that threw", figures.throws);
    qk_stress::figure("nested regions entered", figures.nested);
    qk_stress::figure("nested regions that threw", figures.nested_failures);
    qk_stress::figure("flags given up after a failure", figures.given_up);
    qk_stress::figure("flags completed by the main thread", figures.completed_by_main);
    qk_stress::figure("hand-overs of a region given up", figures.handovers);
    return 0;
}
