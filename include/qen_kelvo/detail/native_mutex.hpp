// qen_kelvo/detail/native_mutex.hpp
//
// The native calls behind every mutex kind of the library (mutex,
// timed_mutex, recursive_mutex, recursive_timed_mutex, shared_mutex,
// shared_timed_mutex), written once: each call is made once on the path
// that succeeds, repeated while it returns EINTR, and any other failure is
// thrown as lock_error carrying the native result with the caller's text.
// For a try, the results that mean "held" are EBUSY (a timed try: ETIMEDOUT)
// and, where the kind has a native count that can be exhausted (the depth
// of a recursive mutex, the readers of a read-write lock), EAGAIN too.
//
// Everything here is inline: a lock, an unlock or a try that succeeds is the
// bare native call and one test, with no call of the library in between.
// The lock and unlock steps are forced inline (QEN_KELVO_DETAIL_ALWAYS_INLINE),
// so that the same holds in the units that the library compiles without
// inlining to emit its exported copies. The tries are not forced: forced,
// the compiler laid out a successful try as the cold path of its caller.
#ifndef QEN_KELVO_DETAIL_NATIVE_MUTEX_HPP
#define QEN_KELVO_DETAIL_NATIVE_MUTEX_HPP

#include <qen_kelvo/detail/config.hpp>
#include <qen_kelvo/detail/lock_checks.hpp>
#include <qen_kelvo/detail/native_lock.hpp>
#include <qen_kelvo/detail/lock_failure.hpp>
#include <qen_kelvo/detail/thread_safety.hpp>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <pthread.h>
#include <type_traits>

// Branch hints that C++17 can spell.
#define QEN_KELVO_DETAIL_LIKELY(condition) __builtin_expect(static_cast<bool>(condition), 1)
#define QEN_KELVO_DETAIL_UNLIKELY(condition) __builtin_expect(static_cast<bool>(condition), 0)

