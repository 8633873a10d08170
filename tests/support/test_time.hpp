// test_time.hpp -- time for the tests: the one "foreign clock" (a user's
// clock that is neither the system nor the steady clock), and the
// real-time deadlines that the tests hand to the `timespec` entry points.
//
// A foreign clock is the case that only the library's one loop over a
// deadline's clock gets right: its time point is waited for on
// CLOCK_MONOTONIC from its distance to that clock's now, and only that
// clock says when it is reached. `paced_clock<Slowdown>` runs at
// 1/Slowdown of the steady clock's pace, an hour (of the steady clock)
// ahead of it, so that a wait which took its time point for a steady one
// would end an hour early, and one that did not re-read the clock would
// end Slowdown times too early.
#ifndef QK_SUPPORT_TEST_TIME_HPP
#define QK_SUPPORT_TEST_TIME_HPP

#include <qen_kelvo/detail/timespec.hpp>

#include <chrono>
#include <cstdint>
#include <ctime>

namespace qk_time {

template <int Slowdown>
struct paced_clock {
    static_assert(Slowdown >= 1, "a clock that never runs faster than the steady clock");
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<paced_clock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept {
        return time_point((std::chrono::steady_clock::now().time_since_epoch() + std::chrono::hours(1)) / Slowdown);
    }
};

// At the steady clock's pace.
using foreign_clock = paced_clock<1>;
// At half of it: a wait until one of its time points lasts twice as long on
// the steady clock.
using half_speed_clock = paced_clock<2>;

// A duration as a timespec, by truncating division (negative stays negative).
template <class Rep, class Period>
timespec duration_to_timespec(const std::chrono::duration<Rep, Period>& d) noexcept {
    return qen_kelvo::detail::to_timespec(qen_kelvo::detail::saturating_nanoseconds(d));
}

// The real-time deadline that lies `d` from now, saturated, never before the
// epoch.
template <class Rep, class Period>
timespec deadline_after(const std::chrono::duration<Rep, Period>& d) noexcept {
    using namespace qen_kelvo::detail;
    return deadline_from_nanoseconds(
        saturating_add(clock_now<std::chrono::system_clock>(), saturating_nanoseconds(d)));
}

// A time point of the system clock as a real-time deadline, never before
// the epoch.
template <class Duration>
timespec system_deadline(const std::chrono::time_point<std::chrono::system_clock, Duration>& tp) noexcept {
    using namespace qen_kelvo::detail;
    return deadline_from_nanoseconds(saturating_nanoseconds(tp.time_since_epoch()));
}

}  // namespace qk_time

#endif
