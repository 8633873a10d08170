// qen_kelvo/detail/native_lock.hpp
//
// How a time point of any clock becomes native timed-lock calls, for the
// timed tries of timed_mutex, recursive_timed_mutex and shared_timed_mutex:
// the time point becomes a detail::deadline (detail/timespec.hpp), and
// detail::block_until(), the library's one loop over a deadline's clock,
// retries the native timed lock until it takes the lock or the deadline has
// passed, so the deadline is never reached early. A deadline that has
// passed makes one attempt that does not block, as try_lock() does.
//
// ThreadSanitizer does not model the native clock locks
// (pthread_*_clocklock): in a build with it, the timed locks ask the
// deadline for CLOCK_REALTIME calls only, which waits for a CLOCK_MONOTONIC
// deadline in slices (deadline::native). This is the only place that
// knows about it.
#ifndef QEN_KELVO_DETAIL_NATIVE_LOCK_HPP
#define QEN_KELVO_DETAIL_NATIVE_LOCK_HPP

#include <qen_kelvo/detail/timespec.hpp>

#include <chrono>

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

// Tries to lock until `tp` through `timed(t)`, one native timed lock until
// the native time `t` (detail::native_time) that returns true when it took
// the lock and false when `t` passed (and throws on any other failure); a
// native timed lock whose time has passed still takes a free lock. Returns
// true when the lock was taken. Forced inline: out of line, the call, its
// saved registers and the deadline's conversion cost a free timed_mutex
// about forty instructions more than the native timed lock itself.
template <class Clock, class Duration, class TimedLock>
[[gnu::always_inline]] inline bool lock_until(const std::chrono::time_point<Clock, Duration>& tp, TimedLock&& timed) {
    return block_until(deadline(tp), QEN_KELVO_DETAIL_CLOCK_LOCKS != 0, timed);
}

}  // namespace detail
}  // namespace qen_kelvo

#endif
