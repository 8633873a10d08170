// The interruptible condition waits: interruption of a blocked waiter, the
// entry check, waits with interruption off, the wake-up of the other
// waiters, freedom from lost wake-ups, the checks on the caller's lock and
// the errors of the native waits.
#include "test_time.hpp"
#include "wait_test_support.hpp"

#include <qen_kelvo/thread.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

using namespace qk_unit;
using qen_kelvo::condition_error;
using qen_kelvo::condition_variable;
using qen_kelvo::cv_status;
using qen_kelvo::lock_error;
using qen_kelvo::mutex;
using qen_kelvo::thread_interrupted;
using qen_kelvo::unique_lock;
using qk_time::deadline_after;
using qk_test::function;

using steady_hours = std::chrono::time_point<std::chrono::steady_clock, std::chrono::hours>;

constexpr const char* wait_failed = "qen_kelvo::condition_variable::wait failed in pthread_cond_wait";
constexpr const char* timed_wait_failed =
    "qen_kelvo::condition_variable::do_wait_until failed in pthread_cond_timedwait";

bool counts_cond_waits() {
    return qk_test::active(function::pthread_cond_wait) && qk_test::active(function::pthread_cond_timedwait);
}

std::size_t native_waits(condition_variable& cv) {
    return qk_test::calls(function::pthread_cond_wait, native_cond_of(cv)) +
           qk_test::calls(function::pthread_cond_timedwait, native_cond_of(cv));
}

// ---- Interruption of a blocked waiter ---------------------------------------

// A wait that blocks until it is interrupted or `stop` (guarded by the
// caller's mutex) is set: each form loops over its own wake-ups, so a
// wake-up that is not an interruption only waits again. `stop` frees a
// waiter that the interruption failed to reach.
struct blocking_wait {
    const char* name;
    void (*block)(condition_variable&, unique_lock<mutex>&, const bool& stop);
};

const blocking_wait blocking_waits[] = {
    {"wait", [](condition_variable& cv, unique_lock<mutex>& l, const bool& stop) {
         while (!stop) cv.wait(l);
     }},
    {"wait_predicate",
     [](condition_variable& cv, unique_lock<mutex>& l, const bool& stop) { cv.wait(l, [&] { return stop; }); }},
    {"do_wait_until",
     [](condition_variable& cv, unique_lock<mutex>& l, const bool& stop) {
         while (!stop) (void)cv.do_wait_until(l, deadline_after(std::chrono::hours(1)));
     }},
    {"wait_for",
     [](condition_variable& cv, unique_lock<mutex>& l, const bool& stop) {
         while (!stop) (void)cv.wait_for(l, std::chrono::hours(1));
     }},
    {"wait_for_predicate",
     [](condition_variable& cv, unique_lock<mutex>& l, const bool& stop) {
         (void)cv.wait_for(l, std::chrono::hours(1), [&] { return stop; });
     }},
    {"wait_for_max_predicate",
     [](condition_variable& cv, unique_lock<mutex>& l, const bool& stop) {
         (void)cv.wait_for(l, std::chrono::hours::max(), [&] { return stop; });
     }},
    {"wait_until_steady",
     [](condition_variable& cv, unique_lock<mutex>& l, const bool& stop) {
         const auto end = std::chrono::steady_clock::now() + std::chrono::hours(1);
         while (!stop) (void)cv.wait_until(l, end);
     }},
    {"wait_until_system",
     [](condition_variable& cv, unique_lock<mutex>& l, const bool& stop) {
         const auto end = std::chrono::system_clock::now() + std::chrono::hours(1);
         while (!stop) (void)cv.wait_until(l, end);
     }},
    {"wait_until_system_predicate",
     [](condition_variable& cv, unique_lock<mutex>& l, const bool& stop) {
         (void)cv.wait_until(l, std::chrono::system_clock::now() + std::chrono::hours(1), [&] { return stop; });
     }},
    {"wait_until_foreign_clock",
     [](condition_variable& cv, unique_lock<mutex>& l, const bool& stop) {
         const auto end = foreign_clock::now() + std::chrono::hours(1);
         while (!stop) (void)cv.wait_until(l, end);
     }},
    {"wait_until_foreign_clock_predicate",
     [](condition_variable& cv, unique_lock<mutex>& l, const bool& stop) {
         (void)cv.wait_until(l, foreign_clock::now() + std::chrono::hours(1), [&] { return stop; });
     }},
    // The distance to this deadline does not fit in nanoseconds: it must
    // saturate ("for ever") rather than wrap.
    {"wait_until_steady_hours_max",
     [](condition_variable& cv, unique_lock<mutex>& l, const bool& stop) {
         while (!stop) (void)cv.wait_until(l, steady_hours::max());
     }},
};

