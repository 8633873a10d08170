// The conversions between std::chrono and timespec: nanosecond counts that
// saturate at the limits of a signed 64-bit integer instead of overflowing,
// truncating division back into a timespec, and deadlines that never lie
// before the epoch; and the deadline value that carries a time point of any
// clock to the native calls. The values are computed at run time (volatile
// inputs), so that the sanitizer builds check the arithmetic itself.
#include <qen_kelvo/detail/timespec.hpp>

#include "test_time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ratio>

namespace {

using qen_kelvo::detail::saturating_add;
using qen_kelvo::detail::saturating_nanoseconds;
using qk_time::duration_to_timespec;
using qen_kelvo::detail::to_nanoseconds;
using qen_kelvo::detail::to_timespec;

// Expected results at the clamps. In whole seconds max64 is 9223372036 with 854775807 ns left
// over, and min64 is the negative of that with one more nanosecond.
constexpr std::int64_t max64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t min64 = std::numeric_limits<std::int64_t>::min();

// Keeps the compiler from folding a value into a constant.
template <class T>
T at_run_time(T v) {
    volatile T copy = v;
    return copy;
}

// Callers name Rep and Period explicitly, so a plain literal is converted to the representation
// under test. The extra parentheses around each call keep the comma between the template arguments
// from splitting the macro's arguments.
template <class Rep, class Period>
std::int64_t ns(Rep count) {
    return saturating_nanoseconds(std::chrono::duration<Rep, Period>(at_run_time(count)));
}

TEST(SaturatingNanoseconds, IntegerDurations) {
    using std::milli;
    using std::nano;
    using std::ratio;
    using std::chrono::hours;
    // Exact values inside the range.
    EXPECT_EQ((ns<std::int64_t, ratio<1>>(-5)), -5000000000);
    EXPECT_EQ((ns<std::int64_t, milli>(1500)), 1500000000);
    EXPECT_EQ((ns<std::int64_t, nano>(max64)), max64);
    EXPECT_EQ((ns<std::int64_t, nano>(min64)), min64);
    // 2 * 3600 * 1000000000 does not fit in a 32-bit int, so the product must be formed in a type
    // wider than the duration's own representation.
    EXPECT_EQ((ns<int, ratio<3600>>(2)), 7200000000000);
    // Coarse units beyond the range saturate.
    EXPECT_EQ((ns<hours::rep, hours::period>(hours::max().count())), max64);
    EXPECT_EQ((ns<hours::rep, hours::period>(hours::min().count())), min64);
    // 9223372037 s is the first whole second past the limit: it would need 145224193 ns more than
    // max64.
    EXPECT_EQ((ns<std::int64_t, ratio<1>>(max64 / 1000000000 + 1)), max64);
    EXPECT_EQ((ns<std::int64_t, ratio<1>>(min64 / 1000000000 - 1)), min64);
    // The last second that fits does not saturate.
    EXPECT_EQ((ns<std::int64_t, ratio<1>>(max64 / 1000000000)), max64 / 1000000000 * 1000000000);
    // Division truncates toward zero, so this is -9223372036 s, which lies 854775808 ns above
    // min64 and must come out exact.
    EXPECT_EQ((ns<std::int64_t, ratio<1>>(min64 / 1000000000)), min64 / 1000000000 * 1000000000);
}

TEST(SaturatingNanoseconds, FinerAndOddUnits) {
    using std::ratio;
    // Finer than a nanosecond: truncated toward zero.
    EXPECT_EQ((ns<std::int64_t, std::pico>(1500)), 1);
    // -1.5 ns becomes -1; rounding down would give -2.
    EXPECT_EQ((ns<std::int64_t, std::pico>(-1500)), -1);
    // Dividing by 1000 brings even the extreme counts into range, so a clamp here would be wrong.
    EXPECT_EQ((ns<std::int64_t, std::pico>(max64)), max64 / 1000);
    EXPECT_EQ((ns<std::int64_t, std::pico>(min64)), min64 / 1000);
    // Thirds of a second and 3/7 of a second: not multiples of a nanosecond.
    EXPECT_EQ((ns<std::int64_t, ratio<1, 3>>(3)), 1000000000);
    EXPECT_EQ((ns<std::int64_t, ratio<1, 3>>(-4)), -1333333333);
    // Seven times 3/7 s is exactly 3 s. Rounding one unit to 428571428 ns before multiplying would
    // give 2999999996.
    EXPECT_EQ((ns<std::int64_t, ratio<3, 7>>(7)), 3000000000);
    // A unit shorter than a second still saturates: each count is worth more than 333333333 ns.
    EXPECT_EQ((ns<std::int64_t, ratio<1, 3>>(max64)), max64);
    EXPECT_EQ((ns<std::int64_t, ratio<1, 3>>(min64)), min64);
    EXPECT_EQ((ns<std::int64_t, ratio<3, 7>>(max64)), max64);
    EXPECT_EQ((ns<std::int64_t, ratio<3, 7>>(min64)), min64);
}

TEST(SaturatingNanoseconds, UnsignedRepresentations) {
    using std::ratio;
    EXPECT_EQ((ns<unsigned, std::nano>(5)), 5);
    EXPECT_EQ((ns<unsigned long long, std::milli>(2)), 2000000);
    // Cast to a signed 64-bit integer, this count would turn into -1; it has to be compared as
    // unsigned and clamped to the upper limit.
    EXPECT_EQ((ns<unsigned long long, std::milli>(std::numeric_limits<unsigned long long>::max())), max64);
    EXPECT_EQ((ns<unsigned long long, std::nano>(std::numeric_limits<unsigned long long>::max())), max64);
    // 2^63 is the smallest unsigned nanosecond count that no longer fits.
    EXPECT_EQ((ns<unsigned long long, std::nano>(static_cast<unsigned long long>(max64) + 1)), max64);
    // The count itself is above max64, but its value in nanoseconds is 18446744073709551, which
    // fits. Clamping the count before the division would give a wrong result.
    EXPECT_EQ((ns<unsigned long long, std::pico>(std::numeric_limits<unsigned long long>::max())),
              static_cast<std::int64_t>(std::numeric_limits<unsigned long long>::max() / 1000));
    EXPECT_EQ((ns<unsigned long long, ratio<1, 3>>(std::numeric_limits<unsigned long long>::max())), max64);
    EXPECT_EQ((ns<unsigned char, ratio<1>>(255)), 255000000000);
}

TEST(SaturatingNanoseconds, FloatingPointDurations) {
    using std::ratio;
    EXPECT_EQ((ns<double, ratio<1>>(1.5)), 1500000000);
    EXPECT_EQ((ns<double, ratio<1>>(-0.25)), -250000000);
    EXPECT_EQ((ns<double, std::nano>(0.9)), 0);  // toward zero
    EXPECT_EQ((ns<float, std::milli>(2.0f)), 2000000);
    // Converting a floating-point value that is out of range to an integer is undefined behaviour,
    // so the range has to be tested before the cast.
    EXPECT_EQ((ns<double, ratio<1>>(1e300)), max64);
    EXPECT_EQ((ns<double, ratio<1>>(-1e300)), min64);
    EXPECT_EQ((ns<double, ratio<1>>(std::numeric_limits<double>::infinity())), max64);
    EXPECT_EQ((ns<double, ratio<1>>(-std::numeric_limits<double>::infinity())), min64);
    // NaN compares false with both limits, so range tests alone do not catch it; the expected
    // result is zero.
    EXPECT_EQ((ns<double, ratio<1>>(std::nan(""))), 0);
    // Scaling this count to nanoseconds exceeds the range of long double itself, and the result
    // must still be the upper limit.
    EXPECT_EQ((ns<long double, ratio<3600>>(std::numeric_limits<long double>::max())), max64);
    EXPECT_EQ((ns<double, std::nano>(9.3e18)), max64);  // just above the largest count
}

TEST(SaturatingSub, ClampsAtBothEnds) {
    using qen_kelvo::detail::saturating_sub;
    EXPECT_EQ(saturating_sub(at_run_time(min64), 1), min64);
    EXPECT_EQ(saturating_sub(at_run_time(max64), -1), max64);
    // The true result is 2^63, one too many. Since -min64 is not representable, subtraction cannot
    // be written as adding the negated operand.
    EXPECT_EQ(saturating_sub(at_run_time<std::int64_t>(0), min64), max64);
    // -1 - min64 is exactly max64, reached without clamping; the next line goes one below min64
    // and does clamp.
    EXPECT_EQ(saturating_sub(at_run_time<std::int64_t>(-1), min64), max64);
    EXPECT_EQ(saturating_sub(at_run_time<std::int64_t>(-2), max64), min64);
    EXPECT_EQ(saturating_sub(at_run_time(min64), min64), 0);
    EXPECT_EQ(saturating_sub(at_run_time<std::int64_t>(5), 7), -2);
}

TEST(SaturatingAdd, ClampsAtBothEnds) {
    EXPECT_EQ(saturating_add(at_run_time(max64), 1), max64);
    EXPECT_EQ(saturating_add(at_run_time(max64 - 1), 1), max64);
    EXPECT_EQ(saturating_add(at_run_time(min64), -1), min64);
    // Operands of opposite sign cannot overflow, so the sum of the two limits is an exact -1.
    EXPECT_EQ(saturating_add(at_run_time(min64), max64), -1);
    EXPECT_EQ(saturating_add(at_run_time(max64), min64), -1);
    EXPECT_EQ(saturating_add(at_run_time<std::int64_t>(-3), 5), 2);
}

// Compares field by field without normalising: {-1, -500} and {-2, 999999500} are the same length
// of time but not the same here.
bool same(const timespec& a, time_t sec, long nsec) { return a.tv_sec == sec && a.tv_nsec == nsec; }

TEST(DurationToTimespec, TruncatesTowardZero) {
    using namespace std::chrono;
    EXPECT_TRUE(same(duration_to_timespec(milliseconds(at_run_time(1500))), 1, 500000000));
    // -1000000500 splits into -1 s and -500 ns: for a negative duration both fields carry the
    // sign.
    EXPECT_TRUE(same(duration_to_timespec(nanoseconds(at_run_time(-1000000500LL))), -1, -500));
    EXPECT_TRUE(same(duration_to_timespec(nanoseconds(at_run_time(0LL))), 0, 0));
    EXPECT_TRUE(same(duration_to_timespec(hours::max()), max64 / 1000000000, max64 % 1000000000));
    EXPECT_TRUE(same(duration_to_timespec(hours::min()), min64 / 1000000000, min64 % 1000000000));
    EXPECT_TRUE(same(duration_to_timespec(nanoseconds::min()), min64 / 1000000000, min64 % 1000000000));
    EXPECT_TRUE(same(duration_to_timespec(duration<double>(at_run_time(2.75))), 2, 750000000));
}

TEST(ToNanoseconds, SaturatesLargeSeconds) {
    // Saturation here relies on a 64-bit time_t; the largest 32-bit one is only about 2.1e18 ns,
    // which fits.
    const time_t big = std::numeric_limits<time_t>::max();
    EXPECT_EQ(to_nanoseconds(timespec{at_run_time(big), 0}), max64);
    EXPECT_EQ(to_nanoseconds(timespec{at_run_time(std::numeric_limits<time_t>::min()), 0}), min64);
    // The seconds fit on their own; adding the nanoseconds passes max64 by 145224192, so the
    // addition must saturate as well as the multiplication.
    EXPECT_EQ(to_nanoseconds(timespec{at_run_time<time_t>(max64 / 1000000000), 999999999}), max64);
    EXPECT_EQ(to_nanoseconds(timespec{at_run_time<time_t>(-2), 500}), -1999999500);
    // Round trip of every count that fits.
    for (const std::int64_t n : {max64, min64, std::int64_t{0}, std::int64_t{-1}, std::int64_t{1999999999}}) {
        // 1999999999, for example, splits into 1 s and 999999999 ns and must be put together again
        // without loss; the two limits must survive without overflow in between.
        EXPECT_EQ(to_nanoseconds(to_timespec(at_run_time(n))), n);
    }
}

template <class Clock>
std::int64_t now_ns() {
    return saturating_nanoseconds(Clock::now().time_since_epoch());
}

// What a deadline asks of the native calls: the clock, the absolute time on
// it, and whether that time passing is the deadline passing. Time points at
// the ends of their ranges saturate, never wrap, and a deadline never lies
// before the epoch; a foreign clock's time point is its distance from that
// clock's now, counted on CLOCK_MONOTONIC.
TEST(Deadline, TurnsATimePointOfEachClockIntoNativeCalls) {
    using namespace std::chrono;
    using qen_kelvo::detail::deadline;
    using qen_kelvo::detail::native_time;
    using qk_time::foreign_clock;
    struct expected {
        const char* name;
        deadline d;
        clockid_t clock;
        std::int64_t low, high;  // bounds of the native time
        bool exact;
    };
    const std::int64_t steady = now_ns<steady_clock>();
    const std::int64_t later = 10000000000;
    const expected cases[] = {
        {"system_hours_max", deadline(time_point<system_clock, hours>::max()), CLOCK_REALTIME, max64, max64, true},
        {"system_hours_min", deadline(time_point<system_clock, hours>::min()), CLOCK_REALTIME, 0, 0, true},
        {"system_min", deadline(system_clock::time_point::min()), CLOCK_REALTIME, 0, 0, true},
        {"system_before_epoch", deadline(system_clock::time_point{} - seconds(1)), CLOCK_REALTIME, 0, 0, true},
        {"system_exact", deadline(system_clock::time_point(seconds(1234)) + microseconds(5)), CLOCK_REALTIME,
         1234000005000, 1234000005000, true},
        {"steady_hours_max", deadline(time_point<steady_clock, hours>::max()), CLOCK_MONOTONIC, max64, max64, true},
        {"steady_min", deadline(steady_clock::time_point::min()), CLOCK_MONOTONIC, 0, 0, true},
        {"steady_for_hours_max", deadline(qen_kelvo::detail::steady_deadline(hours::max())), CLOCK_MONOTONIC,
         max64, max64, true},
        {"steady_for_double_huge", deadline(qen_kelvo::detail::steady_deadline(duration<double>(1e300))),
         CLOCK_MONOTONIC, max64, max64, true},
        {"steady_for_ten_seconds", deadline(qen_kelvo::detail::steady_deadline(seconds(at_run_time(10)))),
         CLOCK_MONOTONIC, steady + later, now_ns<steady_clock>() + later, true},
        {"foreign_hours_max", deadline(time_point<foreign_clock, hours>::max()), CLOCK_MONOTONIC, max64 / 2, max64,
         false},
        {"foreign_hours_min", deadline(time_point<foreign_clock, hours>::min()), CLOCK_MONOTONIC, 0, 0, false},
        {"foreign_ten_seconds", deadline(foreign_clock::now() + seconds(10)), CLOCK_MONOTONIC, steady + later - 1000000000,
         now_ns<steady_clock>() + later + 1000000000, false},
    };
    for (const expected& c : cases) {
        SCOPED_TRACE(c.name);
        const native_time t = c.d.native(true);
        EXPECT_EQ(t.clock, c.clock);
        EXPECT_EQ(t.exact, c.exact);
        EXPECT_GE(to_nanoseconds(t.when), c.low);
        EXPECT_LE(to_nanoseconds(t.when), c.high);
        EXPECT_GE(t.when.tv_nsec, 0);
        EXPECT_LT(t.when.tv_nsec, 1000000000);
    }
}

// Whether a deadline has passed is its own clock's answer.
TEST(Deadline, IsReachedByItsOwnClock) {
    using namespace std::chrono;
    using qen_kelvo::detail::deadline;
    using qk_time::foreign_clock;
    EXPECT_TRUE(deadline(foreign_clock::now() - seconds(1)).reached());
    // Half an hour ahead of the steady clock's reading, which would say not
    // yet, and half an hour behind the foreign clock's.
    EXPECT_TRUE(deadline(foreign_clock::time_point(steady_clock::now().time_since_epoch() + minutes(30))).reached());
    EXPECT_FALSE(deadline(foreign_clock::time_point(steady_clock::now().time_since_epoch() + minutes(90))).reached());
    EXPECT_TRUE(deadline(steady_clock::now()).reached());
    EXPECT_FALSE(deadline(system_clock::now() + hours(1)).reached());
    EXPECT_TRUE(deadline(time_point<foreign_clock, hours>::min()).reached());
    EXPECT_FALSE(deadline(time_point<foreign_clock, hours>::max()).reached());
}

// A caller whose native calls measure only on CLOCK_REALTIME waits for a
// steady deadline in slices of at most 100 ms, none of which is the whole
// wait; a system-clock deadline needs no slices.
TEST(Deadline, CutsAMonotonicWaitIntoRealTimeSlices) {
    using namespace std::chrono;
    using qen_kelvo::detail::deadline;
    using qen_kelvo::detail::native_time;
    for (const deadline d : {deadline(steady_clock::now() + hours(1)), deadline(qk_time::foreign_clock::now() + hours(1))}) {
        const std::int64_t before = now_ns<system_clock>();
        const native_time t = d.native(false);
        EXPECT_EQ(t.clock, CLOCK_REALTIME);
        EXPECT_FALSE(t.exact);
        EXPECT_GE(to_nanoseconds(t.when), before + 90000000);
        EXPECT_LE(to_nanoseconds(t.when), now_ns<system_clock>() + 100000000);
    }
    const native_time past = deadline(steady_clock::now() - seconds(1)).native(false);
    EXPECT_LE(to_nanoseconds(past.when), now_ns<system_clock>());
    const native_time system = deadline(system_clock::time_point(seconds(77))).native(false);
    EXPECT_EQ(system.clock, CLOCK_REALTIME);
    EXPECT_TRUE(system.exact);
    EXPECT_EQ(to_nanoseconds(system.when), 77000000000);
}

// The real-time deadline of a timespec entry point reaches the native call
// as the caller gave it, so that the call rejects what it would reject.
TEST(Deadline, KeepsARealTimeTimespecUnchanged) {
    using qen_kelvo::detail::deadline;
    for (const timespec ts : {timespec{5, 2000000000}, timespec{-1, 0}, timespec{7, -3}}) {
        const qen_kelvo::detail::native_time t = deadline::realtime(ts).native(true);
        EXPECT_EQ(t.clock, CLOCK_REALTIME);
        EXPECT_TRUE(t.exact);
        EXPECT_EQ(t.when.tv_sec, ts.tv_sec);
        EXPECT_EQ(t.when.tv_nsec, ts.tv_nsec);
    }
}

}  // namespace
