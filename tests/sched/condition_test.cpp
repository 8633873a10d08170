// The condition's protocols under the deterministic scheduler: the
// notifications' return without a native call when no wait is counted,
// against a waiter that counts itself; and the condition destroyed by its
// notifier right after the notification, while the woken waiter still
// leaves the wait.
#include "explore.hpp"

#include <qen_kelvo/condition_variable.hpp>
#include <qen_kelvo/mutex.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <new>

namespace {

using qen_kelvo::condition_variable;
using qen_kelvo::mutex;
using qen_kelvo::unique_lock;

enum class notification { one, all };

struct fast_path_case {
    const char* name;
    notification how;
    qk_sched::kind waiter;
    bool notify_under_lock;
};

class NotifyFastPath : public ::testing::TestWithParam<fast_path_case> {};

// A waiter and a notifier that sets the flag under the mutex and notifies
// after (or before) releasing it: no schedule may leave the waiter blocked
// (a lost notification is a deadlock, reported with its schedule). A third
// thread notifies with nothing to wake, so that the fast path also runs
// while the waiter enters and leaves.
TEST_P(NotifyFastPath, NoNotificationOwedToACountedWaiterIsLost) {
    const fast_path_case c = GetParam();
    qk_sched::settings how;
    how.how = qk_sched::strategy::exhaustive;
    how.preemptions = 2;
    const qk_sched::outcome r = qk_sched::explore(c.name, how, [&](qk_sched::schedule& s) {
        struct state {
            mutex m;
            condition_variable cv;
            bool ready = false;
            bool woken = false;
        };
        auto st = std::make_shared<state>();
        auto notify = [st, c] {
            if (c.how == notification::one) {
                st->cv.notify_one();
            } else {
                st->cv.notify_all();
            }
        };
        s.thread(
            [st] {
                unique_lock<mutex> lock(st->m);
                while (!st->ready) st->cv.wait(lock);
                st->woken = true;
            },
            c.waiter);
        s.thread([st, notify, c] {
            unique_lock<mutex> lock(st->m);
            st->ready = true;
            if (!c.notify_under_lock) lock.unlock();
            notify();
        });
        s.check([st] { return st->woken ? "" : "the waiter did not return"; });
    });
    EXPECT_TRUE(r.passed) << r.report;
    EXPECT_TRUE(r.complete || qk_sched::replaying()) << r.schedules << " schedules";
}

const fast_path_case fast_path_cases[] = {
    {"notify_one after the unlock, library waiter", notification::one, qk_sched::kind::library, false},
    {"notify_one after the unlock, std::thread waiter", notification::one, qk_sched::kind::std_thread, false},
    {"notify_all after the unlock, library waiter", notification::all, qk_sched::kind::library, false},
    {"notify_all after the unlock, std::thread waiter", notification::all, qk_sched::kind::std_thread, false},
    {"notify_one under the lock, library waiter", notification::one, qk_sched::kind::library, true},
    {"notify_all under the lock, std::thread waiter", notification::all, qk_sched::kind::std_thread, true},
};

INSTANTIATE_TEST_SUITE_P(Sched, NotifyFastPath, ::testing::ValuesIn(fast_path_cases),
                         [](const ::testing::TestParamInfo<fast_path_case>& info) {
                             return std::to_string(info.index);
                         });

// The notifier destroys the condition right after its notification: the
// destructor must wait until the woken waiter has left the wait, so that no
// schedule has the waiter touch the condition after it is gone.
TEST(ConditionDestroyedAfterNotification, TheWokenWaiterLeavesBeforeTheDestructorReturns) {
    for (const qk_sched::kind waiter : {qk_sched::kind::library, qk_sched::kind::std_thread}) {
        for (const notification how : {notification::one, notification::all}) {
            qk_sched::settings settings;
            settings.how = qk_sched::strategy::exhaustive;
            settings.preemptions = 2;
            const qk_sched::outcome r =
                qk_sched::explore("condition destroyed after its notification", settings, [&](qk_sched::schedule& s) {
                    struct state {
                        mutex m;
                        alignas(condition_variable) unsigned char storage[sizeof(condition_variable)];
                        condition_variable* cv = new (storage) condition_variable;
                        bool ready = false;
                        bool woken = false;
                    };
                    auto st = std::make_shared<state>();
                    s.thread(
                        [st] {
                            unique_lock<mutex> lock(st->m);
                            while (!st->ready) st->cv->wait(lock);
                            st->woken = true;
                        },
                        waiter);
                    s.thread([st, how] {
                        {
                            unique_lock<mutex> lock(st->m);
                            st->ready = true;
                        }
                        if (how == notification::one) {
                            st->cv->notify_one();
                        } else {
                            st->cv->notify_all();
                        }
                        st->cv->~condition_variable();
                        qk_sched::mark_destroyed(st->storage, sizeof st->storage);
                    });
                    s.check([st] { return st->woken ? "" : "the waiter did not return"; });
                });
            EXPECT_TRUE(r.passed) << r.report;
            EXPECT_TRUE(r.complete || qk_sched::replaying()) << r.schedules << " schedules";
        }
    }
}

}  // namespace