class InterruptBlockedWait : public ::testing::TestWithParam<blocking_wait> {};

// Every form is an interruption point: once the waiter has given up the
// caller's mutex inside the wait, its condition is published, and the
// request ends the wait with thread_interrupted at once (within wake_limit,
// not at the deadline).
TEST_P(InterruptBlockedWait, EndsWithThreadInterruptedAndTheLockHeldAgain) {
    mutex m;
    condition_variable cv;
    bool waiting = false, stop = false;  // guarded by m
    std::atomic<bool> interrupted{false}, returned{false};
    qk_test::reset();
    const bool counting = counts_mutex_calls();

    gated_thread t([&] {
        unique_lock<mutex> l(m);
        waiting = true;
        try {
            GetParam().block(cv, l, stop);
            returned = true;
        } catch (const thread_interrupted&) {
            interrupted = true;
        }
        EXPECT_TRUE(l.owns_lock());
        EXPECT_EQ(l.mutex(), &m);
        if (counting) {
            EXPECT_EQ(lock_balance(native_of(m)), 1) << "the caller's mutex is not held again";
        }
        EXPECT_TRUE(wait_pointers_null(own_record()));
        EXPECT_FALSE(qen_kelvo::this_thread::interruption_requested()) << "the request was not cleared";
        if (counting) {
            EXPECT_EQ(lock_balance(inner_mutex_of(cv)), 0) << "the inner mutex is still held";
        }
    });
    t.release();
    // Once the test holds m after the waiter set `waiting`, the waiter has
    // given m up inside its wait, after publishing its condition.
    ASSERT_TRUE(eventually([&] {
        qen_kelvo::lock_guard<mutex> g(m);
        return waiting;
    }));
    bool is_published = false;
    {
        qen_kelvo::lock_guard<mutex> g(m);
        under_state_lock(t.record(), [&](auto& r) {
            EXPECT_EQ(r.wait_cond, native_cond_of(cv)) << "the wait is not an interruption point";
            EXPECT_EQ(r.wait_mutex, inner_mutex_of(cv));
            is_published = r.wait_cond == native_cond_of(cv);
            return 0;
        });
    }
    t.handle().interrupt();
    // (A wait that published nothing cannot be woken: no need to wait for it.)
    const bool ended = t.ends_within(is_published ? wake_limit : std::chrono::seconds(0));
    EXPECT_TRUE(ended) << "the interrupted waiter was left asleep";
    if (!ended) {
        {
            qen_kelvo::lock_guard<mutex> g(m);
            stop = true;
        }
        while (!t.ends_within(10ms)) cv.notify_all();
    }
    ASSERT_TRUE(t.finish());
    EXPECT_TRUE(interrupted);
    EXPECT_FALSE(returned);
}

