// qen_kelvo/detail/timespec.hpp
//
// Time for the native calls: nanosecond counts that saturate, their
// `timespec`s, and `deadline`, the one type through which every timed
// operation of the library (condition waits, timed joins, sleeps, timed
// mutexes, semaphores, futures) turns a time point of any clock into what
// the native call needs.
//
// Arithmetic is done on a signed 64-bit count of nanoseconds through the
// compiler's overflow builtins and saturates at its limits instead of
// overflowing, so that a duration such as hours::max() means "for ever"
// rather than "not at all". Absolute deadlines are never negative: one
// before the clock's epoch has passed and becomes 0.
//
// Clocks. A system-clock time point waits on CLOCK_REALTIME, a steady-clock
// one on CLOCK_MONOTONIC (the steady clock's epoch is CLOCK_MONOTONIC's).
// A time point of any other clock follows the library's one rule for such
// clocks, given in the guide under "How waiting works": its distance from
// that clock's now becomes a CLOCK_MONOTONIC deadline, and after each
// native wait that clock itself says whether the time point is reached.
#ifndef QEN_KELVO_DETAIL_TIMESPEC_HPP
#define QEN_KELVO_DETAIL_TIMESPEC_HPP

#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>
#include <ratio>
#include <type_traits>

namespace qen_kelvo {
namespace detail {

constexpr std::int64_t nanoseconds_per_second = 1000000000;

// a + b, saturated to the range of std::int64_t.
constexpr std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

// a - b, saturated to the range of std::int64_t.
constexpr std::int64_t saturating_sub(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(a, b, &difference)) {
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return difference;
}

// a * b for b > 0, saturated to the range of std::int64_t; `a` of any
// integer type (an unsigned count beyond the range saturates too).
template <class Int>
constexpr std::int64_t saturating_mul(Int a, std::int64_t b) noexcept {
    std::int64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) {
        return a > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return product;
}

// The nanosecond count of `d`, saturated to the range of std::int64_t; a
// count finer than a nanosecond is truncated toward zero.
template <class Rep, class Period>
constexpr std::int64_t saturating_nanoseconds(const std::chrono::duration<Rep, Period>& d) noexcept {
    using ratio = std::ratio_divide<Period, std::nano>;  // nanoseconds per tick, num/den
    using limits = std::numeric_limits<std::int64_t>;
    if constexpr (std::is_floating_point<Rep>::value) {
        const long double ns = static_cast<long double>(d.count()) * ratio::num / ratio::den;
        if (!(ns == ns)) return 0;  // not a number
        if (ns >= static_cast<long double>(limits::max())) return limits::max();
        if (ns <= static_cast<long double>(limits::min())) return limits::min();
        return static_cast<std::int64_t>(ns);
    } else {
        // Whole ticks-per-den first, then the remainder, so that neither
        // step can overflow before it saturates.
        const auto count = d.count();
        const auto whole = count / static_cast<Rep>(ratio::den);
        const auto rest = count % static_cast<Rep>(ratio::den);
        return saturating_add(saturating_mul(whole, static_cast<std::int64_t>(ratio::num)),
                              static_cast<std::int64_t>(rest) * static_cast<std::int64_t>(ratio::num) /
                                  static_cast<std::int64_t>(ratio::den));
    }
}

// The timespec of a nanosecond count, by truncating division.
constexpr timespec to_timespec(std::int64_t ns) noexcept {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / nanoseconds_per_second);
    ts.tv_nsec = static_cast<long>(ns % nanoseconds_per_second);
    return ts;
}

// The nanosecond count of a timespec, saturated.
constexpr std::int64_t to_nanoseconds(const timespec& ts) noexcept {
    return saturating_add(saturating_mul(ts.tv_sec, nanoseconds_per_second), static_cast<std::int64_t>(ts.tv_nsec));
}

// A relative duration as a timespec (negative durations stay negative).
template <class Rep, class Period>
constexpr timespec duration_to_timespec(const std::chrono::duration<Rep, Period>& d) noexcept {
    return to_timespec(saturating_nanoseconds(d));
}

// An absolute deadline on a native clock, never before the clock's epoch.
constexpr timespec deadline_from_nanoseconds(std::int64_t ns) noexcept { return to_timespec(ns < 0 ? 0 : ns); }

// The reading of a clock, in saturated nanoseconds since its epoch.
template <class Clock>
std::int64_t clock_now() noexcept {
    return saturating_nanoseconds(Clock::now().time_since_epoch());
}

// Nanoseconds from Clock's now until `tp`, saturated: time points at the
// limits of their duration type never overflow.
template <class Clock, class Duration>
std::int64_t nanoseconds_until(const std::chrono::time_point<Clock, Duration>& tp) noexcept {
    return saturating_sub(saturating_nanoseconds(tp.time_since_epoch()), clock_now<Clock>());
}

// A time point of the system clock as an absolute real-time deadline.
template <class Duration>
timespec system_deadline(const std::chrono::time_point<std::chrono::system_clock, Duration>& tp) noexcept {
    return deadline_from_nanoseconds(saturating_nanoseconds(tp.time_since_epoch()));
}

// The real-time deadline that lies `d` from now.
template <class Rep, class Period>
timespec deadline_after(const std::chrono::duration<Rep, Period>& d) noexcept {
    return deadline_from_nanoseconds(
        saturating_add(clock_now<std::chrono::system_clock>(), saturating_nanoseconds(d)));
}

// A time point of the steady clock `d` from now, saturated: the deadline of
// every `..._for(d)`, which measures on the steady clock.
template <class Rep, class Period>
std::chrono::steady_clock::time_point steady_deadline(const std::chrono::duration<Rep, Period>& d) noexcept {
    const std::int64_t ns = saturating_add(clock_now<std::chrono::steady_clock>(), saturating_nanoseconds(d));
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(ns)));
}