namespace qen_kelvo {
namespace detail {

// Given the first result `r` of a native call, repeats `call()` while the
// result is EINTR and returns the first result that is not. Each caller
// comes here only when its first result is not a success (nor, for a try,
// "held"), so that the path that succeeds is the bare native call and one
// test; the retry and the errors thrown after it are the same either way.
// Out of line and cold, it keeps the slow path out of the callers' code;
// hidden, each shared object keeps its own copy out of its exported surface.
template <class Call>
[[gnu::cold, gnu::noinline, gnu::visibility("hidden")]] int retry_on_eintr(int r, Call call) {
    while (r == EINTR) r = call();
    return r;
}

// The same for a call that must succeed (a blocking lock, an unlock): the
// retry and the throw of lock_error with `text` after it. Kept whole out of
// line, so that the caller sets up no frame for the exception it might
// build: its successful path is the native call, one test and a return.
template <class Call>
[[gnu::cold, gnu::noinline, gnu::visibility("hidden")]] void retry_or_throw(int r, Call call, const char* text) {
    while (r == EINTR) r = call();
    if (r != 0) runtime::throw_lock_error(r, text);
}

QEN_KELVO_DETAIL_ALWAYS_INLINE void native_mutex_lock(pthread_mutex_t* m, lock_kind kind, const char* text) {
    const int r = mutex_lock_call(m, kind);
    if (QEN_KELVO_DETAIL_UNLIKELY(r != 0)) retry_or_throw(r, [m, kind] { return mutex_lock_call(m, kind); }, text);
}

QEN_KELVO_DETAIL_ALWAYS_INLINE void native_mutex_unlock(pthread_mutex_t* m, lock_kind kind, const char* text) {
    const int r = mutex_unlock_call(m, kind);
    if (QEN_KELVO_DETAIL_UNLIKELY(r != 0)) retry_or_throw(r, [m, kind] { return mutex_unlock_call(m, kind); }, text);
}

inline bool native_mutex_try_lock(pthread_mutex_t* m, bool recursive, const char* text) {
    int r = pthread_mutex_trylock(m);
    if (QEN_KELVO_DETAIL_LIKELY(r == 0)) return true;
    if (r == EBUSY || (recursive && r == EAGAIN)) return false;
    r = retry_on_eintr(r, [m] { return pthread_mutex_trylock(m); });
    if (r == 0) return true;
    if (r == EBUSY || (recursive && r == EAGAIN)) return false;
    runtime::throw_lock_error(r, text);
}

// One native timed lock until the native time `t`.
inline int native_mutex_timed_call(pthread_mutex_t* m, const native_time& t) noexcept {
#if QEN_KELVO_DETAIL_CLOCK_LOCKS
    return by_timed_call(t) ? pthread_mutex_timedlock(m, &t.when) : pthread_mutex_clocklock(m, t.clock, &t.when);
#else
    return pthread_mutex_timedlock(m, &t.when);
#endif
}

// One timed lock until the native time `t`: true when taken, false when
// `t` passed.
inline bool native_mutex_lock_until(pthread_mutex_t* m, const native_time& t, bool recursive,
                                    const char* clock_text, const char* timed_text) {
    int r = native_mutex_timed_call(m, t);
    if (QEN_KELVO_DETAIL_LIKELY(r == 0)) return true;
    if (r == ETIMEDOUT || (recursive && r == EAGAIN)) return false;
    r = retry_on_eintr(r, [m, &t] { return native_mutex_timed_call(m, t); });
    if (r == 0) return true;
    if (r == ETIMEDOUT || (recursive && r == EAGAIN)) return false;
    runtime::throw_lock_error(r, by_timed_call(t) ? timed_text : clock_text);
}

QEN_KELVO_DETAIL_ALWAYS_INLINE void native_mutex_destroy(pthread_mutex_t* m) noexcept {
    int r;
    do {
        r = pthread_mutex_destroy(m);
    } while (r == EINTR);
}

// The texts of one pthread-mutex kind, "qen_kelvo::<class>::<operation>
// failed in <call>", and whether it is recursive.
struct native_mutex_texts {
    bool recursive;
    const char* lock;
    const char* unlock;
    const char* try_lock;
    const char* clocklock;
    const char* timedlock;
};

// The body of timed_mutex, recursive_mutex and recursive_timed_mutex: one
// statically initialised pthread mutex (construction cannot fail), the
// untimed operations, and with `timed` the timed tries. `Texts` names a
// native_mutex_texts constant; `Initial` a pthread_mutex_t one.
//
// Every lock and unlock goes through the switch table, every try through
// lock_call (detail/lock_checks.hpp), so that the checked mode sees it; the
// class is a capability for Clang's thread-safety analysis
// (qen_kelvo/thread_safety.hpp), as are the kinds built on it, which takes
// the attributes of its lock members on trust (the hold is the native
// call's).
template <const native_mutex_texts& Texts, const pthread_mutex_t& Initial>
class QEN_KELVO_CAPABILITY("mutex") basic_native_mutex {
public:
    basic_native_mutex() noexcept = default;
    ~basic_native_mutex() {
        lock_destroyed(this);
        native_mutex_destroy(&native_mutex);
    }

    basic_native_mutex(const basic_native_mutex&) = delete;
    basic_native_mutex& operator=(const basic_native_mutex&) = delete;

    // The checked mode sees the lock and the unlock through the switch
    // table, by the address of native_mutex, which is this object's.
    QEN_KELVO_DETAIL_ALWAYS_INLINE void lock() QEN_KELVO_ACQUIRE() {
        static_assert(std::is_standard_layout<basic_native_mutex>::value, "native_mutex is at the mutex's address");
        native_mutex_lock(&native_mutex, kind, Texts.lock);
    }
    QEN_KELVO_DETAIL_ALWAYS_INLINE void unlock() QEN_KELVO_RELEASE() {
        native_mutex_unlock(&native_mutex, kind, Texts.unlock);
    }
    QEN_KELVO_DETAIL_ALWAYS_INLINE bool try_lock() QEN_KELVO_TRY_ACQUIRE(true) {
        return lock_call<lock_step::try_lock>(this, kind, [this]() QEN_KELVO_DETAIL_ALWAYS_INLINE_LAMBDA {
            return native_mutex_try_lock(&native_mutex, Texts.recursive, Texts.try_lock);
        });
    }

