// A timed wait on any clock keeps every notification made after the waiter
// gave up its mutex, also when the notifier keeps that mutex for a long
// while before it notifies; and a steady-clock wait waits on CLOCK_MONOTONIC
// (the wall clock never moves it).
#include "wait_test_support.hpp"

#include <qen_kelvo/future.hpp>
#include <qen_kelvo/thread.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using namespace qk_unit;
using qen_kelvo::condition_variable;
using qen_kelvo::cv_status;
using qen_kelvo::mutex;
using qen_kelvo::unique_lock;
using std::chrono::steady_clock;
using qk_test::function;

// Far longer than the notifier's hold of the mutex: a waiter that returns
// only at this deadline has lost the notification.
constexpr std::chrono::seconds wait_limit{6};
// The notifier keeps the mutex this long (longer than any internal slice of
// a wait) before it sets the flag and notifies.
constexpr std::chrono::milliseconds hold{250};

struct timed_form {
    const char* name;
    bool steady;  // waits natively on CLOCK_MONOTONIC
    // Waits once for the flag; returns whether the wait reported success.
    bool (*wait)(condition_variable&, unique_lock<mutex>&, const bool& flag);
};

const timed_form timed_forms[] = {
    {"wait_for", true,
     [](condition_variable& cv, unique_lock<mutex>& l, const bool&) {
         return cv.wait_for(l, wait_limit) == cv_status::no_timeout;
     }},
    {"wait_for_predicate", true,
     [](condition_variable& cv, unique_lock<mutex>& l, const bool& flag) {
         return cv.wait_for(l, wait_limit, [&] { return flag; });
     }},
    {"wait_until_steady", true,
     [](condition_variable& cv, unique_lock<mutex>& l, const bool&) {
         return cv.wait_until(l, steady_clock::now() + wait_limit) == cv_status::no_timeout;
     }},
    {"wait_until_steady_predicate", true,
     [](condition_variable& cv, unique_lock<mutex>& l, const bool& flag) {
         return cv.wait_until(l, steady_clock::now() + wait_limit, [&] { return flag; });
     }},
    {"wait_until_foreign_clock_predicate", true,
     [](condition_variable& cv, unique_lock<mutex>& l, const bool& flag) {
         return cv.wait_until(l, foreign_clock::now() + wait_limit, [&] { return flag; });
     }},
    {"wait_until_system_predicate", false,
     [](condition_variable& cv, unique_lock<mutex>& l, const bool& flag) {
         return cv.wait_until(l, std::chrono::system_clock::now() + wait_limit, [&] { return flag; });
     }},
};

class TimedWaitKeepsNotification : public ::testing::TestWithParam<std::tuple<timed_form, bool>> {};

TEST_P(TimedWaitKeepsNotification, WhenTheNotifierHoldsTheMutexLong) {
    const timed_form form = std::get<0>(GetParam());
    const bool on_library_thread = std::get<1>(GetParam());
    mutex m;
    condition_variable cv;
    bool flag = false, waiting = false;
    bool reported = false;
    steady_clock::duration took{};
    qk_test::reset();
    auto waiter = [&] {
        unique_lock<mutex> l(m);
        waiting = true;
        const auto start = steady_clock::now();
        reported = form.wait(cv, l, flag);
        took = steady_clock::now() - start;
    };
    std::thread notifier([&] {
        ASSERT_TRUE(eventually([&] {
            unique_lock<mutex> l(m);
            return waiting;
        }));
        unique_lock<mutex> l(m);  // the waiter is inside its wait now
        pause_for(hold);
        flag = true;
        cv.notify_all();
    });
    const bool ended = on_library_thread ? run_on_library_thread(waiter) : run_on_std_thread(waiter);
    notifier.join();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(reported) << form.name << " reported a timeout although it was notified";
    EXPECT_LT(took, wait_limit / 2) << form.name << " slept past the notification";
    if (form.steady && qk_test::active(function::pthread_cond_clockwait)) {
        EXPECT_EQ(qk_test::calls(function::pthread_cond_timedwait, native_cond_of(cv)), 0u)
            << "a steady-clock wait waited on the real-time clock";
        EXPECT_GE(qk_test::calls(function::pthread_cond_clockwait, native_cond_of(cv)), 1u);
    }
}

std::string timed_name(const ::testing::TestParamInfo<std::tuple<timed_form, bool>>& i) {
    return std::string(std::get<0>(i.param).name) + (std::get<1>(i.param) ? "_library_thread" : "_std_thread");
}

