// qen_kelvo/timed_mutex.hpp
//
// `timed_mutex`: a mutex (mutex.hpp) that can also be tried for a time.
// One POSIX mutex of the normal kind, statically initialised (so
// construction cannot fail and never throws). States: free, or held by one
// thread; as for `mutex`, a thread must not lock it while it holds it (not
// detected), and it may be unlocked by another thread than the one that
// locked it.
//
// - lock() blocks until the mutex is free; unlock() releases it; try_lock()
//   never blocks and is false when the mutex is held.
// - try_lock_until(tp) blocks at most until `tp` of tp's clock, try_lock_for(d)
//   at most for `d` measured on the steady clock; both are true when they
//   took the mutex. Steady-clock deadlines are waited for on CLOCK_MONOTONIC
//   (pthread_mutex_clocklock), system-clock ones on CLOCK_REALTIME
//   (pthread_mutex_timedlock), other clocks by the library's one clock rule
//   (detail::deadline, the guide's "How waiting works"); a deadline that has
//   passed makes one try that does not block (detail/native_lock.hpp).
// - None of these is an interruption point: an interruption request neither
//   wakes nor ends a lock or a timed try.
// - Fairness: that of the native mutex (none promised: a thread that
//   unlocks and locks again may get the mutex before a waiting one).
//
// Failures: every native call is repeated while it returns EINTR; any other
// failure is thrown as lock_error carrying the native result, with the text
// "qen_kelvo::timed_mutex::<operation> failed in <call>". The destructor
// ignores failures.
#ifndef QEN_KELVO_TIMED_MUTEX_HPP
#define QEN_KELVO_TIMED_MUTEX_HPP

#include <qen_kelvo/config.hpp>
#include <qen_kelvo/detail/native_mutex.hpp>
#include <qen_kelvo/detail/timespec.hpp>
#include <qen_kelvo/thread_exceptions.hpp>
#include <qen_kelvo/mutex.hpp>

#include <chrono>

namespace qen_kelvo {
namespace detail {

// The timed tries of the pthread-mutex kinds, on top of their untimed
// operations (detail/native_mutex.hpp).
template <const native_mutex_texts& Texts, const pthread_mutex_t& Initial>
class QEN_KELVO_CAPABILITY("mutex") basic_timed_native_mutex : public basic_native_mutex<Texts, Initial> {
public:
    // Tries to take the mutex until `tp`; false when `tp` passed first (or,
    // for a recursive mutex, the depth limit is reached). Throws lock_error.
    template <class Clock, class Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& tp) QEN_KELVO_TRY_ACQUIRE(true)
        {
        return this->timed_lock_until(tp);
    }

    // Tries to take the mutex for `d`, measured on the steady clock.
    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& d) QEN_KELVO_TRY_ACQUIRE(true)
        {
        return try_lock_until(steady_deadline(d));
    }
};

inline constexpr native_mutex_texts timed_mutex_texts = {
    false,
    "qen_kelvo::timed_mutex::lock failed in pthread_mutex_lock",
    "qen_kelvo::timed_mutex::unlock failed in pthread_mutex_unlock",
    "qen_kelvo::timed_mutex::try_lock failed in pthread_mutex_trylock",
    "qen_kelvo::timed_mutex::try_lock_until failed in pthread_mutex_clocklock",
    "qen_kelvo::timed_mutex::try_lock_until failed in pthread_mutex_timedlock",
};

}  // namespace detail

// lock(), unlock() and try_lock() throw lock_error; try_lock_until(tp) and
// try_lock_for(d) as described above.
class QEN_KELVO_CAPABILITY("mutex") timed_mutex : public detail::basic_timed_native_mutex<detail::timed_mutex_texts,
                                                            detail::normal_mutex_initializer> {};

}  // namespace qen_kelvo

#endif
