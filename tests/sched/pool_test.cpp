// The pool's protocols under the deterministic scheduler: cancellation and
// shutdown against a task's start and end, and the parks (an idle worker's,
// a helping wait's) against the wake-ups and interruptions that end them.
// The pool's one worker is started inside the schedule, so it is one of the
// scheduled threads; its parks are modelled futex waits, and a lost wake-up
// leaves every thread blocked, which the scheduler reports as a deadlock.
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

qk_sched::settings pct(unsigned long schedules) {
    qk_sched::settings s;
    s.how = qk_sched::strategy::pct;
    s.schedules = schedules;
    return s;
}

const qk_sched::kind both_kinds[] = {qk_sched::kind::library, qk_sched::kind::std_thread};

const char* name_of(qk_sched::kind k) { return k == qk_sched::kind::library ? "library thread" : "std::thread"; }

qen_kelvo::detail::pool_core& core_of(qen_kelvo::thread_pool& pool) {
    return qen_kelvo::detail::pool_access::core(pool);
}

bool flag_is_up(void* flag) noexcept { return static_cast<std::atomic<bool>*>(flag)->load(); }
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

// A task queued while the worker goes idle and parks is never left unrun:
// the poster's wake-up meets the park at any point of it (spin, announce,
// ticket, futex wait). Tasks one at a time, so the worker parks between
// them, then two at once.
TEST(PoolPark, AgainstAWakeUp) {
    for (const qk_sched::kind poster : both_kinds) {
        SCOPED_TRACE(name_of(poster));
        const qk_sched::outcome r = qk_sched::explore("pool park against a wake-up", pct(10000),
                                                      [poster](qk_sched::schedule& s) {
            auto ran = std::make_shared<std::atomic<int>>(0);
            s.thread([ran] {
                qen_kelvo::thread_pool pool(1);
                pool.submit([ran] { ++*ran; }).get();
                pool.submit([ran] { ++*ran; }).get();
                auto a = pool.submit([ran] { ++*ran; });
                auto b = pool.submit([ran] { ++*ran; });
                a.get();
                b.get();
            }, poster);
            s.check([ran]() -> std::string { return ran->load() == 4 ? "" : "a queued task did not run"; });
        });
        EXPECT_TRUE(r.passed) << r.report;
    }
}

// interrupt() of a thread in a helping wait outside the pool, at any point
// of its park: the request ends the wait with thread_interrupted, whether it
// comes before the wait, during its set-up or once it sleeps.
TEST(PoolPark, AgainstAnInterruptOutside) {
    const qk_sched::outcome r = qk_sched::explore("outside helping wait against interrupt()", pct(10000),
                                                  [](qk_sched::schedule& s) {
        auto interrupted = std::make_shared<bool>(false);
        s.thread([interrupted] {
            qen_kelvo::thread_pool pool(1);
            try {
                qen_kelvo::runtime::pool_help_until(core_of(pool), never, nullptr);
            } catch (const qen_kelvo::thread_interrupted&) {
                *interrupted = true;
            }
        }, qk_sched::kind::library);
        s.thread([&s] { s.interrupt(0); });
        s.check([interrupted]() -> std::string { return *interrupted ? "" : "the wait ended without the request"; });
    });
    EXPECT_TRUE(r.passed) << r.report;
}

// cancel() of a task whose helping wait on its worker has nothing to run
// and parks: the worker's interruption reaches the park at any point of it,
// and the task ends interrupted (or never starts).
TEST(PoolPark, AgainstACancelOfTheParkedTask) {
    const qk_sched::outcome r = qk_sched::explore("worker's helping wait against cancel()", pct(10000),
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

// pool_help_wake() after `done` became true reaches a helping wait at any
// point of its park. Outside the pool: the waker is a task that goes on
// waiting for the helper, so no task end wakes the helper in its stead.
TEST(PoolHelpWake, AfterDoneReachesAnOutsideWait) {
    for (const qk_sched::kind waiter : both_kinds) {
        SCOPED_TRACE(name_of(waiter));
        const qk_sched::outcome r = qk_sched::explore("pool_help_wake() against an outside helping wait", pct(10000),
                                                      [waiter](qk_sched::schedule& s) {
            s.thread([] {
                qen_kelvo::thread_pool pool(1);
                std::atomic<bool> done{false};
                qen_kelvo::latch helper_out(1);
                auto waker = pool.submit([&] {
                    done.store(true);
                    qen_kelvo::runtime::pool_help_wake(core_of(pool));
                    helper_out.wait();
                });
                qen_kelvo::runtime::pool_help_until(core_of(pool), flag_is_up, &done);
                helper_out.count_down();
                waker.get();
            }, waiter);
            s.check([] { return std::string(); });  // a lost wake-up is a deadlock
        });
        EXPECT_TRUE(r.passed) << r.report;
    }
}

// The same for a worker's helping wait, woken from outside: the outside
// thread then waits on the task's future (no helping, no wake of its own)
// before the pool's shutdown could wake the worker.
TEST(PoolHelpWake, AfterDoneReachesAWorkersWait) {
    for (const qk_sched::kind waker : both_kinds) {
        SCOPED_TRACE(name_of(waker));
        const qk_sched::outcome r = qk_sched::explore("pool_help_wake() against a worker's helping wait", pct(10000),
                                                      [waker](qk_sched::schedule& s) {
            auto out = std::make_shared<bool>(false);
            s.thread([out] {
                qen_kelvo::thread_pool pool(1);
                std::atomic<bool> done{false};
                auto helper = pool.submit([&] {
                    qen_kelvo::runtime::pool_help_until(*qen_kelvo::runtime::current_worker_pool(), flag_is_up, &done);
                });
                done.store(true);
                qen_kelvo::runtime::pool_help_wake(core_of(pool));
                helper.get();
                *out = true;
            }, waker);
            s.check([out]() -> std::string { return *out ? "" : "the helping wait did not end"; });
        });
        EXPECT_TRUE(r.passed) << r.report;
    }
}

}  // namespace
