// qen_kelvo/detail/timespec.hpp
//
// Conversions between std::chrono and the `timespec` values that the
// library's exported waits and sleeps take. Deadlines are absolute times on
// the real-time clock (CLOCK_REALTIME); durations are relative.
//
// Arithmetic is done on a signed 64-bit count of nanoseconds and saturates
// at its limits instead of overflowing, so that a duration such as
// hours::max() means "for ever" rather than "not at all". Deadlines are
// never negative: a deadline before the epoch has passed and becomes 0.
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
    if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (b < 0 && a < std::numeric_limits<std::int64_t>::min() - b) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return a + b;
}

// The nanosecond count of `d`, saturated to the range of std::int64_t.
template <class Rep, class Period>
constexpr std::int64_t saturating_nanoseconds(const std::chrono::duration<Rep, Period>& d) noexcept {
    using ratio = std::ratio_divide<Period, std::nano>;  // nanoseconds per tick
    using limits = std::numeric_limits<std::int64_t>;
    if constexpr (std::is_floating_point<Rep>::value) {
        const long double ns = static_cast<long double>(d.count()) * ratio::num / ratio::den;
        if (!(ns == ns)) return 0;  // not a number
        if (ns >= static_cast<long double>(limits::max())) return limits::max();
        if (ns <= static_cast<long double>(limits::min())) return limits::min();
        return static_cast<std::int64_t>(ns);
    } else {
        const auto count = d.count();
        if constexpr (ratio::den == 1) {
            // Coarser than a nanosecond: multiply, watching for overflow.
            constexpr std::int64_t num = static_cast<std::int64_t>(ratio::num);
            if (count > 0 && static_cast<std::uintmax_t>(count) >
                                 static_cast<std::uintmax_t>(limits::max() / num)) {
                return limits::max();
            }
            if constexpr (std::is_signed<Rep>::value) {
                if (count < 0 && static_cast<std::intmax_t>(count) < limits::min() / num) {
                    return limits::min();
                }
            }
            return static_cast<std::int64_t>(count) * num;
        } else {
            // Finer than, or not a multiple of, a nanosecond: divide first.
            if constexpr (std::is_unsigned<Rep>::value) {
                const std::uintmax_t q = static_cast<std::uintmax_t>(count) / ratio::den;
                if (q > static_cast<std::uintmax_t>(limits::max() / ratio::num)) return limits::max();
                const std::uintmax_t ns = q * ratio::num + static_cast<std::uintmax_t>(count) %
                                                               ratio::den * ratio::num / ratio::den;
                return ns > static_cast<std::uintmax_t>(limits::max()) ? limits::max()
                                                                        : static_cast<std::int64_t>(ns);
            } else {
                const std::intmax_t c = static_cast<std::intmax_t>(count);
                const std::intmax_t q = c / ratio::den;
                const std::intmax_t rem = c % ratio::den;
                if (q > limits::max() / ratio::num) return limits::max();
                if (q < limits::min() / ratio::num) return limits::min();
                return saturating_add(static_cast<std::int64_t>(q * ratio::num),
                                      static_cast<std::int64_t>(rem * ratio::num / ratio::den));
            }
        }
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
    using limits = std::numeric_limits<std::int64_t>;
    const std::int64_t sec = static_cast<std::int64_t>(ts.tv_sec);
    if (sec > limits::max() / nanoseconds_per_second) return limits::max();
    if (sec < limits::min() / nanoseconds_per_second) return limits::min();
    return saturating_add(sec * nanoseconds_per_second, static_cast<std::int64_t>(ts.tv_nsec));
}

// A relative duration as a timespec (negative durations stay negative).
template <class Rep, class Period>
constexpr timespec duration_to_timespec(const std::chrono::duration<Rep, Period>& d) noexcept {
    return to_timespec(saturating_nanoseconds(d));
}

// A deadline on the real-time clock, never before the epoch.
inline timespec deadline_from_nanoseconds(std::int64_t ns) noexcept {
    return to_timespec(ns < 0 ? 0 : ns);
}

// A time point of the system clock as an absolute real-time deadline.
template <class Duration>
timespec system_deadline(const std::chrono::time_point<std::chrono::system_clock, Duration>& tp) noexcept {
    return deadline_from_nanoseconds(saturating_nanoseconds(tp.time_since_epoch()));
}

// A time point of the steady clock as an absolute CLOCK_MONOTONIC deadline
// (the steady clock's epoch is that of CLOCK_MONOTONIC), never negative.
template <class Duration>
timespec monotonic_deadline(const std::chrono::time_point<std::chrono::steady_clock, Duration>& tp) noexcept {
    return deadline_from_nanoseconds(saturating_nanoseconds(tp.time_since_epoch()));
}

// The real-time deadline that lies `ns` nanoseconds from now.
inline timespec deadline_after_nanoseconds(std::int64_t ns) noexcept {
    const std::int64_t now =
        saturating_nanoseconds(std::chrono::system_clock::now().time_since_epoch());
    return deadline_from_nanoseconds(saturating_add(now, ns));
}

// The real-time deadline that lies `d` from now.
template <class Rep, class Period>
timespec deadline_after(const std::chrono::duration<Rep, Period>& d) noexcept {
    return deadline_after_nanoseconds(saturating_nanoseconds(d));
}

// a - b, saturated to the range of std::int64_t.
constexpr std::int64_t saturating_sub(std::int64_t a, std::int64_t b) noexcept {
    if (b < 0 && a > std::numeric_limits<std::int64_t>::max() + b) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (b > 0 && a < std::numeric_limits<std::int64_t>::min() + b) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return a - b;
}

// Nanoseconds from Clock's now until `tp`, saturated: time points at the
// limits of their duration type never overflow.
template <class Clock, class Duration>
std::int64_t nanoseconds_until(const std::chrono::time_point<Clock, Duration>& tp) noexcept {
    return saturating_sub(saturating_nanoseconds(tp.time_since_epoch()),
                          saturating_nanoseconds(Clock::now().time_since_epoch()));
}

// A time point of the steady clock `d` from now, saturated.
template <class Rep, class Period>
std::chrono::steady_clock::time_point steady_deadline(const std::chrono::duration<Rep, Period>& d) noexcept {
    const std::int64_t ns =
        saturating_add(saturating_nanoseconds(std::chrono::steady_clock::now().time_since_epoch()),
                       saturating_nanoseconds(d));
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(ns)));
}

