// interrupt() against the interrupted thread's points and waits, under the
// deterministic scheduler: a request made before an interruption point
// begins is taken there, and every request is taken exactly once; a request
// made while the thread waits on a condition ends the wait.
#include "explore.hpp"

#include <qen_kelvo/condition_variable.hpp>
#include <qen_kelvo/mutex.hpp>
#include <qen_kelvo/thread.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

namespace {

using qk_sched::exhaustive;

using qen_kelvo::condition_variable;
using qen_kelvo::mutex;
using qen_kelvo::unique_lock;

// Thread 0, a library thread, passes three interruption points; thread 1
// interrupts it once. The bookkeeping is plain std::atomic, which is no
// scheduling point: what it records is the order the schedule made.
TEST(InterruptionPoint, ARequestMadeBeforeAPointIsTakenThereExactlyOnce) {
    const qk_sched::outcome r = qk_sched::explore("interruption_point() against interrupt()", exhaustive(3),
                                                  [](qk_sched::schedule& s) {
        struct state {
            std::atomic<bool> requested{false};
            int taken = 0;
            int taken_at = -1;
            bool requested_before[3] = {false, false, false};
        };
        auto st = std::make_shared<state>();
        s.thread(
            [st] {
                for (int point = 0; point < 3; ++point) {
                    st->requested_before[point] = st->requested.load();
                    try {
                        qen_kelvo::this_thread::interruption_point();
                    } catch (const qen_kelvo::thread_interrupted&) {
                        ++st->taken;
                        st->taken_at = point;
                    }
                }
            },
            qk_sched::kind::library);
        s.thread([st, &s] {
            s.interrupt(0);
            st->requested = true;
        });
        s.check([st]() -> std::string {
            if (st->taken > 1) return "the request was taken " + std::to_string(st->taken) + " times";
            for (int point = 0; point < 3; ++point) {
                if (st->requested_before[point] && (st->taken_at < 0 || st->taken_at > point)) {
                    return "a request made before point " + std::to_string(point) + " was not taken there";
                }
            }
            if (st->taken == 1 && st->taken_at < 0) return "taken nowhere";
            return "";
        });
    });
    EXPECT_TRUE(r.passed) << r.report;
    EXPECT_TRUE(r.complete || qk_sched::replaying()) << r.schedules << " schedules";
}

// A library thread waits on a condition that nobody notifies; only the
// request can end the wait, at whatever step of the wait's set-up or of the
// native wait it comes.
TEST(InterruptionPoint, ARequestEndsAConditionWaitWhereverItComes) {
    for (const bool with_predicate : {false, true}) {
        const qk_sched::outcome r = qk_sched::explore("interrupt() against a condition wait", exhaustive(2),
                                                      [with_predicate](qk_sched::schedule& s) {
            struct state {
                mutex m;
                condition_variable cv;
                bool interrupted = false;
            };
            auto st = std::make_shared<state>();
            s.thread(
                [st, with_predicate] {
                    unique_lock<mutex> lock(st->m);
                    try {
                        if (with_predicate) {
                            st->cv.wait(lock, [] { return false; });
                        } else {
                            for (;;) st->cv.wait(lock);
                        }
                    } catch (const qen_kelvo::thread_interrupted&) {
                        st->interrupted = true;
                    }
                },
                qk_sched::kind::library);
            s.thread([&s] { s.interrupt(0); });
            s.check([st] { return st->interrupted ? "" : "the wait ended without thread_interrupted"; });
        });
        EXPECT_TRUE(r.passed) << r.report;
        EXPECT_TRUE(r.complete || qk_sched::replaying()) << r.schedules << " schedules";
    }
}

}  // namespace
