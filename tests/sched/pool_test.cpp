// The pool's cancellation and shutdown against a task's start and end, and
// a cancellation against a task parked in a helping wait, under the
// deterministic scheduler. The pool's one worker is started inside the
// schedule, so it is one of the scheduled threads; its parks are modelled
// futex waits, so a lost interruption leaves every thread blocked, which the
// scheduler reports as a deadlock.
#include "explore.hpp"

#include <qen_kelvo/internal/pool_help.hpp>
#include <qen_kelvo/latch.hpp>
#include <qen_kelvo/thread.hpp>
#include <qen_kelvo/thread_pool.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

namespace {

using qk_sched::exhaustive;
using qk_sched::pct;

bool never(void*) noexcept { return false; }

// What the future of a task says.
enum class ending { value, interrupted, broken };

template <class R>
ending ending_of(qen_kelvo::future<R>& f) {
    try {
        f.get();
        return ending::value;
    } catch (const qen_kelvo::thread_interrupted&) {
        return ending::interrupted;
    } catch (const qen_kelvo::future_error&) {
        return ending::broken;
    }
}

// cancel() of a task while the worker takes it, runs it and ends it: the
// status says what happened to the task, and a later task is not reached
// by the cancellation.
TEST(PoolCancel, AgainstATasksStartAndEnd) {
    const qk_sched::outcome r = qk_sched::explore("pool cancel() against a task's start and end", pct(10000),
                                                  [](qk_sched::schedule& s) {
        struct state {
            bool started = false;
            bool finished = false;
            bool later_interrupted = false;
            qen_kelvo::cancel_status status{};
            ending first{};
            ending later{};
        };
        auto st = std::make_shared<state>();
        s.thread([st] {
            qen_kelvo::thread_pool pool(1);
            auto task = pool.submit_cancellable([st] {
                st->started = true;
                qen_kelvo::this_thread::interruption_point();
                st->finished = true;
            });
            st->status = task.control.cancel();
            auto later = pool.submit([st] {
                try {
                    qen_kelvo::this_thread::interruption_point();
                } catch (const qen_kelvo::thread_interrupted&) {
                    st->later_interrupted = true;
                }
            });
            st->first = ending_of(task.result);
            st->later = ending_of(later);
        });
        s.check([st]() -> std::string {
            using qen_kelvo::cancel_status;
            if (st->later_interrupted || st->later != ending::value) return "the cancellation reached the next task";
            switch (st->status) {
            case cancel_status::never_started:
                if (st->started) return "never_started, but the task ran";
                if (st->first != ending::broken) return "never_started, but the future is not broken";
                return "";
            case cancel_status::interrupted:
                if (!st->started) return "interrupted, but the task never started";
                if (st->finished && st->first != ending::value) return "the task finished, but its future says otherwise";
                if (!st->finished && st->first != ending::interrupted) return "interrupted, but the future does not say so";
                return "";
            case cancel_status::already_over:
                if (!st->finished || st->first != ending::value) return "already_over, but the task had not finished";
                return "";
            }
            return "no status";
        });
    });
    EXPECT_TRUE(r.passed) << r.report;
    EXPECT_GE(r.schedules, qk_sched::replaying() ? 1u : 10000u);
}

// shutdown_now() while the worker takes the one queued task: the task
// either never starts (its future broken) or starts and is interrupted;
// shutdown_now() returns either way (a task left running is a deadlock).
TEST(PoolShutdownNow, AgainstATasksStart) {
    const qk_sched::outcome r = qk_sched::explore("pool shutdown_now() against a task's start", pct(10000),
                                                  [](qk_sched::schedule& s) {
        struct state {
            bool started = false;
            bool finished = false;
            bool returned = false;
            ending first{};
        };
        auto st = std::make_shared<state>();
        s.thread([st] {
            qen_kelvo::thread_pool pool(1);
            // The task ends only by interruption: it waits on a latch that
            // never opens.
            auto f = pool.submit([st] {
                st->started = true;
                qen_kelvo::latch never(1);
                never.wait();
                st->finished = true;
            });
            pool.shutdown_now();
            st->returned = true;
            st->first = ending_of(f);
        });
        s.check([st]() -> std::string {
            if (!st->returned) return "shutdown_now() did not return";
            if (!st->started && st->first != ending::broken) return "the task never started, but its future is not broken";
            if (st->finished) return "the task's wait ended without an interruption";
            if (st->started && st->first != ending::interrupted) return "the task was stopped, but its future does not say interrupted";
            return "";
        });
    });
    EXPECT_TRUE(r.passed) << r.report;
    EXPECT_GE(r.schedules, qk_sched::replaying() ? 1u : 10000u);
}

// cancel() of a task whose helping wait on its worker has nothing to run
// and parks: the worker's interruption reaches the park at any point of it,
// and the task ends interrupted (or never starts).
TEST(PoolPark, AgainstACancelOfTheParkedTask) {
    const qk_sched::outcome r = qk_sched::explore("worker's helping wait against cancel()", exhaustive(2),
                                                  [](qk_sched::schedule& s) {
        struct state {
            bool started = false;
            qen_kelvo::cancel_status status{};
            ending first{};
        };
        auto st = std::make_shared<state>();
        s.thread([st] {
            qen_kelvo::thread_pool pool(1);
            auto task = pool.submit_cancellable([st] {
                st->started = true;
                qen_kelvo::runtime::pool_help_until(*qen_kelvo::runtime::current_worker_pool(), never, nullptr);
            });
            st->status = task.control.cancel();
            st->first = ending_of(task.result);
        });
        s.check([st]() -> std::string {
            using qen_kelvo::cancel_status;
            if (st->status == cancel_status::never_started) {
                return !st->started && st->first == ending::broken ? "" : "never_started, but the task ran";
            }
            if (st->status != cancel_status::interrupted) return "the parked task was not interrupted";
            return st->first == ending::interrupted ? "" : "interrupted, but the future does not say so";
        });
    });
    EXPECT_TRUE(r.passed) << r.report;
}

}  // namespace
