// qen_kelvo/detail/timespec.hpp
//
// Time for the native calls: nanosecond counts that saturate, their
// `timespec`s, and `deadline`, the one value through which every timed
// operation of the library (condition waits, timed joins, sleeps, timed
// mutexes, semaphores, futures) carries a time point of any clock from
// where it enters to the one place that blocks, with block_until(), the
// one loop that turns it into native calls.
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
// native wait that clock itself says whether the time point is reached;
// the wait goes on, counted again, until it is. Which clock a time point is
// on is decided in the deadline's constructor, which native clock waits for
// it in deadline::native(), and which native call measures that clock in
// by_timed_call(): nowhere else.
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

// An absolute deadline on a native clock, never before the clock's epoch.
constexpr timespec deadline_from_nanoseconds(std::int64_t ns) noexcept { return to_timespec(ns < 0 ? 0 : ns); }

// The reading of a clock, in saturated nanoseconds since its epoch.
template <class Clock>
std::int64_t clock_now() noexcept {
    return saturating_nanoseconds(Clock::now().time_since_epoch());
}

// A time point of the steady clock `d` from now, saturated: the deadline of
// every `..._for(d)`, which measures on the steady clock.
template <class Rep, class Period>
std::chrono::steady_clock::time_point steady_deadline(const std::chrono::duration<Rep, Period>& d) noexcept {
    const std::int64_t ns = saturating_add(clock_now<std::chrono::steady_clock>(), saturating_nanoseconds(d));
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(ns)));
}

// What one native timed call waits for: an absolute `when` on `clock`
// (CLOCK_REALTIME or CLOCK_MONOTONIC). `exact` when the passing of `when`
// is the passing of the deadline itself; otherwise `when` is a slice of the
// wait, or counted from another clock, and only the deadline's own clock
// says whether it has passed.
struct native_time {
    clockid_t clock;
    timespec when;
    bool exact;
};

// Whether `t` is waited for by the POSIX call that measures on
// CLOCK_REALTIME (pthread_cond_timedwait, pthread_mutex_timedlock, ...)
// rather than by the one that names its clock (pthread_cond_clockwait,
// pthread_mutex_clocklock, ...). The one place that chooses between them.
constexpr bool by_timed_call(const native_time& t) noexcept { return t.clock == CLOCK_REALTIME; }

// A time point of any clock, built once where the caller's time enters the
// library and passed down unchanged to the place that blocks, which turns it
// into native calls through block_until() below. The deadline refers to the
// time point's clock only through a function pointer, so it may be passed
// to out-of-line code; its layout is that of every 1.x release.
class deadline {
public:
    template <class Clock, class Duration>
    explicit deadline(const std::chrono::time_point<Clock, Duration>& tp) noexcept
        : at_(), now_(&clock_now<Clock>), on_(std::is_same<Clock, std::chrono::system_clock>::value   ? on_system
                                              : std::is_same<Clock, std::chrono::steady_clock>::value ? on_steady
                                                                                                      : on_foreign) {
        const std::int64_t ns = saturating_nanoseconds(tp.time_since_epoch());
        // The system and steady clocks' time points are native deadlines
        // themselves, never before the epoch; any other clock's keeps its
        // value, which may lie before its epoch.
        at_ = on_ == on_foreign ? to_timespec(ns) : deadline_from_nanoseconds(ns);
    }

    // The real-time deadline `when`, kept unchanged for the native call (a
    // deadline that the call rejects is rejected as the caller gave it).
    static deadline realtime(const timespec& when) noexcept { return deadline(when); }

    // True once the time point's own clock has reached it.
    bool reached() const noexcept { return now_() >= to_nanoseconds(at_); }

    // The native call that waits toward the deadline now. A system-clock
    // deadline is waited on CLOCK_REALTIME, a steady-clock one on
    // CLOCK_MONOTONIC, both exactly. Any other clock's remaining time is
    // counted from the steady clock's now. A caller whose native calls
    // measure only on CLOCK_REALTIME (`clocked_calls` false) waits for a
    // CLOCK_MONOTONIC deadline in slices of at most 100 ms on CLOCK_REALTIME,
    // so that a jump of the wall clock lengthens the wait by one slice at
    // most.
    native_time native(bool clocked_calls) const noexcept {
        if (on_ == on_system) return {CLOCK_REALTIME, at_, true};
        native_time t{CLOCK_MONOTONIC, at_, on_ == on_steady};
        if (!t.exact) {
            const std::int64_t steady_now = clock_now<std::chrono::steady_clock>();
            t.when = deadline_from_nanoseconds(saturating_add(steady_now, saturating_sub(to_nanoseconds(at_), now_())));
        }
        if (clocked_calls) return t;
        constexpr std::int64_t slice = 100 * 1000 * 1000;
        const std::int64_t rest = saturating_sub(to_nanoseconds(t.when), clock_now<std::chrono::steady_clock>());
        return {CLOCK_REALTIME,
                deadline_from_nanoseconds(
                    saturating_add(clock_now<std::chrono::system_clock>(), rest < slice ? rest : slice)),
                false};
    }

    // The wall-clock time at which the deadline lies now, for reports.
    timespec realtime_when() const noexcept {
        return deadline_from_nanoseconds(
            saturating_add(clock_now<std::chrono::system_clock>(), saturating_sub(to_nanoseconds(at_), now_())));
    }

private:
    enum clock_kind : unsigned char { on_system, on_steady, on_foreign };

    explicit deadline(const timespec& when) noexcept
        : at_(when), now_(&clock_now<std::chrono::system_clock>), on_(on_system) {}

    timespec at_;                     // the time point, on its own clock
    std::int64_t (*now_)() noexcept;  // that clock's reading, in nanoseconds
    clock_kind on_;
};

// The one loop over a deadline's clock, shared by every timed operation of
// the library (condition waits, and through them joins and interruptible
// sleeps; plain sleeps; timed locks). `call(t)` makes one native blocking
// call until the native time `t` (deadline::native) and returns true when
// it ended for its own reason (the lock taken, the wait woken) and false
// when `t` passed. Calls are made until one ends for its own reason
// (returns true) or the deadline has passed (returns false): at once when
// the passing of `t` was exact, otherwise once the deadline's own clock has
// reached it, so that no wait ends before its deadline on any clock. The
// first call is always made, whatever the deadline.
template <class Call>
[[gnu::always_inline]] inline bool block_until(const deadline& d, bool clocked_calls, Call&& call) {
    for (;;) {
        const native_time t = d.native(clocked_calls);
        // Read before the call, which is handed t's address: so the compiler
        // knows it unchanged, and a steady or system deadline costs no
        // reading of its clock.
        const bool exact = t.exact;
        if (call(t)) return true;
        if (exact || d.reached()) return false;
    }
}

}  // namespace detail
}  // namespace qen_kelvo

#endif
