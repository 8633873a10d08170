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
#include <qen_kelvo/detail/native_lock.hpp>
#include <qen_kelvo/detail/timespec.hpp>
#include <qen_kelvo/exceptions.hpp>
#include <qen_kelvo/mutex.hpp>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <pthread.h>

namespace qen_kelvo {
namespace detail {

// The native calls of the mutex kinds, with EINTR retried (off the path
// that succeeds, see retry_interrupted in mutex.hpp) and the library's
// errors thrown. For a try, the results that mean "held" are EBUSY, and with
// `recursive` EAGAIN (the recursion limit) too.
inline void native_mutex_lock(pthread_mutex_t* m, const char* text) {
    int r = pthread_mutex_lock(m);
    if (QEN_KELVO_DETAIL_UNLIKELY(r != 0)) {
        r = retry_interrupted(r, [m] { return pthread_mutex_lock(m); });
        if (r != 0) throw_exception(lock_error(r, text));
    }
}

inline void native_mutex_unlock(pthread_mutex_t* m, const char* text) {
    int r = pthread_mutex_unlock(m);
    if (QEN_KELVO_DETAIL_UNLIKELY(r != 0)) {
        r = retry_interrupted(r, [m] { return pthread_mutex_unlock(m); });
        if (r != 0) throw_exception(lock_error(r, text));
    }
}

inline bool native_mutex_try_lock(pthread_mutex_t* m, bool recursive, const char* text) {
    int r = pthread_mutex_trylock(m);
    if (QEN_KELVO_DETAIL_LIKELY(r == 0)) return true;
    if (r == EBUSY || (recursive && r == EAGAIN)) return false;
    r = retry_interrupted(r, [m] { return pthread_mutex_trylock(m); });
    if (r == 0) return true;
    if (r == EBUSY || (recursive && r == EAGAIN)) return false;
    throw_exception(lock_error(r, text));
}

// One native timed lock until `deadline` on `clock`.
inline int native_mutex_timed_call(pthread_mutex_t* m, clockid_t clock, const timespec& deadline) noexcept {
#if QEN_KELVO_DETAIL_CLOCK_LOCKS
    return clock == CLOCK_REALTIME ? pthread_mutex_timedlock(m, &deadline)
                                   : pthread_mutex_clocklock(m, clock, &deadline);
#else
    (void)clock;
    return pthread_mutex_timedlock(m, &deadline);
#endif
}

// One timed lock until `deadline` on `clock`: true when taken, false when
// the deadline passed.
inline bool native_mutex_lock_until(pthread_mutex_t* m, clockid_t clock, const timespec& deadline,
                                    bool recursive, const char* clock_text, const char* timed_text) {
    int r = native_mutex_timed_call(m, clock, deadline);
    if (QEN_KELVO_DETAIL_LIKELY(r == 0)) return true;
    if (r == ETIMEDOUT || (recursive && r == EAGAIN)) return false;
    r = retry_interrupted(r, [m, clock, &deadline] { return native_mutex_timed_call(m, clock, deadline); });
    if (r == 0) return true;
    if (r == ETIMEDOUT || (recursive && r == EAGAIN)) return false;
    throw_exception(lock_error(r, clock == CLOCK_REALTIME ? timed_text : clock_text));
}

inline void native_mutex_destroy(pthread_mutex_t* m) noexcept {
    int r;
    do {
        r = pthread_mutex_destroy(m);
    } while (r == EINTR);
}

}  // namespace detail

class timed_mutex {
public:
    timed_mutex() noexcept = default;
    ~timed_mutex() { detail::native_mutex_destroy(&native_mutex); }

    timed_mutex(const timed_mutex&) = delete;
    timed_mutex& operator=(const timed_mutex&) = delete;

    // Blocks until the calling thread holds the mutex. Throws lock_error.
    void lock() { detail::native_mutex_lock(&native_mutex, "qen_kelvo::timed_mutex::lock failed in pthread_mutex_lock"); }

    // Releases the mutex. Throws lock_error.
    void unlock() {
        detail::native_mutex_unlock(&native_mutex, "qen_kelvo::timed_mutex::unlock failed in pthread_mutex_unlock");
    }

    // Takes the mutex if it is free; false when it is held. Throws lock_error.
    bool try_lock() {
        return detail::native_mutex_try_lock(&native_mutex, false,
                                             "qen_kelvo::timed_mutex::try_lock failed in pthread_mutex_trylock");
    }

    // Tries to take the mutex until `tp`; false when `tp` passed first.
    // Throws lock_error.
    template <class Clock, class Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& tp) {
        return detail::lock_until(tp, [this](clockid_t clock, const timespec& deadline) {
            return detail::native_mutex_lock_until(
                &native_mutex, clock, deadline, false,
                "qen_kelvo::timed_mutex::try_lock_until failed in pthread_mutex_clocklock",
                "qen_kelvo::timed_mutex::try_lock_until failed in pthread_mutex_timedlock");
        });
    }

    // Tries to take the mutex for `d`, measured on the steady clock.
    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& d) {
        return try_lock_until(detail::steady_deadline(d));
    }

    using native_handle_type = pthread_mutex_t*;
    native_handle_type native_handle() noexcept { return &native_mutex; }

private:
    pthread_mutex_t native_mutex = PTHREAD_MUTEX_INITIALIZER;
};

}  // namespace qen_kelvo

#endif