// A time point of any clock, as the native calls take it: clock() is the
// native clock to wait on (CLOCK_REALTIME or CLOCK_MONOTONIC) and when() the
// absolute deadline on it. reached() asks the time point's own clock, which
// alone decides that a timed operation has timed out. For a clock other than
// the system and steady clocks, when() is that clock's remaining time
// counted from the steady clock's now; renew() counts it again, before each
// further native wait. The deadline refers to the time point's clock only
// through a function pointer, so it may be passed to out-of-line code.
class deadline {
public:
    template <class Clock, class Duration>
    explicit deadline(const std::chrono::time_point<Clock, Duration>& tp) noexcept
        : target_(saturating_nanoseconds(tp.time_since_epoch())), now_(&clock_now<Clock>) {
        if constexpr (std::is_same<Clock, std::chrono::system_clock>::value) {
            clock_ = CLOCK_REALTIME;
            counted_ = false;
        } else {
            clock_ = CLOCK_MONOTONIC;
            counted_ = !std::is_same<Clock, std::chrono::steady_clock>::value;
        }
        renew();
    }

    clockid_t clock() const noexcept { return clock_; }
    const timespec& when() const noexcept { return when_; }

    // True once the time point's own clock has reached it.
    bool reached() const noexcept { return now_() >= target_; }

    // Whether a native call that timed out at when() has timed out the
    // operation: always for the system and steady clocks, whose native
    // clock is their own; for any other clock once reached().
    bool timed_out() const noexcept { return !counted_ || reached(); }

    // Counts a foreign clock's remaining time again from the steady clock's
    // now; nothing for the system and steady clocks, whose when() is exact.
    void renew() noexcept {
        when_ = deadline_from_nanoseconds(
            counted_ ? saturating_add(clock_now<std::chrono::steady_clock>(), saturating_sub(target_, now_()))
                     : target_);
    }

    // The time from now until when(), on clock(), never negative: what a
    // native call that takes a duration waits.
    timespec remaining() const noexcept {
        const std::int64_t now = clock_ == CLOCK_REALTIME ? clock_now<std::chrono::system_clock>()
                                                          : clock_now<std::chrono::steady_clock>();
        const std::int64_t rest = saturating_sub(to_nanoseconds(when_), now);
        return to_timespec(rest < 0 ? 0 : rest);
    }

private:
    std::int64_t target_;          // the time point, in nanoseconds of its clock
    std::int64_t (*now_)() noexcept;  // that clock's reading
    clockid_t clock_;
    bool counted_;  // when_ is counted from the steady clock, not exact
    timespec when_{};
};

}  // namespace detail
}  // namespace qen_kelvo

#endif
