// The conversions between std::chrono and timespec: nanosecond counts that
// saturate at the limits of a signed 64-bit integer instead of overflowing,
// truncating division back into a timespec, and deadlines that never lie
// before the epoch. The values are computed at run time (volatile inputs),
// so that the sanitizer builds check the arithmetic itself.
#include <qen_kelvo/detail/timespec.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ratio>

namespace {

using qen_kelvo::detail::deadline_after;
using qen_kelvo::detail::duration_to_timespec;
using qen_kelvo::detail::saturating_add;
using qen_kelvo::detail::saturating_nanoseconds;
using qen_kelvo::detail::system_deadline;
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

// The distance from a clock's now to time points at the ends of their
// ranges, which does not fit in nanoseconds for coarse durations.
TEST(NanosecondsUntil, SaturatesForDistantTimePoints) {
    using namespace std::chrono;
    using qen_kelvo::detail::nanoseconds_until;
    using steady_hours = time_point<steady_clock, hours>;
    // The exact distance depends on the clock's reading, so only a lower bound is checked; max64 /
    // 2 ns is about 146 years.
    EXPECT_GT(nanoseconds_until(steady_hours::max()), max64 / 2);  // far ahead, not wrapped
    EXPECT_EQ(nanoseconds_until(steady_hours::min()), min64);
    EXPECT_EQ(nanoseconds_until(steady_clock::time_point::min()), min64);
    EXPECT_GT(nanoseconds_until(steady_clock::time_point::max()), max64 / 2);
    EXPECT_EQ(nanoseconds_until(time_point<system_clock, hours>::min()), min64);
    // Time passes between this reading of the clock and the one inside the call, so the result is
    // at most 10 s; the lower bound tolerates a delay of just under one second.
    const std::int64_t ahead = nanoseconds_until(steady_clock::now() + seconds(10));
    EXPECT_GT(ahead, 9000000000);
    EXPECT_LE(ahead, 10000000000);
    EXPECT_LT(nanoseconds_until(steady_clock::now() - seconds(10)), -9000000000);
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

std::int64_t now_ns() {
    return saturating_nanoseconds(std::chrono::system_clock::now().time_since_epoch());
}

TEST(Deadlines, SaturateAndNeverPrecedeTheEpoch) {
    using namespace std::chrono;
    EXPECT_EQ(to_nanoseconds(deadline_after(hours::max())), max64);
    EXPECT_EQ(to_nanoseconds(deadline_after(nanoseconds::max())), max64);
    EXPECT_EQ(to_nanoseconds(deadline_after(duration<double>(1e300))), max64);
    // The lower clamp for deadlines is the epoch, not min64: now plus a hugely negative duration
    // gives 0.
    EXPECT_EQ(to_nanoseconds(deadline_after(nanoseconds::min())), 0);
    EXPECT_EQ(to_nanoseconds(deadline_after(hours::min())), 0);
    EXPECT_EQ(to_nanoseconds(system_deadline(time_point<system_clock, hours>::max())), max64);
    EXPECT_EQ(to_nanoseconds(system_deadline(time_point<system_clock, hours>::min())), 0);
    EXPECT_EQ(to_nanoseconds(system_deadline(system_clock::time_point::min())), 0);
    EXPECT_EQ(to_nanoseconds(system_deadline(system_clock::time_point{})), 0);
    const timespec epoch_minus = system_deadline(system_clock::time_point{} - seconds(1));
    EXPECT_TRUE(same(epoch_minus, 0, 0));

    // Ordinary deadlines lie the given distance from the clock's reading.
    for (const std::int64_t offset : {std::int64_t{-1000000000}, std::int64_t{0}, std::int64_t{2500000000}}) {
        // The clock is read on both sides of the call, so the reading inside it lies between
        // before and after, and d must lie between the two shifted by offset. A wall clock set
        // back during the test would break this.
        const std::int64_t before = now_ns();
        const std::int64_t d = to_nanoseconds(deadline_after(nanoseconds(at_run_time(offset))));
        const std::int64_t after = now_ns();
        EXPECT_LE(before + offset, d);
        EXPECT_GE(after + offset, d);
        const timespec t = deadline_after(nanoseconds(offset));
        // Unlike a converted duration, a deadline needs tv_nsec within 0 to 999999999, because
        // POSIX timed waits reject other values with EINVAL.
        EXPECT_GE(t.tv_nsec, 0);
        EXPECT_LT(t.tv_nsec, 1000000000);
    }
    const auto tp = system_clock::time_point(seconds(1234)) + microseconds(5);
    EXPECT_TRUE(same(system_deadline(tp), 1234, 5000));
}

}  // namespace
