// The pool's parks under the deterministic scheduler: an idle worker's park
// against the wake-up of a new task, and a helping wait's park against
// interrupt() and pool_help_wake(). The pool's one worker is started inside
// the schedule, so it is one of the scheduled threads; a park is a modelled
// futex wait, so a lost wake-up or request leaves every thread blocked,
// which the scheduler reports as a deadlock.
#include "explore.hpp"

#include <qen_kelvo/detail/atomic.hpp>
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

const qk_sched::kind both_kinds[] = {qk_sched::kind::library, qk_sched::kind::std_thread};

const char* name_of(qk_sched::kind k) { return k == qk_sched::kind::library ? "library thread" : "std::thread"; }

qen_kelvo::detail::pool_core& core_of(qen_kelvo::thread_pool& pool) {
    return qen_kelvo::detail::pool_access::core(pool);
}

// A helping wait's `done`: a detail::atomic, so that its store and its loads
// are scheduling points like the pool's own atomics, and a park can fall
// between the store and the wake.
using done_flag = qen_kelvo::detail::atomic<bool>;
bool flag_is_up(void* flag) noexcept { return static_cast<done_flag*>(flag)->load(); }
bool never(void*) noexcept { return false; }

// A task queued while the worker goes idle and parks is never left unrun:
// the poster's wake-up meets the park at any point of it (spin, announce,
// ticket, futex wait). One task alone, so the worker parks after it, then
// two at once. (The poster's kind of thread takes no part in the protocol.)
TEST(PoolPark, AgainstAWakeUp) {
    const qk_sched::outcome r = qk_sched::explore("pool park against a wake-up", pct(10000),
                                                  [](qk_sched::schedule& s) {
        auto ran = std::make_shared<std::atomic<int>>(0);
        s.thread([ran] {
            qen_kelvo::thread_pool pool(1);
            pool.submit([ran] { ++*ran; }).get();
            auto a = pool.submit([ran] { ++*ran; });
            auto b = pool.submit([ran] { ++*ran; });
            a.get();
            b.get();
        });
        s.check([ran]() -> std::string { return ran->load() == 3 ? "" : "a queued task did not run"; });
    });
    EXPECT_TRUE(r.passed) << r.report;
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

// pool_help_wake() after `done` became true reaches a helping wait at any
// point of its park. Outside the pool: the waker is a task that goes on
// waiting for the helper, so no task end wakes the helper in its stead.
TEST(PoolHelpWake, AfterDoneReachesAnOutsideWait) {
    for (const qk_sched::kind waiter : both_kinds) {
        SCOPED_TRACE(name_of(waiter));
        const qk_sched::outcome r = qk_sched::explore("pool_help_wake() against an outside helping wait", pct(5000),
                                                      [waiter](qk_sched::schedule& s) {
            s.thread([] {
                qen_kelvo::thread_pool pool(1);
                done_flag done{false};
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
// before the pool's shutdown could wake the worker. (The waker's kind of
// thread takes no part in the protocol.)
TEST(PoolHelpWake, AfterDoneReachesAWorkersWait) {
    const qk_sched::outcome r = qk_sched::explore("pool_help_wake() against a worker's helping wait", exhaustive(2),
                                                  [](qk_sched::schedule& s) {
        auto out = std::make_shared<bool>(false);
        s.thread([out] {
            qen_kelvo::thread_pool pool(1);
            done_flag done{false};
            auto helper = pool.submit([&] {
                qen_kelvo::runtime::pool_help_until(*qen_kelvo::runtime::current_worker_pool(), flag_is_up, &done);
            });
            done.store(true);
            qen_kelvo::runtime::pool_help_wake(core_of(pool));
            helper.get();
            *out = true;
        });
        s.check([out]() -> std::string { return *out ? "" : "the helping wait did not end"; });
    });
    EXPECT_TRUE(r.passed) << r.report;
    EXPECT_TRUE(r.complete || qk_sched::replaying()) << r.schedules << " schedules";
}

// A task's wait on a task it queued, on the pool's one worker: the wait
// helps (runs the queued task) instead of parking for a task that only this
// worker could run, at any point of the outside thread's own waits.
TEST(PoolHelp, ATasksWaitRunsTheTaskItQueued) {
    const qk_sched::outcome r = qk_sched::explore("a task's wait on its own queued task", exhaustive(2),
                                                  [](qk_sched::schedule& s) {
        auto got = std::make_shared<int>(0);
        s.thread([got] {
            qen_kelvo::thread_pool pool(1);
            *got = pool.submit([&pool] { return pool.submit([] { return 7; }).get(); }).get();
        });
        s.check([got]() -> std::string { return *got == 7 ? "" : "the inner task's value did not come back"; });
    });
    EXPECT_TRUE(r.passed) << r.report;
    EXPECT_TRUE(r.complete || qk_sched::replaying()) << r.schedules << " schedules";
}

}  // namespace
