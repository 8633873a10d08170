// Sleeping and yielding: the plain sleeps driven through a scripted clock
// and nanosleep, the interruptible sleeps (one deadline per sleep, delivery
// of requests, interruption disabled), the fall-back of threads without a
// record, and sleeps "for ever" and "not at all" at the ends of the ranges.
#include "test_time.hpp"
#include "wait_test_support.hpp"

#include <qen_kelvo/thread.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace qk_unit;
using qen_kelvo::mutex;
using qen_kelvo::thread_interrupted;
using qen_kelvo::unique_lock;
namespace this_thread = qen_kelvo::this_thread;
using qk_test::function;

using steady_hours = std::chrono::time_point<std::chrono::steady_clock, std::chrono::hours>;
using system_hours = std::chrono::time_point<std::chrono::system_clock, std::chrono::hours>;

// timespec has no equality operator of its own, so both fields are compared as they stand, without
// normalising. {1,-1} and {0,999999999} denote the same duration but count as different, which
// lets the tests see that a request was passed on unchanged.
bool same(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Text for failure messages: requests of 1 s and then 0.6 s show as "[ {1,0} {0,600000000} ]", and
// an empty log as "[ ]".
std::string show(const std::vector<timespec>& v) {
    std::string s = "[";
    for (const timespec& t : v) s += " {" + std::to_string(t.tv_sec) + "," + std::to_string(t.tv_nsec) + "}";
    return s + " ]";
}

// What the calling thread did since recording started.
struct calling_thread_log {
    std::vector<timespec> sleeps;  // nanosleep requests
    std::size_t clock_reads = 0;   // clock_gettime(CLOCK_REALTIME)
    std::size_t timed_waits = 0;   // pthread_cond_timedwait
    std::size_t steady_waits = 0;  // pthread_cond_clockwait
};

// Builds the log by filtering the recorded calls of the process down to those of the calling
// thread. It must therefore run on the thread that slept; called from the test's thread after a
// sleep elsewhere, it would miss that sleep's calls.
calling_thread_log log_of_this_thread() {
    calling_thread_log log;
    for (const qk_test::call_record& c : qk_test::recorded()) {
        if (!pthread_equal(c.thread, pthread_self())) continue;
        if (c.fn == function::nanosleep) log.sleeps.push_back(c.request);
        // Readings of other clocks are left out, so clock_reads == 0 means that the real-time
        // clock was not consulted, not that no clock was read.
        if (c.fn == function::clock_gettime && c.target == CLOCK_REALTIME) ++log.clock_reads;
        if (c.fn == function::pthread_cond_timedwait) ++log.timed_waits;
        if (c.fn == function::pthread_cond_clockwait) ++log.steady_waits;
    }
    return log;
}

// Both calls must be interposed: the scripted readings decide how long each sleep should be, and
// the scripted nanosleep results keep the test from really sleeping. With only one of them the
// expected sequences could not be checked.
bool can_drive_time() {
    return qk_test::active(function::clock_gettime) && qk_test::active(function::nanosleep);
}

// ---- Plain sleep until a deadline ----------------------------------------------------------

constexpr time_t t0 = 1700000000;

struct until_case {
    const char* name;
    // The sleep takes one reading before its first nanosleep and one more after each, so a case
    // with n sleeps uses n + 1 readings. A case may list more than are used: five_sleeps_at_most
    // lists eight and uses six.
    std::vector<timespec> clock;  // successive readings of the real-time clock
    timespec deadline;
    std::vector<timespec> sleeps;  // expected nanosleep requests
};

// Each expected sleep is the deadline minus the latest reading. In woken_early_sleeps_the_rest,
// the reading t0 leaves 1 s, t0 + 0.4 s leaves 600000000 ns, and t0 + 1 s ends it. In
// nanoseconds_borrow the seconds differ by 1 and the nanoseconds by 100 - 999999900, which makes
// 200 ns after the borrow. In five_sleeps_each_for_the_rest the sixth reading still leaves 500 ns,
// yet no sixth sleep is expected.
std::vector<until_case> until_cases() {
    const timespec now{t0, 0};
    return {
        {"deadline_past", {{t0 + 2, 0}}, {t0 + 1, 0}, {}},
        {"deadline_now", {now}, now, {}},
        {"deadline_far_past", {now}, {0, 0}, {}},
        {"one_sleep", {now, {t0 + 1, 0}}, {t0 + 1, 0}, {{1, 0}}},
        {"woken_early_sleeps_the_rest", {now, {t0, 400000000}, {t0 + 1, 0}}, {t0 + 1, 0}, {{1, 0}, {0, 600000000}}},
        {"overshoot_ends_it", {now, {t0 + 5, 0}}, {t0 + 1, 0}, {{1, 0}}},
        {"nanoseconds_borrow", {{t0, 999999900}, {t0 + 1, 100}}, {t0 + 1, 100}, {{0, 200}}},
        {"five_sleeps_at_most", {now, now, now, now, now, now, now, now}, {t0 + 1, 0}, {{1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}}},
        {"five_sleeps_each_for_the_rest",
         {now, {t0, 100}, {t0, 200}, {t0, 300}, {t0, 400}, {t0, 500}, {t0, 600}},
         {t0, 1000},
         {{0, 1000}, {0, 900}, {0, 800}, {0, 700}, {0, 600}}},
    };
}

struct until_target {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing; the
    // deadline comes in as the argument.
    void (*sleep)(const timespec&);
    bool std_thread;  // run on a thread without a record (else the test's main thread, which has none)
};

// The two interruptible entries run on threads without a record, where they have to behave exactly
// like the plain sleep. That is why all three targets share one table of expected requests.
const until_target until_targets[] = {
    {"plain", [](const timespec& d) { this_thread::no_interruption_point::hiden::sleep_until(d); }, false},
    {"interruptible_without_record", [](const timespec& d) { this_thread::hiden::sleep_until(d); }, false},
    {"interruptible_on_std_thread", [](const timespec& d) { this_thread::hiden::sleep_until(d); }, true},
};

class PlainSleepUntil : public ::testing::TestWithParam<std::tuple<until_target, until_case>> {};

// Scripts the clock readings of the case, lets the target sleep until the deadline, and compares
// the nanosleep requests it made, in order and to the nanosecond, with the expected ones.
TEST_P(PlainSleepUntil, SleepsFromTheLatestReadingToTheDeadline) {
    if (!can_drive_time()) {
        GTEST_SKIP() << "clock_gettime/nanosleep are not interposed in this build";
    }
    const until_target target = std::get<0>(GetParam());
    const until_case c = std::get<1>(GetParam());
    // Scripting, sleeping and reading the log all happen inside the body, since the scripts and
    // the log are both tied to the calling thread. Moving a part of it out would break the
    // std::thread target.
    auto body = [&] {
        // Precondition of the fall-back: with a record, an interruptible sleep would go to a timed
        // wait and not to nanosleep. A failing ASSERT returns from this lambda only, not from the
        // test.
        ASSERT_EQ(qen_kelvo::detail::get_current_thread_data(), nullptr);
        qk_test::reset();
        qk_test::options mine;
        mine.on_value(CLOCK_REALTIME).from_this_thread();
        // One script call per reading, so that successive clock_gettime calls of this thread see
        // the readings in the order of the table.
        for (const timespec& reading : c.clock) qk_test::script(function::clock_gettime, {qk_test::fake_time(reading)}, mine);
        qk_test::options my_sleeps;
        my_sleeps.from_this_thread();
        // Eight successful results are more than the five sleeps that the longest cases expect, so
        // a sixth sleep would show up as a wrong count and not as a real delay.
        qk_test::script(function::nanosleep, {0, 0, 0, 0, 0, 0, 0, 0}, my_sleeps);  // no real sleeping
        qk_test::start_recording();
        target.sleep(c.deadline);
        qk_test::stop_recording();
        const calling_thread_log log = log_of_this_thread();
        // The sizes have to agree before the loop below indexes both vectors with the same i.
        ASSERT_EQ(log.sleeps.size(), c.sleeps.size()) << show(log.sleeps);
        for (std::size_t i = 0; i < c.sleeps.size(); ++i) {
            EXPECT_TRUE(same(log.sleeps[i], c.sleeps[i])) << "sleep " << i << ": " << show(log.sleeps);
        }
        // The extra reading is the first one, or seen from the other end the one that finds the
        // deadline reached. A deadline already past costs one reading and no sleep; the cases with
        // five sleeps cost six, as the clock is also read after the fifth.
        EXPECT_EQ(log.clock_reads, c.sleeps.size() + 1);
        EXPECT_EQ(log.timed_waits, 0u);
        qk_test::reset();
    };
    if (target.std_thread) {
        ASSERT_TRUE(run_on_std_thread(body));
    } else {
        body();
    }
}

// Every target meets every case, 3 times 9 tests, with names such as plain_deadline_past.
// GoogleTest needs these names to be unique, so a new case must not reuse a name in its table.
INSTANTIATE_TEST_SUITE_P(Readings, PlainSleepUntil,
                         ::testing::Combine(::testing::ValuesIn(until_targets), ::testing::ValuesIn(until_cases())),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// ---- Plain sleep for a duration ----------------------------------------------------------------

struct for_case {
    const char* name;
    void (*sleep)();
    std::vector<timespec> sleeps;  // expected nanosleep requests
    // True runs the case on a std::thread, false on the thread running the test; neither may have
    // a record.
    bool std_thread;
};

// What counts is the sign of the whole duration, not of one field. {-1,999999999} is one
// nanosecond below zero and makes no call, while {1,-1} is 999999999 ns in total and reaches
// nanosleep with its fields untouched. Zero is not negative, so it still makes one call.
const for_case for_cases[] = {
    {"negative_seconds", [] { this_thread::no_interruption_point::hiden::sleep_for({-1, 0}); }, {}, false},
    {"negative_nanoseconds", [] { this_thread::no_interruption_point::hiden::sleep_for({0, -1}); }, {}, false},
    {"negative_by_one_nanosecond", [] { this_thread::no_interruption_point::hiden::sleep_for({-1, 999999999}); }, {}, false},
    {"zero", [] { this_thread::no_interruption_point::hiden::sleep_for({0, 0}); }, {{0, 0}}, false},
    {"passed_unchanged", [] { this_thread::no_interruption_point::hiden::sleep_for({1, -1}); }, {{1, -1}}, false},
    {"short", [] { this_thread::no_interruption_point::hiden::sleep_for({0, 5000}); }, {{0, 5000}}, false},
    {"interruptible_without_record", [] { this_thread::hiden::sleep_for({0, 5000}); }, {{0, 5000}}, false},
    {"interruptible_without_record_negative", [] { this_thread::hiden::sleep_for({-3, 0}); }, {}, false},
    {"interruptible_on_std_thread", [] { this_thread::hiden::sleep_for({0, 0}); }, {{0, 0}}, true},
};

class PlainSleepFor : public ::testing::TestWithParam<for_case> {};

TEST_P(PlainSleepFor, MakesOneNanosleepWithTheDurationUnlessNegative) {
    if (!can_drive_time()) {
        GTEST_SKIP() << "clock_gettime/nanosleep are not interposed in this build";
    }
    const for_case& c = GetParam();
    auto body = [&] {
        ASSERT_EQ(qen_kelvo::detail::get_current_thread_data(), nullptr);
        qk_test::reset();
        qk_test::options mine;
        mine.from_this_thread();
        // An early wake-up (EINTR) is not followed by a second sleep.
        qk_test::script(function::nanosleep, {qk_test::fail(-1, EINTR), 0, 0}, mine);
        qk_test::start_recording();
        c.sleep();
        qk_test::stop_recording();
        const calling_thread_log log = log_of_this_thread();
        // The first scripted result is a failure, so a sleep that retried after EINTR would log
        // two requests here where one is expected. For the negative cases the list must be empty.
        ASSERT_EQ(log.sleeps.size(), c.sleeps.size()) << show(log.sleeps);
        for (std::size_t i = 0; i < c.sleeps.size(); ++i) EXPECT_TRUE(same(log.sleeps[i], c.sleeps[i])) << show(log.sleeps);
        // A relative sleep hands its duration straight to nanosleep and needs no deadline, hence
        // no reading of the real-time clock.
        EXPECT_EQ(log.clock_reads, 0u);
        EXPECT_EQ(log.timed_waits, 0u);
        qk_test::reset();
    };
    if (c.std_thread) {
        ASSERT_TRUE(run_on_std_thread(body));
    } else {
        body();
    }
}

INSTANTIATE_TEST_SUITE_P(Durations, PlainSleepFor, ::testing::ValuesIn(for_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The interruptible sleep keeps one deadline ---------------------------------------------------

// Spurious wake-ups of the timed wait (scripted 0 results) are followed by
// waits for the same deadline: the sleep for a duration reads the clock
// once, the sleep until a deadline not at all.
struct spurious_case {
    const char* name;
    void (*sleep)();
    std::size_t clock_reads;
};

// The duration must be turned into an absolute deadline, which takes one reading; the other form
// is given its deadline ready-made. That deadline, 1700000000 + 1576800000 = 3276800000 s, lies
// decades after t0.
const spurious_case spurious_cases[] = {
    {"sleep_for", [] { this_thread::hiden::sleep_for({3600, 0}); }, 1},
    {"sleep_until", [] { this_thread::hiden::sleep_until({t0 + 3600 * 24 * 365 * 50L, 0}); }, 0},
};

class SpuriousWakeUps : public ::testing::TestWithParam<spurious_case> {};

TEST_P(SpuriousWakeUps, DoNotRestartTheSleep) {
    if (!qk_test::active(function::pthread_cond_timedwait) || !qk_test::active(function::clock_gettime)) {
        GTEST_SKIP() << "pthread_cond_timedwait/clock_gettime are not interposed in this build";
    }
    // Only a thread with a record waits on a pause_condition, so the body runs on a library
    // thread.
    ASSERT_TRUE(run_on_library_thread([&] {
        qen_kelvo::detail::thread_data_base& self = own_record();
        qk_test::reset();
        qk_test::options on_pause;
        // Limits the script to waits of this thread on its own pause_condition, so that a timed
        // wait on some other condition variable cannot use up the results.
        on_pause.on(native_cond_of(self.pause_condition)).from_this_thread();
        // Three wake-ups without cause, then the time-out that ends the sleep. The hour asked for
        // never passes, because the results come from the script.
        qk_test::script(function::pthread_cond_timedwait, {0, 0, 0, ETIMEDOUT}, on_pause);
        qk_test::start_recording();
        GetParam().sleep();
        qk_test::stop_recording();
        const calling_thread_log log = log_of_this_thread();
        // One wait per scripted result. A sleep that took the first wake-up for its end would show
        // 1 here.
        EXPECT_EQ(log.timed_waits, 4u);
        EXPECT_EQ(log.clock_reads, GetParam().clock_reads) << "the deadline was computed anew after a wake-up";
        EXPECT_TRUE(log.sleeps.empty());
        // Confirms that the waits really went through the scripted condition variable and that the
        // final time-out was reached.
        EXPECT_EQ(qk_test::unused(function::pthread_cond_timedwait), 0u);
        qk_test::reset();
    }));
}

INSTANTIATE_TEST_SUITE_P(Sleeps, SpuriousWakeUps, ::testing::ValuesIn(spurious_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Interruption of the interruptible sleeps --------------------------------------------------------

struct sleep_form {
    const char* name;
    void (*sleep)();
};

// Checks, on the sleeping thread after the sleep ended, that pause_mutex is
// free (a fresh lock of it would hang the bounded run otherwise) and that
// the request was cleared.
void expect_clean_after_sleep(bool counting) {
    qen_kelvo::detail::thread_data_base& self = own_record();
    // The balance means something only when mutex calls are counted; callers that cannot count
    // pass false and rely on the fresh lock below.
    if (counting) {
        EXPECT_EQ(lock_balance(native_of(self.pause_mutex)), 0);
    }
    {
        unique_lock<mutex> again(self.pause_mutex);
        EXPECT_TRUE(again.owns_lock());
    }
    EXPECT_TRUE(wait_pointers_null(self));
    EXPECT_FALSE(this_thread::interruption_requested());
}

// The lambdas compute their deadlines when the sleep starts, not when the table is initialised.
// The entries with max() and 1e300 go beyond what a nanosecond count or a timespec can hold: a
// conversion that wrapped to a negative value would end the sleep at once, which the test sees as
// `returned`.
const sleep_form endless_sleeps[] = {
    {"hiden_sleep_until", [] { this_thread::hiden::sleep_until(qk_time::deadline_after(std::chrono::hours(1))); }},
    {"hiden_sleep_for", [] { this_thread::hiden::sleep_for({3600, 0}); }},
    {"sleep_for", [] { this_thread::sleep_for(std::chrono::hours(1)); }},
    {"sleep_for_hours_max", [] { this_thread::sleep_for(std::chrono::hours::max()); }},
    {"sleep_for_nanoseconds_max", [] { this_thread::sleep_for(std::chrono::nanoseconds::max()); }},
    {"sleep_for_double_huge", [] { this_thread::sleep_for(std::chrono::duration<double>(1e300)); }},
    {"sleep_until_steady", [] { this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::hours(1)); }},
    {"sleep_until_system", [] { this_thread::sleep_until(std::chrono::system_clock::now() + std::chrono::hours(1)); }},
    {"sleep_until_steady_max", [] { this_thread::sleep_until(std::chrono::steady_clock::time_point::max()); }},
    {"sleep_until_system_max", [] { this_thread::sleep_until(std::chrono::system_clock::time_point::max()); }},
    {"sleep_until_system_hours_max", [] { this_thread::sleep_until(system_hours::max()); }},
    // The distance to a far deadline of a coarse time point does not fit
    // in nanoseconds; it must saturate rather than wrap.
    {"sleep_until_steady_hours_max", [] { this_thread::sleep_until(steady_hours::max()); }},
};

class InterruptBlockedSleep : public ::testing::TestWithParam<sleep_form> {};

// Lets the thread fall asleep, checks that it stays asleep, then interrupts it and expects the
// exception. The thread examines its own record after catching it.
TEST_P(InterruptBlockedSleep, EndsWithThreadInterruptedAndPauseMutexFree) {
    // Atomic because the sleeping thread writes them while the test's thread may be reading them.
    std::atomic<bool> interrupted{false}, returned{false};
    qk_test::reset();
    const bool counting = counts_mutex_calls();
    gated_thread t([&] {
        try {
            GetParam().sleep();
            returned = true;
        } catch (const thread_interrupted&) {
            interrupted = true;
        }
        // Placed after the try block so that it runs whether the sleep threw or returned.
        expect_clean_after_sleep(counting);
    });
    t.release();
    // Waits until the sleeper has published its wait, so that the interruption meets a blocked
    // thread and not one still on its way. The test for done() stops the waiting early when the
    // sleep has already returned by mistake.
    ASSERT_TRUE(eventually([&] { return published(t.record()) || t.done(); }));
    // Gives a sleep with a wrongly computed, short deadline time to end by itself before
    // `returned` is checked.
    pause_for(30ms);
    EXPECT_FALSE(returned) << "the sleep ended by itself before it was interrupted";
    t.handle().interrupt();
    // The thread has to be finished before `interrupted` is read, as it is set only once the
    // exception has been caught.
    ASSERT_TRUE(t.finish());
    EXPECT_TRUE(interrupted);
}

INSTANTIATE_TEST_SUITE_P(Forms, InterruptBlockedSleep, ::testing::ValuesIn(endless_sleeps),
                         [](const auto& info) { return std::string(info.param.name); });

// Mixes deadlines that have passed with ones that are far off: a pending request must win in both
// cases. So even a sleep for zero or for a negative time is an interruption point and may not
// return early without looking at the request.
const sleep_form immediate_sleeps[] = {
    {"hiden_sleep_until_epoch", [] { this_thread::hiden::sleep_until({0, 0}); }},
    {"hiden_sleep_until_future", [] { this_thread::hiden::sleep_until(qk_time::deadline_after(std::chrono::hours(1))); }},
    {"hiden_sleep_for_zero", [] { this_thread::hiden::sleep_for({0, 0}); }},
    {"hiden_sleep_for_negative", [] { this_thread::hiden::sleep_for({-1, 0}); }},
    {"hiden_sleep_for_long", [] { this_thread::hiden::sleep_for({3600, 0}); }},
    {"sleep_for_zero", [] { this_thread::sleep_for(std::chrono::milliseconds(0)); }},
    {"sleep_for_negative", [] { this_thread::sleep_for(std::chrono::seconds(-5)); }},
    {"sleep_for_hours_max", [] { this_thread::sleep_for(std::chrono::hours::max()); }},
    {"sleep_until_steady_past", [] { this_thread::sleep_until(std::chrono::steady_clock::now() - std::chrono::seconds(1)); }},
    {"sleep_until_system_past", [] { this_thread::sleep_until(std::chrono::system_clock::now() - std::chrono::seconds(1)); }},
    {"sleep_until_steady_max", [] { this_thread::sleep_until(std::chrono::steady_clock::time_point::max()); }},
};

class PendingBeforeSleep : public ::testing::TestWithParam<sleep_form> {};

TEST_P(PendingBeforeSleep, ThrowsAtOnceAndClearsTheRequest) {
    std::atomic<bool> interrupted{false};
    qk_test::reset();
    const bool counting = counts_mutex_calls();
    gated_thread t([&] {
        try {
            GetParam().sleep();
        } catch (const thread_interrupted&) {
            interrupted = true;
        }
        expect_clean_after_sleep(counting);
    });
    // The request is made before the gate opens, so it is already pending when the sleep begins.
    // Releasing first would turn this into a race with the interruption of a blocked sleep.
    t.handle().interrupt();
    t.release();
    ASSERT_TRUE(t.finish());
    EXPECT_TRUE(interrupted);
}

INSTANTIATE_TEST_SUITE_P(Forms, PendingBeforeSleep, ::testing::ValuesIn(immediate_sleeps),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Sleeps that end at once without a request ---------------------------------------------------------

const sleep_form passed_sleeps[] = {
    {"hiden_sleep_until_epoch", [] { this_thread::hiden::sleep_until({0, 0}); }},
    {"hiden_sleep_for_zero", [] { this_thread::hiden::sleep_for({0, 0}); }},
    {"hiden_sleep_for_negative", [] { this_thread::hiden::sleep_for({-1, 0}); }},
    {"hiden_sleep_for_most_negative", [] { this_thread::hiden::sleep_for({std::numeric_limits<time_t>::min(), 0}); }},
    {"sleep_for_negative", [] { this_thread::sleep_for(std::chrono::seconds(-5)); }},
    {"sleep_for_nanoseconds_min", [] { this_thread::sleep_for(std::chrono::nanoseconds::min()); }},
    {"sleep_for_hours_min", [] { this_thread::sleep_for(std::chrono::hours::min()); }},
    {"sleep_until_system_min", [] { this_thread::sleep_until(std::chrono::system_clock::time_point::min()); }},
    {"sleep_until_system_hours_min", [] { this_thread::sleep_until(system_hours::min()); }},
    // The distance from now to the most distant past deadline does not fit
    // in nanoseconds; it must saturate rather than wrap into the future.
    {"sleep_until_steady_min", [] { this_thread::sleep_until(std::chrono::steady_clock::time_point::min()); }},
    {"sleep_until_steady_hours_min", [] { this_thread::sleep_until(steady_hours::min()); }},
    {"plain_sleep_for_zero", [] { this_thread::no_interruption_point::sleep_for(std::chrono::nanoseconds(0)); }},
    {"plain_sleep_for_hours_min", [] { this_thread::no_interruption_point::sleep_for(std::chrono::hours::min()); }},
    {"plain_sleep_until_steady_min",
     [] { this_thread::no_interruption_point::sleep_until(std::chrono::steady_clock::time_point::min()); }},
    {"plain_sleep_until_system_past",
     [] { this_thread::no_interruption_point::sleep_until(std::chrono::system_clock::now() - std::chrono::hours(1)); }},
};

class PassedDeadline : public ::testing::TestWithParam<sleep_form> {};

// (The sleeping thread uses nothing of the test's, so that a sleep that does
// not end can be given up safely.)
TEST_P(PassedDeadline, EndsAtOnceOnALibraryThread) {
    // Taken by value and captured by value below, so the sleeping thread holds its own copy of the
    // form.
    const sleep_form f = GetParam();
    ASSERT_TRUE(run_on_library_thread(
        [f] {
            f.sleep();
            expect_clean_after_sleep(false);
        },
        std::chrono::seconds(10)));
}

// The same forms on a thread without a record, where the interruptible sleeps take the plain path.
// There is no record to examine afterwards, so returning within ten seconds is the whole check.
TEST_P(PassedDeadline, EndsAtOnceWithoutARecord) {
    const sleep_form f = GetParam();
    ASSERT_TRUE(run_on_std_thread([f] { f.sleep(); }, std::chrono::seconds(10)));
}

INSTANTIATE_TEST_SUITE_P(Forms, PassedDeadline, ::testing::ValuesIn(passed_sleeps),
                         [](const auto& info) { return std::string(info.param.name); });

// Without a request, an interruptible sleep whose deadline has passed makes
// one timed wait, which times out at once, and never sleeps the plain way.
TEST(PassedDeadline, MakesOneTimedWaitOnALibraryThread) {
    if (!qk_test::active(function::pthread_cond_timedwait) || !qk_test::active(function::pthread_cond_clockwait) ||
        !qk_test::active(function::nanosleep)) {
        GTEST_SKIP() << "pthread_cond_timedwait/clockwait/nanosleep are not interposed in this build";
    }
    const sleep_form forms[] = {
        {"hiden_sleep_until_epoch", [] { this_thread::hiden::sleep_until({0, 0}); }},
        {"hiden_sleep_for_zero", [] { this_thread::hiden::sleep_for({0, 0}); }},
        {"hiden_sleep_for_negative", [] { this_thread::hiden::sleep_for({-1, 0}); }},
        {"sleep_for_zero", [] { this_thread::sleep_for(std::chrono::seconds(0)); }},
    };
    for (const sleep_form& f : forms) {
        SCOPED_TRACE(f.name);
        ASSERT_TRUE(run_on_library_thread([&] {
            qk_test::reset();
            qk_test::start_recording();
            f.sleep();
            qk_test::stop_recording();
            const calling_thread_log log = log_of_this_thread();
            // The sum is compared because a form may wait against the real-time clock through
            // pthread_cond_timedwait or against the steady clock through pthread_cond_clockwait.
            // Either will do, as long as there is exactly one wait.
            EXPECT_EQ(log.timed_waits + log.steady_waits, 1u);
            EXPECT_TRUE(log.sleeps.empty());
            qk_test::reset();
        }));
    }
}

// ---- Relative sleeps measure on the steady clock ---------------------------------------------------

// The system clock set back by an hour as a sleep begins (every real-time
// reading of the sleeping thread lies an hour ahead of the native clocks)
// makes no sleep for a duration, and no sleep until a steady-clock time
// point, an hour longer: they never look at the real-time clock.
TEST(SteadySleeps, DoNotFollowTheSystemClock) {
    if (!qk_test::active(function::clock_gettime)) {
        GTEST_SKIP() << "clock_gettime is not interposed in this build";
    }
    const sleep_form forms[] = {
        {"sleep_for", [] { this_thread::sleep_for(std::chrono::milliseconds(1)); }},
        {"sleep_until_steady",
         [] { this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(1)); }},
        {"plain_sleep_for", [] { this_thread::no_interruption_point::sleep_for(std::chrono::milliseconds(1)); }},
        {"plain_sleep_until_steady",
         [] {
             this_thread::no_interruption_point::sleep_until(std::chrono::steady_clock::now() +
                                                             std::chrono::milliseconds(1));
         }},
    };
    for (const sleep_form& f : forms) {
        SCOPED_TRACE(f.name);
        const auto body = [f] {
            // The true time is read before the script is installed; the hour is added to a real
            // reading, not to a faked one.
            timespec ahead{};
            (void)clock_gettime(CLOCK_REALTIME, &ahead);
            ahead.tv_sec += 3600;
            qk_test::options mine;
            // Only real-time readings of this thread are faked. The steady clock keeps telling the
            // truth, so a sleep that relies on it ends after about a millisecond.
            mine.on_value(CLOCK_REALTIME).from_this_thread();
            const qk_test::result r = qk_test::fake_time(ahead);
            // Sixteen identical readings, so that a sleep reading the real-time clock several
            // times would get the shifted time each time.
            qk_test::script(function::clock_gettime, {r, r, r, r, r, r, r, r, r, r, r, r, r, r, r, r}, mine);
            f.sleep();
        };
        qk_test::reset();
        // A deadline built from the shifted reading would lie an hour off and overrun wake_limit.
        // Both kinds of thread are tried because one waits on its record and the other sleeps the
        // plain way.
        EXPECT_TRUE(run_on_library_thread(body, wake_limit)) << "the sleep followed the system clock";
        EXPECT_TRUE(run_on_std_thread(body, wake_limit)) << "the sleep followed the system clock";
        qk_test::reset();
    }
}

// ---- Interruption disabled --------------------------------------------------------------------------------

TEST(DisabledInterruption, SleepLastsUntilItsDeadlineAndTheRequestStaysPending) {
    const sleep_form forms[] = {
        {"hiden_sleep_for", [] { this_thread::hiden::sleep_for({0, 40000000}); }},
        {"sleep_for", [] { this_thread::sleep_for(std::chrono::milliseconds(40)); }},
        {"sleep_until_steady",
         [] { this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(40)); }},
    };
    for (const sleep_form& f : forms) {
        SCOPED_TRACE(f.name);
        // Three separate outcomes: the exception must not come out of the sleep, the request must
        // survive it, and it must be delivered once interruption is allowed again.
        std::atomic<bool> thrown{false}, pending_after{false}, delivered_later{false};
        std::atomic<long long> slept_ms{0};
        gated_thread t([&] {
            {
                // Lives only to the end of this block. The interruption point after the block
                // depends on that: with the guard still alive it would not throw.
                this_thread::disable_interruption off;
                const auto start = std::chrono::steady_clock::now();
                try {
                    f.sleep();
                } catch (const thread_interrupted&) {
                    thrown = true;
                }
                slept_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                               .count();
                // Read while interruption is still disabled, since the interruption point below
                // consumes the request.
                pending_after = this_thread::interruption_requested();
            }
            try {
                this_thread::interruption_point();
            } catch (const thread_interrupted&) {
                delivered_later = true;
            }
        });
        // Interrupting before the release makes the request pending for the whole sleep, so a
        // sleep that ignored the guard would throw at once.
        t.handle().interrupt();
        t.release();
        ASSERT_TRUE(t.finish());
        EXPECT_FALSE(thrown);
        // The margin of 5 ms below the 40 ms asked for allows for the cast, which cuts off
        // fractions of a millisecond, and for hiden::sleep_for, whose deadline is taken from the
        // real-time clock while the time is measured on the steady one.
        EXPECT_GE(slept_ms, 35) << "the sleep ended before its deadline";
        EXPECT_TRUE(pending_after);
        EXPECT_TRUE(delivered_later);
    }
}

// ---- Yield ----------------------------------------------------------------------------------------------------

TEST(Yield, CallsSchedYieldOnce) {
    if (!qk_test::active(function::sched_yield)) {
        GTEST_SKIP() << "sched_yield is not interposed in this build";
    }
    qk_test::reset();
    qk_test::start_recording();
    this_thread::yield();
    qk_test::stop_recording();
    std::size_t n = 0;
    for (const qk_test::call_record& c : qk_test::recorded()) {
        // The comparison yields 0 or 1, so n counts the sched_yield calls of this thread and
        // leaves out those of others.
        n += c.fn == function::sched_yield && pthread_equal(c.thread, pthread_self());
    }
    EXPECT_EQ(n, 1u);
}

}  // namespace
