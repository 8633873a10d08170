// Every timed operation waits for a time point of a user's clock until that
// clock itself has reached it. The clock here runs at half the steady
// clock's pace, so each native wait, counted from the steady clock, ends
// when only half the time is up by the user's clock: only a wait that reads
// that clock again and waits on ends late enough. The operations share one
// loop over a deadline's clock; each form below reaches it by its own path.
#include "test_time.hpp"
#include "wait_test_support.hpp"

#include <qen_kelvo/condition_variable.hpp>
#include <qen_kelvo/condition_variable_any.hpp>
#include <qen_kelvo/future.hpp>
#include <qen_kelvo/mutex.hpp>
#include <qen_kelvo/shared_mutex.hpp>
#include <qen_kelvo/this_thread.hpp>
#include <qen_kelvo/thread.hpp>
#include <qen_kelvo/timed_mutex.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using qk_time::half_speed_clock;
using namespace std::chrono_literals;

// One timed operation that is given nothing to end it before `end`; returns
// whether it reported a timeout (sleeps, which report nothing, say true).
struct timed_form {
    const char* name;
    bool (*until)(half_speed_clock::time_point end);
};

const timed_form forms[] = {
    {"condition_wait_until",
     [](half_speed_clock::time_point end) {
         qen_kelvo::mutex m;
         qen_kelvo::condition_variable cv;
         qen_kelvo::unique_lock<qen_kelvo::mutex> l(m);
         return cv.wait_until(l, end) == qen_kelvo::cv_status::timeout;
     }},
    {"condition_wait_until_predicate",
     [](half_speed_clock::time_point end) {
         qen_kelvo::mutex m;
         qen_kelvo::condition_variable cv;
         qen_kelvo::unique_lock<qen_kelvo::mutex> l(m);
         return !cv.wait_until(l, end, [] { return false; });
     }},
    {"condition_any_wait_until",
     [](half_speed_clock::time_point end) {
         qen_kelvo::mutex m;
         qen_kelvo::condition_variable_any cv;
         qen_kelvo::unique_lock<qen_kelvo::mutex> l(m);
         return cv.wait_until(l, end) == qen_kelvo::cv_status::timeout;
     }},
    {"try_join_until",
     [](half_speed_clock::time_point end) {
         std::atomic<bool> stop{false};
         qen_kelvo::thread t([&] {
             while (!stop) qen_kelvo::this_thread::no_interruption_point::sleep_for(1ms);
         });
         const bool joined = t.try_join_until(end);
         stop = true;
         if (!joined) t.join();
         return !joined;
     }},
    {"sleep_until",
     [](half_speed_clock::time_point end) {
         qen_kelvo::this_thread::sleep_until(end);
         return true;
     }},
    {"plain_sleep_until",
     [](half_speed_clock::time_point end) {
         qen_kelvo::this_thread::no_interruption_point::sleep_until(end);
         return true;
     }},
    {"timed_mutex_try_lock_until",
     [](half_speed_clock::time_point end) {
         qen_kelvo::timed_mutex m;
         m.lock();
         bool taken = false;
         std::thread other([&] { taken = m.try_lock_until(end); });
         other.join();
         m.unlock();
         return !taken;
     }},
    {"shared_timed_mutex_try_lock_shared_until",
     [](half_speed_clock::time_point end) {
         qen_kelvo::shared_timed_mutex m;
         m.lock();
         bool taken = false;
         std::thread other([&] { taken = m.try_lock_shared_until(end); });
         other.join();
         m.unlock();
         return !taken;
     }},
    {"future_wait_until",
     [](half_speed_clock::time_point end) {
         qen_kelvo::promise<int> p;
         const qen_kelvo::future<int> f = p.get_future();
         return f.wait_until(end) == qen_kelvo::future_status::timeout;
     }},
};

class OnAUsersClock : public ::testing::TestWithParam<timed_form> {};

// On a library thread and on a std::thread, whose sleeps take different
// ways to the same loop.
TEST_P(OnAUsersClock, TimesOutOnlyOnceThatClockHasReachedTheTimePoint) {
    const timed_form form = GetParam();
    for (const bool library_thread : {true, false}) {
        SCOPED_TRACE(library_thread ? "on a library thread" : "on a std::thread");
        const auto body = [form] {
            const half_speed_clock::time_point end = half_speed_clock::now() + 20ms;
            EXPECT_TRUE(form.until(end));
            EXPECT_GE(half_speed_clock::now(), end) << "the wait ended before its clock reached the time point";
        };
        EXPECT_TRUE(library_thread ? qk_unit::run_on_library_thread(body) : qk_unit::run_on_std_thread(body));
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, OnAUsersClock, ::testing::ValuesIn(forms),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
