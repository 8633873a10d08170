// qen_kelvo/recursive_mutex.hpp
//
// `recursive_mutex` and `recursive_timed_mutex`: mutexes that the thread
// holding them may lock again. One POSIX mutex of the recursive kind each,
// statically initialised (construction cannot fail and never throws).
// States: free, or held by one thread with a depth of 1 or more; each
// lock() or successful try by the holder adds one, each unlock() takes one
// away, and the mutex is free again at depth 0. Only the holder may unlock:
// an unlock by another thread (or of a free mutex) is refused by the native
// mutex and thrown as lock_error EPERM.
//
// - lock() blocks until the mutex is free or held by the calling thread.
// - try_lock() never blocks; it is false when another thread holds the
//   mutex, and also when the native depth limit is reached (EAGAIN), as the
//   standard's recursive mutexes fail a try there.
// - recursive_timed_mutex::try_lock_until(tp) / try_lock_for(d) block at
//   most until `tp` / for `d` on the steady clock, with the clock rules of
//   timed_mutex.hpp; they succeed at once for the holder.
// - None of these is an interruption point.
// - Fairness: that of the native mutex (none promised).
//
// Failures: every native call is repeated while it returns EINTR; lock()
// past the depth limit and every other failure are thrown as lock_error
// carrying the native result, with the text
// "qen_kelvo::<class>::<operation> failed in <call>". The destructor ignores
// failures.
#ifndef QEN_KELVO_RECURSIVE_MUTEX_HPP
#define QEN_KELVO_RECURSIVE_MUTEX_HPP

#include <qen_kelvo/config.hpp>
#include <qen_kelvo/detail/native_lock.hpp>
#include <qen_kelvo/detail/timespec.hpp>
#include <qen_kelvo/exceptions.hpp>
#include <qen_kelvo/timed_mutex.hpp>

#include <chrono>
#include <ctime>
#include <pthread.h>

#if !defined(PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP)
#  error "qen_kelvo needs the GNU C library's static initialiser of recursive mutexes"
#endif

namespace qen_kelvo {

class recursive_mutex {
public:
    recursive_mutex() noexcept = default;
    ~recursive_mutex() { detail::native_mutex_destroy(&native_mutex); }

    recursive_mutex(const recursive_mutex&) = delete;
    recursive_mutex& operator=(const recursive_mutex&) = delete;

    // Blocks until the mutex is free or held by the calling thread, then
    // adds one to its depth. Throws lock_error.
    void lock() {
        detail::native_mutex_lock(&native_mutex, "qen_kelvo::recursive_mutex::lock failed in pthread_mutex_lock");
    }

    // Takes one away from the depth. Throws lock_error (EPERM when the
    // calling thread does not hold the mutex).
    void unlock() {
        detail::native_mutex_unlock(&native_mutex,
                                    "qen_kelvo::recursive_mutex::unlock failed in pthread_mutex_unlock");
    }

    // As lock() without blocking; false when another thread holds the mutex
    // or the depth limit is reached. Throws lock_error.
    bool try_lock() {
        return detail::native_mutex_try_lock(&native_mutex, true,
                                             "qen_kelvo::recursive_mutex::try_lock failed in pthread_mutex_trylock");
    }

    using native_handle_type = pthread_mutex_t*;
    native_handle_type native_handle() noexcept { return &native_mutex; }

private:
    pthread_mutex_t native_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
};

class recursive_timed_mutex {
public:
    recursive_timed_mutex() noexcept = default;
    ~recursive_timed_mutex() { detail::native_mutex_destroy(&native_mutex); }

    recursive_timed_mutex(const recursive_timed_mutex&) = delete;
    recursive_timed_mutex& operator=(const recursive_timed_mutex&) = delete;

    // As recursive_mutex.
    void lock() {
        detail::native_mutex_lock(&native_mutex,
                                  "qen_kelvo::recursive_timed_mutex::lock failed in pthread_mutex_lock");
    }
    void unlock() {
        detail::native_mutex_unlock(&native_mutex,
                                    "qen_kelvo::recursive_timed_mutex::unlock failed in pthread_mutex_unlock");
    }
    bool try_lock() {
        return detail::native_mutex_try_lock(
            &native_mutex, true, "qen_kelvo::recursive_timed_mutex::try_lock failed in pthread_mutex_trylock");
    }

    // Tries to lock until `tp`; false when `tp` passed first or the depth
    // limit is reached. Throws lock_error.
    template <class Clock, class Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& tp) {
        return detail::lock_until(tp, [this](clockid_t clock, const timespec& deadline) {
            return detail::native_mutex_lock_until(
                &native_mutex, clock, deadline, true,
                "qen_kelvo::recursive_timed_mutex::try_lock_until failed in pthread_mutex_clocklock",
                "qen_kelvo::recursive_timed_mutex::try_lock_until failed in pthread_mutex_timedlock");
        });
    }

    // Tries to lock for `d`, measured on the steady clock.
    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& d) {
        return try_lock_until(detail::steady_deadline(d));
    }

    using native_handle_type = pthread_mutex_t*;
    native_handle_type native_handle() noexcept { return &native_mutex; }

private:
    pthread_mutex_t native_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
};

}  // namespace qen_kelvo

#endif