    using native_handle_type = pthread_mutex_t*;
    native_handle_type native_handle() noexcept { return &native_mutex; }

protected:
    template <class Clock, class Duration>
    bool timed_lock_until(const std::chrono::time_point<Clock, Duration>& tp) {
        return lock_call<lock_step::try_lock>(this, kind, [&] {
            return lock_until(tp, [this](const native_time& t) {
                return native_mutex_lock_until(&native_mutex, t, Texts.recursive, Texts.clocklock, Texts.timedlock);
            });
        });
    }

private:
    static constexpr lock_kind kind = Texts.recursive ? lock_recursive : lock_plain;

    pthread_mutex_t native_mutex = Initial;
};

inline constexpr pthread_mutex_t normal_mutex_initializer = PTHREAD_MUTEX_INITIALIZER;
#if !defined(PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP)
#  error "qen_kelvo needs the GNU C library's static initialiser of recursive mutexes"
#endif
inline constexpr pthread_mutex_t recursive_mutex_initializer = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

// The native calls of the read-write locks, with EINTR retried and the
// library's errors thrown; the texts are the caller's.
#if !defined(PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP)
#  error "qen_kelvo needs the GNU C library's static initialiser of writer-preferring read-write locks"
#endif
class native_rwlock {
public:
    native_rwlock() noexcept = default;
    ~native_rwlock() {
        int r;
        do {
            r = pthread_rwlock_destroy(&native);
        } while (r == EINTR);
    }
    native_rwlock(const native_rwlock&) = delete;
    native_rwlock& operator=(const native_rwlock&) = delete;

    // The blocking lock and the unlock, exclusive or `shared`, through the
    // switch table's read-write calls, so that the checked mode sees them by the
    // address of `native`, which is the owning mutex's.
    QEN_KELVO_DETAIL_ALWAYS_INLINE void lock(bool shared, const char* text) {
        const int r = rwlock_lock_call(&native, shared);
        if (QEN_KELVO_DETAIL_UNLIKELY(r != 0)) {
            retry_or_throw(r, [this, shared] { return rwlock_lock_call(&native, shared); }, text);
        }
    }
    QEN_KELVO_DETAIL_ALWAYS_INLINE void unlock(bool shared, const char* text) {
        const int r = rwlock_unlock_call(&native, shared);
        if (QEN_KELVO_DETAIL_UNLIKELY(r != 0)) {
            retry_or_throw(r, [this, shared] { return rwlock_unlock_call(&native, shared); }, text);
        }
    }

    template <int (*Call)(pthread_rwlock_t*)>
    bool try_run(bool shared, const char* text) {
        int r = Call(&native);
        if (QEN_KELVO_DETAIL_LIKELY(r == 0)) return true;
        if (r == EBUSY || (shared && r == EAGAIN)) return false;
        r = retry_on_eintr(r, [this] { return Call(&native); });
        if (r == 0) return true;
        if (r == EBUSY || (shared && r == EAGAIN)) return false;
        runtime::throw_lock_error(r, text);
    }

    template <class Clock, class Duration>
    bool run_until(const std::chrono::time_point<Clock, Duration>& tp, bool shared, const char* clock_text,
                   const char* timed_text) {
        return lock_until(tp, [&](const native_time& t) {
            int r = timed_call(shared, t);
            if (QEN_KELVO_DETAIL_LIKELY(r == 0)) return true;
            if (r == ETIMEDOUT || (shared && r == EAGAIN)) return false;
            r = retry_on_eintr(r, [this, shared, &t] { return timed_call(shared, t); });
            if (r == 0) return true;
            if (r == ETIMEDOUT || (shared && r == EAGAIN)) return false;
            runtime::throw_lock_error(r, by_timed_call(t) ? timed_text : clock_text);
        });
    }

    pthread_rwlock_t native = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;

private:
    // One native timed lock, shared or exclusive, until the native time `t`.
    int timed_call(bool shared, const native_time& t) noexcept {
#if QEN_KELVO_DETAIL_CLOCK_LOCKS
        if (!by_timed_call(t)) {
            return shared ? pthread_rwlock_clockrdlock(&native, t.clock, &t.when)
                          : pthread_rwlock_clockwrlock(&native, t.clock, &t.when);
        }
#endif
        return shared ? pthread_rwlock_timedrdlock(&native, &t.when) : pthread_rwlock_timedwrlock(&native, &t.when);
    }
};

}  // namespace detail
}  // namespace qen_kelvo

#endif