INSTANTIATE_TEST_SUITE_P(Forms, InterruptBlockedWait, ::testing::ValuesIn(blocking_waits),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A request that lands while the native wait is ending anyway ------------

// The request is set (as thread::interrupt sets it) while the target's
// condition is published, that is between its set-up and its tear-down, and
// the native timed wait ends by its own result at about the same moment:
// the wait must report the interruption, not the timeout or the error.
struct ending_wait {
    const char* name;
    timespec deadline;  // for do_wait_until
    long scripted;      // for wait: the scripted result of pthread_cond_wait; -1: do_wait_until
};

class InterruptionWins : public ::testing::TestWithParam<ending_wait> {};

TEST_P(InterruptionWins, OverTheNativeResult) {
    const ending_wait c = GetParam();
    const bool untimed = c.scripted >= 0;
    if (untimed && !qk_test::active(function::pthread_cond_wait)) {
        GTEST_SKIP() << "pthread_cond_wait is not interposed in this build";
    }
    mutex m;
    condition_variable cv;
    std::atomic<bool> stop{false}, interrupted{false};
    std::atomic<int> lost{0};
    qk_test::reset();

    gated_thread t([&] {
        unique_lock<mutex> l(m);
        qk_test::options mine;
        mine.on(native_cond_of(cv)).from_this_thread();
        while (!stop) {
            try {
                if (untimed) {
                    qk_test::script(function::pthread_cond_wait, {c.scripted}, mine);
                    cv.wait(l);
                    // A wake-up was reported although the request came first.
                    if (qen_kelvo::this_thread::interruption_requested()) ++lost;
                } else if (!cv.do_wait_until(l, c.deadline) && qen_kelvo::this_thread::interruption_requested()) {
                    ++lost;  // the timeout was reported although the request came first
                }
            } catch (const condition_error&) {
                if (qen_kelvo::this_thread::interruption_requested()) ++lost;
            } catch (const thread_interrupted&) {
                interrupted = true;
                EXPECT_TRUE(l.owns_lock());
                break;
            }
            EXPECT_TRUE(l.owns_lock());
        }
    });
    t.release();
    const bool hit = eventually([&] {
        return under_state_lock(t.record(), [](auto& r) {
            if (r.wait_cond == nullptr) return false;
            r.interrupt_pending = true;
            return true;
        });
    });
    if (!hit) stop = true;
    ASSERT_TRUE(t.finish());
    ASSERT_TRUE(hit) << "never caught the waiter inside a wait";
    EXPECT_TRUE(interrupted);
    EXPECT_EQ(lost, 0);
    qk_test::reset();
}

INSTANTIATE_TEST_SUITE_P(Results, InterruptionWins,
                         ::testing::Values(ending_wait{"timeout", {0, 0}, -1},
                                           ending_wait{"invalid_deadline", {0, 1000000000}, -1},
                                           ending_wait{"wait_woken", {0, 0}, 0},
                                           ending_wait{"wait_error", {0, 0}, EPERM}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A request pending on entry ----------------------------------------------

struct entry_case {
    const char* name;
    bool owned_lock;  // false: the lock has no mutex at all
    void (*call)(condition_variable&, unique_lock<mutex>&);
};

const entry_case entry_cases[] = {
    {"wait", true, [](condition_variable& cv, unique_lock<mutex>& l) { cv.wait(l); }},
    {"do_wait_until_future", true,
     [](condition_variable& cv, unique_lock<mutex>& l) { (void)cv.do_wait_until(l, deadline_after(1h)); }},
    {"do_wait_until_past", true,
     [](condition_variable& cv, unique_lock<mutex>& l) { (void)cv.do_wait_until(l, timespec{0, 0}); }},
    {"wait_for_zero", true, [](condition_variable& cv, unique_lock<mutex>& l) { (void)cv.wait_for(l, 0s); }},
    {"wait_until_steady_past", true,
     [](condition_variable& cv, unique_lock<mutex>& l) {
         (void)cv.wait_until(l, std::chrono::steady_clock::now() - 1s);
     }},
    // The checks on the lock come after the entry check.
    {"wait_unusable_lock", false, [](condition_variable& cv, unique_lock<mutex>& l) { cv.wait(l); }},
    {"do_wait_until_unusable_lock", false,
     [](condition_variable& cv, unique_lock<mutex>& l) { (void)cv.do_wait_until(l, deadline_after(1h)); }},
};

class PendingOnEntry : public ::testing::TestWithParam<entry_case> {};

TEST_P(PendingOnEntry, ThrowsWithoutWaiting) {
    mutex m;
    condition_variable cv;
    std::atomic<bool> interrupted{false};
    gated_thread t([&] {
        unique_lock<mutex> l;
        if (GetParam().owned_lock) l = unique_lock<mutex>(m);
        try {
            GetParam().call(cv, l);
        } catch (const thread_interrupted&) {
            interrupted = true;
        }
        EXPECT_EQ(l.owns_lock(), GetParam().owned_lock);
        EXPECT_FALSE(qen_kelvo::this_thread::interruption_requested());
        EXPECT_TRUE(wait_pointers_null(own_record()));
    });
    t.handle().interrupt();
    qk_test::reset();
    t.release();
    ASSERT_TRUE(t.finish());
    EXPECT_TRUE(interrupted);
    if (counts_cond_waits()) {
        EXPECT_EQ(native_waits(cv), 0u);
    }
    if (counts_mutex_calls()) {
        EXPECT_EQ(qk_test::calls(function::pthread_mutex_lock, inner_mutex_of(cv)), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, PendingOnEntry, ::testing::ValuesIn(entry_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Interruption disabled -----------------------------------------------------

// With interruption off the wait publishes nothing, so thread::interrupt only
// sets the flag: the wait goes on until it is notified and the request is
// still pending afterwards, to be delivered once interruption is on again.
struct quiet_wait {
    const char* name;
    void (*wait_once)(condition_variable&, unique_lock<mutex>&);
};

class InterruptionDisabled : public ::testing::TestWithParam<quiet_wait> {};

TEST_P(InterruptionDisabled, WaitIsNotWokenAndTheRequestStaysPending) {
    mutex m;
    condition_variable cv;
    bool waiting = false, notified = false;  // guarded by m
    std::atomic<int> early_wakeups{0};
    std::atomic<bool> pending_after{false}, delivered_later{false};

    gated_thread t([&] {
        {
            qen_kelvo::this_thread::disable_interruption off;
            unique_lock<mutex> l(m);
            waiting = true;
            while (!notified) {
                GetParam().wait_once(cv, l);
                if (!notified) ++early_wakeups;
            }
            pending_after = qen_kelvo::this_thread::interruption_requested();
        }
        try {
            qen_kelvo::this_thread::interruption_point();
        } catch (const thread_interrupted&) {
            delivered_later = true;
        }
    });
    t.release();
    // Once the test holds m after the waiter set `waiting`, the waiter has
    // given m up inside its wait.
    ASSERT_TRUE(eventually([&] {
        qen_kelvo::lock_guard<mutex> g(m);
        return waiting;
    }));
    {
        qen_kelvo::lock_guard<mutex> g(m);
        EXPECT_TRUE(wait_pointers_null(t.record())) << "a wait with interruption off published its condition";
        t.handle().interrupt();
    }
    pause_for(50ms);
    {
        qen_kelvo::lock_guard<mutex> g(m);
        notified = true;
    }
    cv.notify_all();
    ASSERT_TRUE(t.finish());
    EXPECT_EQ(early_wakeups, 0) << "interrupt() woke a wait with interruption off";
    EXPECT_TRUE(pending_after);
    EXPECT_TRUE(delivered_later);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, InterruptionDisabled,
    ::testing::Values(quiet_wait{"wait", [](condition_variable& cv, unique_lock<mutex>& l) { cv.wait(l); }},
                      quiet_wait{"do_wait_until",
                                 [](condition_variable& cv, unique_lock<mutex>& l) {
                                     (void)cv.do_wait_until(l, deadline_after(1h));
                                 }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The other waiters of the condition ----------------------------------------

// The broadcast of thread::interrupt reaches every waiter of the condition:
// for the others it is a spurious wake-up, so wait() returns and
// do_wait_until() returns true; nobody notifies the condition here.
TEST(InterruptBroadcast, OtherWaitersSeeASpuriousWakeUp) {
    condition_variable cv;
    mutex m_target, m_wait, m_timed, m_plain;
    std::atomic<bool> target_interrupted{false}, wait_returned{false}, timed_result{false};
    std::atomic<bool> plain_waiting{false}, plain_returned{false};

    gated_thread target([&] {
        unique_lock<mutex> l(m_target);
        try {
            for (;;) cv.wait(l);
        } catch (const thread_interrupted&) {
            target_interrupted = true;
        }
    });
    gated_thread waiter([&] {
        unique_lock<mutex> l(m_wait);
        cv.wait(l);
        wait_returned = l.owns_lock();
    });
    gated_thread timed([&] {
        unique_lock<mutex> l(m_timed);
        timed_result = cv.do_wait_until(l, deadline_after(1h)) && l.owns_lock();
    });
    // A waiter without a record publishes nothing; it is in its wait once the
    // test can take its mutex after it set the flag.
    event plain_done;
    std::thread plain([&] {
        unique_lock<mutex> l(m_plain);
        plain_waiting = true;
        cv.wait(l);
        plain_returned = l.owns_lock();
        plain_done.set();
    });
    target.release();
    waiter.release();
    timed.release();
    ASSERT_TRUE(eventually([&] {
        return published(target.record()) && published(waiter.record()) && published(timed.record());
    }));
    ASSERT_TRUE(eventually([&] {
        qen_kelvo::lock_guard<mutex> g(m_plain);
        return plain_waiting.load();
    }));

    target.handle().interrupt();

    const bool all_woken = eventually(
        [&] { return target.done() && waiter.done() && timed.done() && plain_done.is_set(); });
    if (!all_woken) cv.notify_all();  // free whoever the broadcast missed before failing
    if (!plain_done.wait()) {
        plain.detach();
        FAIL() << "a waiter without a record was not woken";
    }
    plain.join();
    EXPECT_TRUE(target.finish() && waiter.finish() && timed.finish());
    EXPECT_TRUE(all_woken);
    EXPECT_TRUE(target_interrupted);
    EXPECT_TRUE(wait_returned);
    EXPECT_TRUE(timed_result);
    EXPECT_TRUE(plain_returned);
}

// ---- Lost wake-ups -------------------------------------------------------------

// Each round the waiter waits once; the notifier takes the caller's mutex
// only after the waiter gave it up inside the wait, then notifies (holding
// the mutex or after releasing it). The notification must reach the waiter
// every time, not only most times: a waiter left asleep in any round of the
// thousand stops making progress, which the test sees within wake_limit
// (and then frees the waiter).
struct lost_wakeup_case {
    const char* name;
    bool timed;
    bool notify_under_lock;
    bool waiter_has_record;
};

class LostWakeUp : public ::testing::TestWithParam<lost_wakeup_case> {};

TEST_P(LostWakeUp, NotifierAfterTheReleaseAlwaysWakesTheWaiter) {
    const lost_wakeup_case c = GetParam();
    constexpr int rounds = 1000;
    mutex m;
    condition_variable cv, round_started;
    int waiting_round = 0, notified_round = 0;  // guarded by m
    std::atomic<bool> finished{false};
    std::atomic<int> lost_at{0}, completed{0};

    auto waiter = [&] {
        for (int i = 1; i <= rounds && !finished; ++i) {
            unique_lock<mutex> l(m);
            waiting_round = i;
            round_started.notify_all();
            if (c.timed) {
                if (!cv.do_wait_until(l, deadline_after(patience))) {
                    lost_at = i;
                    break;
                }
            } else {
                cv.wait(l);
            }
            completed = i;
        }
        {
            qen_kelvo::lock_guard<mutex> g(m);
            finished = true;
        }
        round_started.notify_all();
    };
    auto notifier = [&] {
        for (;;) {
            unique_lock<mutex> l(m);
            while (!finished && waiting_round <= notified_round) round_started.wait(l);
            if (finished) return;
            notified_round = waiting_round;
            if (c.notify_under_lock) {
                cv.notify_all();
            } else {
                l.unlock();
                cv.notify_all();
            }
        }
    };

    event waiter_done;
    auto waiter_body = [&] {
        waiter();
        waiter_done.set();
    };
    std::thread plain_waiter;
    qen_kelvo::thread library_waiter;
    if (c.waiter_has_record) {
        library_waiter = qen_kelvo::thread(waiter_body);
    } else {
        plain_waiter = std::thread(waiter_body);
    }
    qen_kelvo::thread notifying(notifier);

    // The rounds follow each other at once: a waiter that makes no progress
    // for wake_limit was left asleep by a lost wake-up.
    bool done = false;
    int last_seen = -1;
    auto last_progress = std::chrono::steady_clock::now();
    while (!(done = waiter_done.wait(10ms))) {
        if (completed != last_seen) {
            last_seen = completed;
            last_progress = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - last_progress >= wake_limit) {
            break;
        }
    }
    if (!done) {
        // A lost wake-up left the waiter blocked: free it.
        {
            qen_kelvo::lock_guard<mutex> g(m);
            finished = true;
        }
        while (!waiter_done.wait(10ms)) cv.notify_all();
    }
    if (plain_waiter.joinable()) plain_waiter.join();
    if (library_waiter.joinable()) library_waiter.join();
    round_started.notify_all();
    notifying.join();
    EXPECT_TRUE(done) << "wake-up lost after round " << completed;
    EXPECT_EQ(lost_at, 0) << "wake-up lost in round " << lost_at;
    EXPECT_EQ(completed, rounds);
}

INSTANTIATE_TEST_SUITE_P(Variants, LostWakeUp,
                         ::testing::Values(lost_wakeup_case{"wait_notify_locked", false, true, true},
                                           lost_wakeup_case{"wait_notify_unlocked", false, false, true},
                                           lost_wakeup_case{"timed_notify_locked", true, true, true},
                                           lost_wakeup_case{"timed_notify_unlocked", true, false, true},
                                           lost_wakeup_case{"no_record_wait", false, false, false},
                                           lost_wakeup_case{"no_record_timed", true, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The checks on the caller's lock ---------------------------------------------

enum class waiter_kind { armed, disabled, no_record };

struct lock_check_case {
    const char* name;
    bool timed;
    bool has_mutex;  // false: no mutex; true: a mutex that the lock does not own
    waiter_kind who;
};

class LockChecks : public ::testing::TestWithParam<lock_check_case> {};

TEST_P(LockChecks, RefuseAnUnusableLockWithoutWaiting) {
    const lock_check_case c = GetParam();
    mutex m;
    condition_variable cv;
    qk_test::reset();
    const bool counting_waits = counts_cond_waits();
    const bool counting_locks = counts_mutex_calls();

    auto body = [&] {
        std::optional<qen_kelvo::this_thread::disable_interruption> off;
        if (c.who == waiter_kind::disabled) off.emplace();
        unique_lock<mutex> l;
        if (c.has_mutex) l = unique_lock<mutex>(m, qen_kelvo::defer_lock);
        bool thrown = false;
        try {
            if (c.timed) {
                (void)cv.do_wait_until(l, deadline_after(1h));
            } else {
                cv.wait(l);
            }
        } catch (const lock_error& e) {
            thrown = true;
            EXPECT_EQ(e.code().value(), EPERM);
            EXPECT_EQ(&e.code().category(), &qen_kelvo::system::system_category());
            EXPECT_EQ(std::string(e.what()),
                      what_text(c.has_mutex ? "kelvo unique_lock doesn't own the mutex"
                                            : "kelvo unique_lock has no mutex",
                                EPERM));
        }
        EXPECT_TRUE(thrown);
        EXPECT_EQ(l.mutex(), c.has_mutex ? &m : nullptr);
        EXPECT_FALSE(l.owns_lock());
        if (c.who != waiter_kind::no_record) {
            EXPECT_TRUE(wait_pointers_null(own_record()));
        }
        if (counting_locks) {
            EXPECT_EQ(lock_balance(inner_mutex_of(cv)), 0);
        }
        // The inner mutex is free: notify_all() takes it (a leftover hold by
        // this thread would hang here, which the bounded run reports).
        cv.notify_all();
        if (c.has_mutex) {
            l.lock();  // m was left alone and is free
            l.unlock();
        }
    };
    if (c.who == waiter_kind::no_record) {
        ASSERT_TRUE(run_on_std_thread(body));
    } else {
        ASSERT_TRUE(run_on_library_thread(body));
    }
    if (counting_waits) {
        EXPECT_EQ(native_waits(cv), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LockChecks,
    ::testing::Values(lock_check_case{"wait_no_mutex", false, false, waiter_kind::armed},
                      lock_check_case{"wait_not_owned", false, true, waiter_kind::armed},
                      lock_check_case{"timed_no_mutex", true, false, waiter_kind::armed},
                      lock_check_case{"timed_not_owned", true, true, waiter_kind::armed},
                      lock_check_case{"wait_not_owned_disabled", false, true, waiter_kind::disabled},
                      lock_check_case{"timed_no_mutex_disabled", true, false, waiter_kind::disabled},
                      lock_check_case{"wait_no_mutex_no_record", false, false, waiter_kind::no_record},
                      lock_check_case{"timed_not_owned_no_record", true, true, waiter_kind::no_record}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Errors of the native waits ---------------------------------------------------

// A deadline whose nanoseconds are out of range is refused by the native
// timed wait itself (EINVAL): the error leaves do_wait_until with the
// caller's lock held again.
struct bad_deadline_case {
    const char* name;
    timespec deadline;
    bool has_record;
};

class InvalidDeadline : public ::testing::TestWithParam<bad_deadline_case> {};

TEST_P(InvalidDeadline, IsAConditionErrorWithTheLockHeld) {
    const bad_deadline_case c = GetParam();
    mutex m;
    condition_variable cv;
    qk_test::reset();
    const bool counting = counts_mutex_calls();
    auto body = [&] {
        unique_lock<mutex> l(m);
        bool thrown = false;
        try {
            (void)cv.do_wait_until(l, c.deadline);
        } catch (const condition_error& e) {
            thrown = true;
            EXPECT_EQ(e.code().value(), EINVAL);
            EXPECT_EQ(&e.code().category(), &qen_kelvo::system::system_category());
            EXPECT_EQ(std::string(e.what()), what_text(timed_wait_failed, EINVAL));
        }
        EXPECT_TRUE(thrown);
        EXPECT_TRUE(l.owns_lock());
        if (counting) {
            EXPECT_EQ(lock_balance(native_of(m)), 1);
        }
        if (c.has_record) {
            EXPECT_TRUE(wait_pointers_null(own_record()));
        }
    };
    if (c.has_record) {
        ASSERT_TRUE(run_on_library_thread(body));
    } else {
        ASSERT_TRUE(run_on_std_thread(body));
    }
}

INSTANTIATE_TEST_SUITE_P(Deadlines, InvalidDeadline,
                         ::testing::Values(bad_deadline_case{"nanoseconds_one_second", {1, 1000000000}, true},
                                           bad_deadline_case{"nanoseconds_negative", {1, -1}, true},
                                           bad_deadline_case{"nanoseconds_one_second_no_record",
                                                             {1, 1000000000},
                                                             false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Scripted results of the native waits: wait() retries EINTR and reports any
// other error after relocking; do_wait_until() reports EINTR too; 0 is a
// wake-up and ETIMEDOUT a timeout.
struct native_result_case {
    const char* name;
    bool timed;
    std::vector<long> results;
    int expected_error;  // 0: no condition_error
    bool expected_return;  // do_wait_until's result when no error
};

class NativeWaitResults : public ::testing::TestWithParam<native_result_case> {};

TEST_P(NativeWaitResults, AreHandledAsScripted) {
    const native_result_case& c = GetParam();
    const function fn = c.timed ? function::pthread_cond_timedwait : function::pthread_cond_wait;
    if (!qk_test::active(fn)) {
        GTEST_SKIP() << qk_test::name(fn) << " is not interposed in this build";
    }
    mutex m;
    condition_variable cv;
    ASSERT_TRUE(run_on_library_thread([&] {
        qk_test::reset();
        const bool counting = counts_mutex_calls();
        qk_test::options on_cv;
        on_cv.on(native_cond_of(cv));
        switch (c.results.size()) {
        case 1: qk_test::script(fn, {c.results[0]}, on_cv); break;
        case 2: qk_test::script(fn, {c.results[0], c.results[1]}, on_cv); break;
        case 3: qk_test::script(fn, {c.results[0], c.results[1], c.results[2]}, on_cv); break;
        default: FAIL() << "unsupported script length";
        }
        unique_lock<mutex> l(m);
        int error = 0;
        bool result = false;
        try {
            if (c.timed) {
                result = cv.do_wait_until(l, deadline_after(1h));
            } else {
                cv.wait(l);
            }
        } catch (const condition_error& e) {
            error = e.code().value();
            EXPECT_EQ(std::string(e.what()), what_text(c.timed ? timed_wait_failed : wait_failed, error));
        }
        EXPECT_EQ(error, c.expected_error);
        if (c.timed && error == 0) {
            EXPECT_EQ(result, c.expected_return);
        }
        EXPECT_TRUE(l.owns_lock());
        if (counting) {
            EXPECT_EQ(lock_balance(native_of(m)), 1);
            EXPECT_EQ(lock_balance(inner_mutex_of(cv)), 0);
        }
        EXPECT_TRUE(wait_pointers_null(own_record()));
        EXPECT_EQ(qk_test::calls(fn, native_cond_of(cv)), c.results.size());
        EXPECT_EQ(qk_test::unused(fn), 0u);
    }));
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, NativeWaitResults,
    ::testing::Values(native_result_case{"wait_retries_eintr", false, {EINTR, EINTR, 0}, 0, false},
                      native_result_case{"wait_reports_einval", false, {EINVAL}, EINVAL, false},
                      native_result_case{"wait_eintr_then_eperm", false, {EINTR, EPERM}, EPERM, false},
                      native_result_case{"timed_reports_eintr", true, {EINTR}, EINTR, false},
                      native_result_case{"timed_reports_eperm", true, {EPERM}, EPERM, false},
                      native_result_case{"timed_woken", true, {0}, 0, true},
                      native_result_case{"timed_timeout", true, {ETIMEDOUT}, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Plain timed waits -------------------------------------------------------------

TEST(TimedWait, PastDeadlineTimesOutAndNotificationWakesBeforeTheDeadline) {
    mutex m;
    condition_variable cv;
    ASSERT_TRUE(run_on_library_thread([&] {
        unique_lock<mutex> l(m);
        EXPECT_FALSE(cv.do_wait_until(l, timespec{0, 0}));
        EXPECT_TRUE(l.owns_lock());
        EXPECT_EQ(cv.wait_until(l, std::chrono::system_clock::now() - 1s), cv_status::timeout);
        EXPECT_EQ(cv.wait_for(l, -1s), cv_status::timeout);
        EXPECT_FALSE(cv.wait_for(l, 0s, [] { return false; }));
        EXPECT_TRUE(cv.wait_for(l, 0s, [] { return true; }));
        EXPECT_TRUE(l.owns_lock());
    }));

    bool ready = false;  // guarded by m
    std::atomic<bool> woken{false};
    gated_thread t([&] {
        unique_lock<mutex> l(m);
        woken = cv.wait_for(l, patience, [&] { return ready; });
    });
    t.release();
    ASSERT_TRUE(eventually([&] { return published(t.record()); }));
    {
        qen_kelvo::lock_guard<mutex> g(m);
        ready = true;
    }
    cv.notify_all();
    ASSERT_TRUE(t.finish());
    EXPECT_TRUE(woken);
}

}  // namespace

namespace {

// Deadlines at the far past end of the ranges time out at once; the distance
// from now to some of them does not fit in nanoseconds and must saturate
// rather than wrap into the far future.
struct far_past_case {
    const char* name;
    cv_status (*wait)(condition_variable&, unique_lock<mutex>&);
};

class FarPastDeadline : public ::testing::TestWithParam<far_past_case> {};

TEST_P(FarPastDeadline, TimesOutAtOnce) {
    // Shared with the waiter, which keeps them alive if it never ends.
    auto m = std::make_shared<mutex>();
    auto cv = std::make_shared<condition_variable>();
    auto status = std::make_shared<std::atomic<cv_status>>(cv_status::no_timeout);
    const far_past_case c = GetParam();
    ASSERT_TRUE(run_on_library_thread(
        [m, cv, status, c] {
            unique_lock<mutex> l(*m);
            *status = c.wait(*cv, l);
            EXPECT_TRUE(l.owns_lock());
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(status->load(), cv_status::timeout);
}

INSTANTIATE_TEST_SUITE_P(
    Deadlines, FarPastDeadline,
    ::testing::Values(
        far_past_case{"system_min",
                      [](condition_variable& cv, unique_lock<mutex>& l) {
                          return cv.wait_until(l, std::chrono::system_clock::time_point::min());
                      }},
        far_past_case{"wait_for_nanoseconds_min",
                      [](condition_variable& cv, unique_lock<mutex>& l) {
                          return cv.wait_for(l, std::chrono::nanoseconds::min());
                      }},
        far_past_case{"wait_for_hours_min",
                      [](condition_variable& cv, unique_lock<mutex>& l) {
                          return cv.wait_for(l, std::chrono::hours::min());
                      }},
        far_past_case{"steady_min",
                      [](condition_variable& cv, unique_lock<mutex>& l) {
                          return cv.wait_until(l, std::chrono::steady_clock::time_point::min());
                      }},
        far_past_case{"steady_hours_min",
                      [](condition_variable& cv, unique_lock<mutex>& l) {
                          return cv.wait_until(l, steady_hours::min());
                      }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
