// Interruption: requests made while interruption is disabled, the flag's
// once-only delivery, the guards and their nesting, threads without a
// record, finished threads, and the wake-up of a thread blocked in a wait.
#include "thread_test_util.hpp"

#include <qen_kelvo/thread.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

namespace {

using qen_kelvo::condition_variable;
using qen_kelvo::mutex;
using qen_kelvo::thread;
using qen_kelvo::thread_interrupted;
using qen_kelvo::unique_lock;
using qen_kelvo::detail::get_current_thread_data;
using qen_kelvo::detail::thread_data_base;
namespace tt = qen_kelvo::this_thread;

// Whether interruption_point() throws thread_interrupted.
bool point_throws() {
    try {
        tt::interruption_point();
        return false;
    } catch (const thread_interrupted&) {
        return true;
    }
}

// The body waits for `request` to be made by the test thread, then checks.
TEST(Interruption, RequestWhileDisabledStaysPendingUntilTheGuardEnds) {
    qk_test::latch disabled, requested;
    bool pending_inside = false, enabled_inside = true, point_inside = true;
    bool delivered_after = false, pending_after = true, second_point = true;
    thread t([&] {
        {
            tt::disable_interruption guard;
            disabled.count_down();
            if (!requested.wait()) return;
            pending_inside = tt::interruption_requested();
            enabled_inside = tt::interruption_enabled();
            point_inside = point_throws();
        }
        delivered_after = point_throws();
        pending_after = tt::interruption_requested();
        second_point = point_throws();
    });
    ASSERT_TRUE(disabled.wait());
    t.interrupt();
    t.interrupt();  // two requests, one delivery
    EXPECT_TRUE(t.interruption_requested());
    requested.count_down();
    qk_test::join_or_die(t, "the interrupted body");
    EXPECT_TRUE(pending_inside);
    EXPECT_FALSE(enabled_inside);
    EXPECT_FALSE(point_inside);
    EXPECT_TRUE(delivered_after);
    EXPECT_FALSE(pending_after);
    EXPECT_FALSE(second_point) << "two requests were delivered twice";
}

TEST(Interruption, NestedGuardsRestoreInReverseOrder) {
    std::vector<bool> seen;
    thread t([&seen] {
        const auto note = [&seen] { seen.push_back(tt::interruption_enabled()); };
        note();  // true: library-started
        {
            tt::disable_interruption outer;  // saves true
            note();                          // false
            {
                tt::disable_interruption inner;  // saves false
                note();                          // false
                {
                    tt::restore_interruption r(inner);  // saved false: stays off
                    note();                             // false
                }
                note();  // false
            }
            note();  // false
            {
                tt::restore_interruption r(outer);  // saved true: on
                note();                             // true
                {
                    tt::disable_interruption again;  // saves true
                    note();                          // false
                    tt::restore_interruption r2(again);
                    note();  // true
                }
                note();  // true
            }
            note();  // false: the restore's end returns to the enclosing disable
        }
        note();  // true
    });
    qk_test::join_or_die(t, "the guarded body");
    EXPECT_EQ(seen, (std::vector<bool>{true, false, false, false, false, false, true, false, true, true, false,
                                       true}));
}

TEST(Interruption, PendingRequestIsDeliveredInsideARestoreScope) {
    qk_test::latch ready, requested;
    bool in_disable = true, in_restore = false, after_restore = true;
    thread t([&] {
        tt::disable_interruption d;
        ready.count_down();
        if (!requested.wait()) return;
        in_disable = point_throws();
        {
            tt::restore_interruption r(d);
            in_restore = point_throws();
        }
        after_restore = tt::interruption_requested();
    });
    ASSERT_TRUE(ready.wait());
    t.interrupt();
    requested.count_down();
    qk_test::join_or_die(t, "the guarded body");
    EXPECT_FALSE(in_disable);
    EXPECT_TRUE(in_restore);
    EXPECT_FALSE(after_restore);
}

TEST(Interruption, EmptyHandleDoesNothing) {
    thread empty;
    EXPECT_NO_THROW(empty.interrupt());
    EXPECT_FALSE(empty.interruption_requested());
}

// Threads without a record: the test's own thread (when nothing here gave it
// one) and a std::thread. Nothing creates a record, sets a flag or throws.
void expect_interruption_off_without_record() {
    ASSERT_EQ(get_current_thread_data(), nullptr);
    EXPECT_FALSE(tt::interruption_enabled());
    EXPECT_FALSE(tt::interruption_requested());
    EXPECT_FALSE(point_throws());
    {
        tt::disable_interruption d;
        EXPECT_FALSE(tt::interruption_enabled());
        {
            tt::restore_interruption r(d);
            EXPECT_FALSE(tt::interruption_enabled());
            EXPECT_FALSE(point_throws());
        }
    }
    EXPECT_FALSE(tt::interruption_enabled());
    EXPECT_EQ(get_current_thread_data(), nullptr) << "a guard or point made a record";
}

TEST(Interruption, ThreadWithoutRecordNeverSeesAnInterruption) {
    if (get_current_thread_data() == nullptr) expect_interruption_off_without_record();
    std::thread other(expect_interruption_off_without_record);
    other.join();
}

// A thread that the library did not start has interruption disabled for
// good: a request put on its record directly is never delivered, not even
// inside a restore scope.
TEST(Interruption, ExternalRecordNeverDeliversARequest) {
    std::thread other([] {
        thread_data_base* const r = qen_kelvo::detail::get_or_make_current_thread_data();
        {
            qen_kelvo::lock_guard<mutex> lock(r->state_mutex);
            r->interrupt_pending = true;
        }
        EXPECT_TRUE(tt::interruption_requested());
        EXPECT_FALSE(tt::interruption_enabled());
        EXPECT_FALSE(point_throws());
        tt::disable_interruption d;
        tt::restore_interruption restore(d);
        EXPECT_FALSE(tt::interruption_enabled());
        EXPECT_FALSE(point_throws());
        EXPECT_TRUE(tt::interruption_requested());
    });
    other.join();
}

TEST(Interruption, RequestToAFinishedThreadOnlySetsTheFlag) {
    thread t([] {});
    const std::shared_ptr<thread_data_base> r = t.get_thread_info();
    {
        unique_lock<mutex> lock(r->state_mutex);
        ASSERT_TRUE(r->finish_condition.wait_for(lock, qk_test::deadline, [&] { return r->finished; }));
    }
    EXPECT_FALSE(t.interruption_requested());
    t.interrupt();
    EXPECT_TRUE(t.interruption_requested());
    qk_test::join_or_die(t, "the finished thread");
    qen_kelvo::lock_guard<mutex> lock(r->state_mutex);
    EXPECT_TRUE(r->interrupt_pending);
    EXPECT_EQ(r->wait_cond, nullptr);
}

// A real interruptible wait: the request wakes the waiter, whose wait ends
// with thread_interrupted.
TEST(Interruption, RequestWakesAThreadBlockedInAConditionWait) {
    mutex m;
    condition_variable cv;
    std::atomic<bool> interrupted{false};
    thread t([&] {
        unique_lock<mutex> lock(m);
        try {
            // Never notified: only the interruption can end this wait early.
            (void)cv.wait_for(lock, qk_test::deadline, [] { return false; });
        } catch (const thread_interrupted&) {
            interrupted = true;
        }
    });
    const std::shared_ptr<thread_data_base> r = t.get_thread_info();
    const auto until = std::chrono::steady_clock::now() + qk_test::deadline;
    for (;;) {
        {
            qen_kelvo::lock_guard<mutex> lock(r->state_mutex);
            if (r->wait_cond != nullptr) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the body never published its wait";
        std::this_thread::yield();
    }
    const auto asked = std::chrono::steady_clock::now();
    t.interrupt();
    qk_test::join_or_die(t, "the waiting body");
    EXPECT_TRUE(interrupted);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, qk_test::deadline / 2) << "woken only by the timeout";
}

// The broadcast itself: with a native mutex and condition published in the
// target's record, interrupt() wakes whoever waits on that condition.
TEST(Interruption, RequestBroadcastsThePublishedCondition) {
    pthread_mutex_t native_mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t native_cond = PTHREAD_COND_INITIALIZER;
    bool waiting = false;
    int wait_result = -1;
    std::thread waiter([&] {
        timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += qk_test::deadline.count();
        pthread_mutex_lock(&native_mutex);
        waiting = true;
        wait_result = pthread_cond_timedwait(&native_cond, &native_mutex, &until);
        pthread_mutex_unlock(&native_mutex);
    });
    qk_test::latch go;
    thread target([&go] { (void)go.wait(); });
    const std::shared_ptr<thread_data_base> r = target.get_thread_info();
    // Once `waiting` is seen under the mutex, the waiter is inside its wait.
    const auto until = std::chrono::steady_clock::now() + qk_test::deadline;
    for (bool in_wait = false; !in_wait;) {
        pthread_mutex_lock(&native_mutex);
        in_wait = waiting;
        pthread_mutex_unlock(&native_mutex);
        ASSERT_LT(std::chrono::steady_clock::now(), until);
        std::this_thread::yield();
    }
    {
        qen_kelvo::lock_guard<mutex> lock(r->state_mutex);
        r->wait_mutex = &native_mutex;
        r->wait_cond = &native_cond;
    }
    target.interrupt();
    waiter.join();
    EXPECT_EQ(wait_result, 0) << "the waiter was not woken";
    {
        qen_kelvo::lock_guard<mutex> lock(r->state_mutex);
        r->wait_mutex = nullptr;
        r->wait_cond = nullptr;
    }
    go.count_down();
    qk_test::join_or_die(target, "the target");
    pthread_cond_destroy(&native_cond);
    pthread_mutex_destroy(&native_mutex);
}

}  // namespace