// Waits on clocks other than the system clock are made in real-time slices of
// at most this length, each recomputed from the waited-on clock. A jump of
// the wall clock therefore never shortens such a wait; a backward jump of J
// during a slice makes that one slice last J longer, since the condition
// measures real time.
constexpr std::int64_t clock_slice_nanoseconds = 100 * 1000 * 1000;

// Waits until `tp` of any clock through `wait_until_rt(timespec)`, a wait
// until a real-time deadline that returns true when it ended early (woken,
// joined) and false when its deadline passed. Returns true as soon as one
// slice ends early, false once `tp` has passed. A deadline that has already
// passed still makes one wait, with a deadline that has passed too, so that
// the wait stays an interruption point.
template <class Clock, class Duration, class WaitUntil>
bool wait_until_in_slices(const std::chrono::time_point<Clock, Duration>& tp, WaitUntil&& wait_until_rt) {
    if constexpr (std::is_same<Clock, std::chrono::system_clock>::value) {
        return wait_until_rt(system_deadline(tp));
    } else {
        for (;;) {
            const std::int64_t rest = nanoseconds_until(tp);
            if (rest <= 0) return wait_until_rt(deadline_after_nanoseconds(0));
            const bool sliced = rest > clock_slice_nanoseconds;
            if (wait_until_rt(deadline_after_nanoseconds(sliced ? clock_slice_nanoseconds : rest))) {
                return true;
            }
            if (!sliced && nanoseconds_until(tp) <= 0) return false;
        }
    }
}

}  // namespace detail
}  // namespace qen_kelvo

#endif
