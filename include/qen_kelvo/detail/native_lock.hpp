// qen_kelvo/detail/native_lock.hpp
//
// The machinery behind the timed tries of the library's mutexes: how a time
// point of any clock becomes native timed-lock calls. It is shared by
// timed_mutex, recursive_timed_mutex and shared_timed_mutex.
//
// - System-clock time points are absolute real-time deadlines, handed once
//   to the native timed lock on CLOCK_REALTIME (pthread_mutex_timedlock,
//   pthread_rwlock_timed*lock).
// - Steady-clock time points are absolute CLOCK_MONOTONIC deadlines, handed
//   once to the native clock lock (pthread_mutex_clocklock,
//   pthread_rwlock_clock*lock), so that a jump of the wall clock neither
//   shortens nor lengthens the wait.
// - Time points of any other clock are waited for in monotonic slices of at
//   most clock_slice_nanoseconds, each recomputed from that clock, until a
//   slice takes the lock or the clock has reached the time point: the
//   deadline is never lost, and never reached early.
// - A deadline that has passed makes one attempt that does not block, as
//   try_lock() does.
// All arithmetic saturates (detail/timespec.hpp): a time point at the limit
// of its duration type means "for ever", never "not at all".
//
// ThreadSanitizer does not model the native clock locks; in a build with it
// steady-clock time points take the sliced path too, on real-time slices.
#ifndef QEN_KELVO_DETAIL_NATIVE_LOCK_HPP
#define QEN_KELVO_DETAIL_NATIVE_LOCK_HPP

#include <qen_kelvo/detail/timespec.hpp>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <type_traits>

#if defined(__SANITIZE_THREAD__)
#  define QEN_KELVO_DETAIL_CLOCK_LOCKS 0
#elif defined(__has_feature)
#  if __has_feature(thread_sanitizer)
#    define QEN_KELVO_DETAIL_CLOCK_LOCKS 0
#  endif
#endif
#ifndef QEN_KELVO_DETAIL_CLOCK_LOCKS
#  define QEN_KELVO_DETAIL_CLOCK_LOCKS 1
#endif

namespace qen_kelvo {
namespace detail {

// The clock of the slices that other clocks are waited for in.
inline constexpr clockid_t slice_clock = QEN_KELVO_DETAIL_CLOCK_LOCKS ? CLOCK_MONOTONIC : CLOCK_REALTIME;

// The absolute deadline on `clock` (CLOCK_MONOTONIC or CLOCK_REALTIME) that
// lies `ns` nanoseconds from now; never before the clock's epoch.
inline timespec native_deadline_after(clockid_t clock, std::int64_t ns) noexcept {
    const std::int64_t now =
        clock == CLOCK_MONOTONIC
            ? saturating_nanoseconds(std::chrono::steady_clock::now().time_since_epoch())
            : saturating_nanoseconds(std::chrono::system_clock::now().time_since_epoch());
    return deadline_from_nanoseconds(saturating_add(now, ns));
}

// Tries to lock until `tp` through `timed(clock, deadline)`, one native
// timed lock until an absolute deadline on CLOCK_REALTIME or
// CLOCK_MONOTONIC that returns true when it took the lock and false when
// the deadline passed (and throws on any other failure). Returns true when
// the lock was taken.
template <class Clock, class Duration, class TimedLock>
bool lock_until(const std::chrono::time_point<Clock, Duration>& tp, TimedLock&& timed) {
    if constexpr (std::is_same<Clock, std::chrono::system_clock>::value) {
        return timed(CLOCK_REALTIME, system_deadline(tp));
    } else if constexpr (QEN_KELVO_DETAIL_CLOCK_LOCKS && std::is_same<Clock, std::chrono::steady_clock>::value) {
        // The steady clock of the standard library is CLOCK_MONOTONIC.
        return timed(CLOCK_MONOTONIC, deadline_from_nanoseconds(saturating_nanoseconds(tp.time_since_epoch())));
    } else {
        for (;;) {
            const std::int64_t rest = nanoseconds_until(tp);
            if (rest <= 0) return timed(CLOCK_REALTIME, timespec{0, 0});
            const std::int64_t slice = rest < clock_slice_nanoseconds ? rest : clock_slice_nanoseconds;
            if (timed(slice_clock, native_deadline_after(slice_clock, slice))) return true;
        }
    }
}

}  // namespace detail
}  // namespace qen_kelvo

#endif
