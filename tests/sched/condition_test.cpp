// The conditions' protocols under the deterministic scheduler, for
// condition_variable and condition_variable_any: the notifications' return
// without a native call when no wait is counted, against a waiter that
// counts itself; and the condition destroyed by its notifier right after the
// notification, while the woken waiter still leaves the wait.
#include "explore.hpp"

#include <qen_kelvo/condition_variable.hpp>
#include <qen_kelvo/condition_variable_any.hpp>
#include <qen_kelvo/mutex.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <string>

namespace {

using qk_sched::exhaustive;

using qen_kelvo::mutex;
using qen_kelvo::unique_lock;

enum class notification { one, all };
enum class condition { plain, any };

struct condition_case {
    condition cond;
    notification how;
    qk_sched::kind waiter;
    bool notify_under_lock;
};

std::string case_name(const condition_case& c) {
    std::string n = c.cond == condition::plain ? "condition_variable" : "condition_variable_any";
    n += c.how == notification::one ? ", notify_one" : ", notify_all";
    n += c.notify_under_lock ? " under the lock" : " after the unlock";
    n += c.waiter == qk_sched::kind::library ? ", library waiter" : ", std::thread waiter";
    return n;
}

template <class Cond>
void notify(Cond& cv, notification how) {
    if (how == notification::one) {
        cv.notify_one();
    } else {
        cv.notify_all();
    }
}

// A waiter and a notifier that sets the flag under the mutex and notifies
// after (or before) releasing it: no schedule may leave the waiter blocked
// (a lost notification is a deadlock, reported with its schedule).
template <class Cond>
qk_sched::outcome notification_not_lost(const condition_case& c) {
    const std::string name = case_name(c);
    return qk_sched::explore(name.c_str(), exhaustive(2), [&](qk_sched::schedule& s) {
        struct state {
            mutex m;
            Cond cv;
            bool ready = false;
            bool woken = false;
        };
        auto st = std::make_shared<state>();
        s.thread(
            [st] {
                unique_lock<mutex> lock(st->m);
                while (!st->ready) st->cv.wait(lock);
                st->woken = true;
            },
            c.waiter);
        s.thread([st, c] {
            unique_lock<mutex> lock(st->m);
            st->ready = true;
            if (!c.notify_under_lock) lock.unlock();
            notify(st->cv, c.how);
        });
        s.check([st] { return st->woken ? "" : "the waiter did not return"; });
    });
}

// The notifier destroys the condition right after its notification: the
// destructor must wait until the woken waiter has left the wait, so that no
// schedule has the waiter touch the condition after it is gone (a use of
// its storage after the destructor returned fails the schedule), nor the
// destructor wait for ever.
template <class Cond>
qk_sched::outcome destroyed_after_notification(const condition_case& c) {
    const std::string name = case_name(c) + ", destroyed right after";
    return qk_sched::explore(name.c_str(), exhaustive(2), [&](qk_sched::schedule& s) {
        struct state {
            mutex m;
            alignas(Cond) unsigned char storage[sizeof(Cond)];
            Cond* cv = new (storage) Cond;
            bool ready = false;
            bool woken = false;
            bool destroyed = false;
            state() = default;
            state(const state&) = delete;
            state& operator=(const state&) = delete;
            ~state() {
                if (!destroyed) cv->~Cond();  // a schedule that never ran
            }
        };
        auto st = std::make_shared<state>();
        s.thread(
            [st] {
                unique_lock<mutex> lock(st->m);
                while (!st->ready) st->cv->wait(lock);
                st->woken = true;
            },
            c.waiter);
        s.thread([st, c] {
            {
                unique_lock<mutex> lock(st->m);
                st->ready = true;
            }
            notify(*st->cv, c.how);
            st->cv->~Cond();
            st->destroyed = true;
            qk_sched::mark_destroyed(st->storage, sizeof st->storage);
        });
        s.check([st] { return st->woken ? "" : "the waiter did not return"; });
    });
}

// Two threads hand a turn back and forth through one condition a hundred
// times, each notification made after the unlock: every one of them finds
// the other thread waiting or about to see the turn, so none may be lost,
// however many the thread has made before.
template <class Cond>
qk_sched::outcome turns_not_lost(notification how) {
    qk_sched::settings s;
    s.how = qk_sched::strategy::pct;
    s.schedules = 50;
    return qk_sched::explore("a hundred turns through one condition", s, [how](qk_sched::schedule& sc) {
        struct state {
            mutex m;
            Cond cv;
            int turn = 0;
        };
        constexpr int rounds = 100;
        auto st = std::make_shared<state>();
        for (int self = 0; self < 2; ++self) {
            sc.thread(
                [st, self, how] {
                    for (int round = 0; round < rounds; ++round) {
                        unique_lock<mutex> lock(st->m);
                        while (st->turn % 2 != self) st->cv.wait(lock);
                        ++st->turn;
                        lock.unlock();
                        notify(st->cv, how);
                    }
                },
                self == 0 ? qk_sched::kind::library : qk_sched::kind::std_thread);
        }
        sc.check([st] { return st->turn == 2 * rounds ? "" : "the turns stopped"; });
    });
}

TEST(ConditionTurns, NoNotificationOfALongRunIsLost) {
    for (const notification how : {notification::one, notification::all}) {
        const qk_sched::outcome plain = turns_not_lost<qen_kelvo::condition_variable>(how);
        EXPECT_TRUE(plain.passed) << plain.report;
        const qk_sched::outcome any = turns_not_lost<qen_kelvo::condition_variable_any>(how);
        EXPECT_TRUE(any.passed) << any.report;
    }
}

class Conditions : public ::testing::TestWithParam<condition_case> {};

TEST_P(Conditions, NoNotificationOwedToACountedWaiterIsLost) {
    const condition_case c = GetParam();
    const qk_sched::outcome r = c.cond == condition::plain ? notification_not_lost<qen_kelvo::condition_variable>(c)
                                                           : notification_not_lost<qen_kelvo::condition_variable_any>(c);
    EXPECT_TRUE(r.passed) << r.report;
    EXPECT_TRUE(r.complete || qk_sched::replaying()) << r.schedules << " schedules";
}

class ConditionsDestroyed : public ::testing::TestWithParam<condition_case> {};

TEST_P(ConditionsDestroyed, TheWokenWaiterLeavesBeforeTheDestructorReturns) {
    const condition_case c = GetParam();
    const qk_sched::outcome r = c.cond == condition::plain
                                    ? destroyed_after_notification<qen_kelvo::condition_variable>(c)
                                    : destroyed_after_notification<qen_kelvo::condition_variable_any>(c);
    EXPECT_TRUE(r.passed) << r.report;
    EXPECT_TRUE(r.complete || qk_sched::replaying()) << r.schedules << " schedules";
}

// Every condition, notification and kind of waiter; the notifier that
// destroys the condition notifies after its unlock only.
std::vector<condition_case> cases(bool with_notify_under_lock) {
    std::vector<condition_case> out;
    for (condition cond : {condition::plain, condition::any}) {
        for (notification how : {notification::one, notification::all}) {
            for (qk_sched::kind k : {qk_sched::kind::library, qk_sched::kind::std_thread}) {
                out.push_back(condition_case{cond, how, k, false});
                if (with_notify_under_lock) out.push_back(condition_case{cond, how, k, true});
            }
        }
    }
    return out;
}

std::string test_name(const ::testing::TestParamInfo<condition_case>& info) {
    std::string n;
    for (char ch : case_name(info.param)) {
        if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) {
            n += ch;
        } else if (!n.empty() && n.back() != '_') {
            n += '_';
        }
    }
    return n;
}

INSTANTIATE_TEST_SUITE_P(Sched, Conditions, ::testing::ValuesIn(cases(true)), test_name);
INSTANTIATE_TEST_SUITE_P(Sched, ConditionsDestroyed, ::testing::ValuesIn(cases(false)), test_name);

}  // namespace
