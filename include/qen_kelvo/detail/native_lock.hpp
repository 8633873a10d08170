// qen_kelvo/detail/native_lock.hpp
//
// How a time point of any clock becomes native timed-lock calls, for the
// timed tries of timed_mutex, recursive_timed_mutex and shared_timed_mutex.
// The time point becomes a detail::deadline (detail/timespec.hpp), whose
// clock rule is the library's one rule; lock_until() retries the native
// timed lock until it takes the lock or the time point's own clock has
// reached the time point, so the deadline is never reached early. A
// deadline that has passed makes one attempt that does not block, as
// try_lock() does.
//
// ThreadSanitizer does not model the native clock locks
// (pthread_*_clocklock): in a build with it, CLOCK_MONOTONIC deadlines are
// waited for on CLOCK_REALTIME in slices of at most 100 ms, each counted
// again from the monotonic deadline, so that a jump of the wall clock
// lengthens a wait by at most one slice. This is the only place that
// knows about it.
#ifndef QEN_KELVO_DETAIL_NATIVE_LOCK_HPP
#define QEN_KELVO_DETAIL_NATIVE_LOCK_HPP

#include <qen_kelvo/config.hpp>
#include <qen_kelvo/detail/timespec.hpp>

#include <chrono>
#include <cstdint>
#include <ctime>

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

// One native timed lock call for `d`: its clock, its absolute deadline, and
// whether that deadline is d.when() itself rather than a slice of it.
struct native_lock_deadline {
    clockid_t clock;
    timespec when;
    bool whole;
};

inline native_lock_deadline native_lock_deadline_of(const deadline& d) noexcept {
    if (QEN_KELVO_DETAIL_CLOCK_LOCKS || d.clock() == CLOCK_REALTIME) return {d.clock(), d.when(), true};
    constexpr std::int64_t slice = 100 * 1000 * 1000;
    const std::int64_t rest = to_nanoseconds(d.remaining());
    return {CLOCK_REALTIME,
            deadline_from_nanoseconds(
                saturating_add(clock_now<std::chrono::system_clock>(), rest < slice ? rest : slice)),
            false};
}

// Tries to lock until `tp` through `timed(clock, deadline)`, one native
// timed lock until an absolute deadline on CLOCK_REALTIME or
// CLOCK_MONOTONIC that returns true when it took the lock and false when
// the deadline passed (and throws on any other failure); a native timed
// lock whose deadline has passed still takes a free lock. Returns true when
// the lock was taken. Forced inline: out of line, the call, its saved
// registers and the deadline's conversion cost a free timed_mutex about
// forty instructions more than the native timed lock itself.
template <class Clock, class Duration, class TimedLock>
QEN_KELVO_DETAIL_ALWAYS_INLINE bool lock_until(const std::chrono::time_point<Clock, Duration>& tp, TimedLock&& timed) {
    deadline d(tp);
    for (;;) {
        const native_lock_deadline call = native_lock_deadline_of(d);
        if (timed(call.clock, call.when)) return true;
        if (call.whole ? d.timed_out() : d.reached()) return false;
        d.renew();
    }
}

}  // namespace detail
}  // namespace qen_kelvo

#endif
