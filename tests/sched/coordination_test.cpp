// The latch's, semaphore's and barrier's counts against their waiters,
// under the deterministic scheduler. A waiter left blocked is a deadlock,
// which the scheduler reports with its schedule; the checks cover what a
// schedule may get wrong without one.
#include "explore.hpp"

#include <qen_kelvo/barrier.hpp>
#include <qen_kelvo/latch.hpp>
#include <qen_kelvo/semaphore.hpp>
#include <qen_kelvo/thread.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

namespace {

using qk_sched::exhaustive;
using qk_sched::pct;

void expect_explored(const qk_sched::outcome& r) {
    EXPECT_TRUE(r.passed) << r.report;
    EXPECT_TRUE(r.complete || r.schedules >= 10000 || qk_sched::replaying()) << r.schedules << " schedules";
}

// The latch opened by one count_down(n), or by arrive_and_wait(n), while a
// waiter sets up its wait: the waiter always passes, and never before the
// count reached zero.
TEST(Latch, OpenedByOneCountDownOfNWhileAWaiterSetsUp) {
    for (const bool arrive : {false, true}) {
        for (const qk_sched::kind waiter : {qk_sched::kind::library, qk_sched::kind::std_thread}) {
            const qk_sched::outcome r = qk_sched::explore(arrive ? "latch arrive_and_wait(2)" : "latch count_down(2)",
                                                          exhaustive(2), [&](qk_sched::schedule& s) {
                struct state {
                    qen_kelvo::latch l{2};
                    bool open_when_passed = false;
                    bool passed = false;
                };
                auto st = std::make_shared<state>();
                s.thread(
                    [st] {
                        st->l.wait();
                        st->open_when_passed = st->l.try_wait();
                        st->passed = true;
                    },
                    waiter);
                s.thread([st, arrive] {
                    if (arrive) {
                        st->l.arrive_and_wait(2);
                    } else {
                        st->l.count_down(2);
                    }
                });
                s.check([st]() -> std::string {
                    if (!st->passed) return "the waiter did not pass";
                    if (!st->open_when_passed) return "the waiter passed a closed latch";
                    if (!st->l.try_wait()) return "the latch is not open";
                    return "";
                });
            });
            expect_explored(r);
        }
    }
}

// release(2) against two blocked acquirers: both pass, and no permit is
// left over or made up.
TEST(Semaphore, ReleaseOfNAgainstNWaiters) {
    for (const qk_sched::kind waiter : {qk_sched::kind::library, qk_sched::kind::std_thread}) {
        const qk_sched::outcome r = qk_sched::explore("semaphore release(2) against two waiters", pct(10000),
                                                      [&](qk_sched::schedule& s) {
            struct state {
                qen_kelvo::counting_semaphore<> sem{0};
                int acquired = 0;
            };
            auto st = std::make_shared<state>();
            for (int i = 0; i < 2; ++i) {
                s.thread(
                    [st] {
                        st->sem.acquire();
                        ++st->acquired;
                    },
                    waiter);
            }
            s.thread([st] { st->sem.release(2); });
            s.check([st]() -> std::string {
                if (st->acquired != 2) return std::to_string(st->acquired) + " acquirers passed";
                if (st->sem.try_acquire()) return "a permit is left over";
                return "";
            });
        });
        expect_explored(r);
    }
}

// A semaphore waiter interrupted as its permit arrives: the permit is never
// lost. Thread 0 (a library thread) and thread 1 wait; one permit is
// released and thread 0 is interrupted. Thread 0, when it takes the permit,
// hands thread 1 another one; when it leaves by thread_interrupted, the one
// permit must reach thread 1. Either way thread 1 passes (else the schedule
// deadlocks) and no permit is left.
TEST(Semaphore, AnInterruptedWaiterLosesNoPermit) {
    const qk_sched::outcome r = qk_sched::explore("semaphore waiter interrupted as it is woken", pct(10000),
                                                  [](qk_sched::schedule& s) {
        struct state {
            qen_kelvo::counting_semaphore<> sem{0};
            bool second_passed = false;
        };
        auto st = std::make_shared<state>();
        s.thread(
            [st] {
                try {
                    st->sem.acquire();
                } catch (const qen_kelvo::thread_interrupted&) {
                    return;
                }
                st->sem.release(1);
            },
            qk_sched::kind::library);
        s.thread([st] {
            st->sem.acquire();
            st->second_passed = true;
        });
        s.thread([st, &s] {
            st->sem.release(1);
            s.interrupt(0);
        });
        s.check([st]() -> std::string {
            if (!st->second_passed) return "the second waiter did not pass";
            if (st->sem.try_acquire()) return "a permit is left over";
            return "";
        });
    });
    expect_explored(r);
}

// The barrier of three: one party drops out in the first phase, the other
// two wait, then meet once more in a phase of two. The completion runs once
// a phase, after every arrival of the phase and before anyone is released.
TEST(Barrier, PhaseEndAgainstAnArrivalAndADrop) {
    const qk_sched::outcome r = qk_sched::explore("barrier phase end, an arrival and a drop", pct(10000),
                                                  [](qk_sched::schedule& s) {
        struct state {
            std::atomic<int> arrivals{0};
            std::atomic<int> completions{0};
            std::atomic<int> early{0};
            int seen_at_completion[2] = {-1, -1};
            struct completion {
                state* st;
                void operator()() noexcept {
                    const int phase = st->completions.fetch_add(1);
                    if (phase < 2) st->seen_at_completion[phase] = st->arrivals.load();
                }
            };
            qen_kelvo::barrier<completion> b{3, completion{this}};
        };
        auto st = std::make_shared<state>();
        for (int i = 0; i < 2; ++i) {
            s.thread(
                [st] {
                    for (int phase = 0; phase < 2; ++phase) {
                        ++st->arrivals;
                        st->b.arrive_and_wait();
                        if (st->completions.load() != phase + 1) ++st->early;
                    }
                },
                i == 0 ? qk_sched::kind::library : qk_sched::kind::std_thread);
        }
        s.thread([st] {
            ++st->arrivals;
            st->b.arrive_and_drop();
        });
        s.check([st]() -> std::string {
            if (st->completions.load() != 2) return "the completion ran " + std::to_string(st->completions.load()) + " times";
            if (st->seen_at_completion[0] != 3) return "phase 1 completed after " + std::to_string(st->seen_at_completion[0]) + " of 3 arrivals";
            if (st->seen_at_completion[1] != 5) return "phase 2 completed after " + std::to_string(st->seen_at_completion[1] - 3) + " of 2 arrivals";
            if (st->early.load() != 0) return "a party was released before its phase's completion ran";
            return "";
        });
    });
    expect_explored(r);
}

}  // namespace