INSTANTIATE_TEST_SUITE_P(EveryClock, TimedWaitKeepsNotification,
                         ::testing::Combine(::testing::ValuesIn(timed_forms), ::testing::Bool()), timed_name);

// A value whose copy takes longer than any internal slice of a wait: it is
// built while the state's mutex is held, so the waiter cannot take that
// mutex meanwhile.
struct slow_copy {
    int value = 0;
    slow_copy() = default;
    explicit slow_copy(int v) : value(v) {}
    slow_copy(const slow_copy& other) : value(other.value) { pause_for(hold); }
    slow_copy& operator=(const slow_copy&) = default;
};

struct future_form {
    const char* name;
    qen_kelvo::future_status (*wait)(qen_kelvo::future<slow_copy>&);
};

const future_form future_forms[] = {
    {"wait_for", [](qen_kelvo::future<slow_copy>& f) { return f.wait_for(wait_limit); }},
    {"wait_until_steady", [](qen_kelvo::future<slow_copy>& f) { return f.wait_until(steady_clock::now() + wait_limit); }},
    {"wait_until_foreign_clock", [](qen_kelvo::future<slow_copy>& f) { return f.wait_until(foreign_clock::now() + wait_limit); }},
};

class FutureWaitKeepsNotification : public ::testing::TestWithParam<future_form> {};

TEST_P(FutureWaitKeepsNotification, WhenTheValueTakesLongToStore) {
    qen_kelvo::promise<slow_copy> p;
    qen_kelvo::future<slow_copy> f = p.get_future();
    qen_kelvo::future_status status = qen_kelvo::future_status::timeout;
    steady_clock::duration took{};
    event started;
    const auto wait = GetParam().wait;
    gated_thread waiter([&] {
        started.set();
        const auto start = steady_clock::now();
        status = wait(f);
        took = steady_clock::now() - start;
    });
    waiter.release();
    ASSERT_TRUE(started.wait());
    ASSERT_TRUE(eventually([&] { return published(waiter.record()); }));
    const slow_copy v(7);
    p.set_value(v);
    ASSERT_TRUE(waiter.finish());
    EXPECT_EQ(status, qen_kelvo::future_status::ready);
    EXPECT_LT(took, wait_limit / 2) << "the wait slept past the value";
}

INSTANTIATE_TEST_SUITE_P(EveryClock, FutureWaitKeepsNotification, ::testing::ValuesIn(future_forms),
                         [](const ::testing::TestParamInfo<future_form>& i) { return std::string(i.param.name); });

// A wait on a clock other than the system and steady clocks reports a
// wake-up before the deadline as no_timeout and a deadline that has passed
// as a timeout; a native timeout before that clock has reached the deadline
// is neither: the native wait is made again, counted anew, within the same
// wait.
TEST(OtherClock, ReportsTimeoutOnlyOnceTheClockHasReachedTheDeadline) {
    mutex m;
    condition_variable cv;
    unique_lock<mutex> l(m);
    EXPECT_EQ(cv.wait_until(l, foreign_clock::now() - std::chrono::seconds(1)), cv_status::timeout);
    EXPECT_EQ(cv.wait_until(l, foreign_clock::now() + std::chrono::milliseconds(5)), cv_status::timeout);
    if (!qk_test::active(function::pthread_cond_clockwait)) return;
    qk_test::reset();
    // A wake-up (a scripted return of 0) long before the deadline.
    qk_test::script(function::pthread_cond_clockwait, {0}, qk_test::options().on(native_cond_of(cv)).from_this_thread());
    EXPECT_EQ(cv.wait_until(l, foreign_clock::now() + std::chrono::hours(1)), cv_status::no_timeout);
    // Native timeouts while the clock has not reached the deadline (as after
    // a conversion that came out short) are followed by further native
    // waits, until the wake-up.
    qk_test::script(function::pthread_cond_clockwait, {ETIMEDOUT, ETIMEDOUT, 0},
                    qk_test::options().on(native_cond_of(cv)).from_this_thread());
    EXPECT_EQ(cv.wait_until(l, foreign_clock::now() + std::chrono::hours(1)), cv_status::no_timeout);
    EXPECT_EQ(qk_test::calls(function::pthread_cond_clockwait, native_cond_of(cv)), 4u);
    EXPECT_EQ(qk_test::unused(function::pthread_cond_clockwait), 0u);
    EXPECT_TRUE(l.owns_lock());
    qk_test::reset();
}

}  // namespace
