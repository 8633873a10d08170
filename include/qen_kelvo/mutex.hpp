// qen_kelvo/mutex.hpp
//
// `mutex`: the library's lock, one POSIX mutex with default attributes (not
// recursive, not error-checking). Locking and unlocking repeat the native
// call while it returns EINTR; any other failure is thrown as lock_error
// carrying the native result. A failed pthread_mutex_init is thrown as
// thread_resource_error. try_lock() never blocks: false when the mutex is
// held (EBUSY), lock_error for any other failure. With lock(), try_lock()
// and unlock() a mutex is a standard Lockable, so std::lock, std::try_lock
// and std::scoped_lock work on it. The timed and recursive kinds are in
// timed_mutex.hpp and recursive_mutex.hpp.
//
// `unique_lock<M>`: the scoped owner of a mutex that the condition waits
// take (with M = mutex), usable on every mutex of the library. It remembers
// whether it holds its mutex (`owns_lock()`) and refuses inconsistent
// requests: lock(), try_lock() and the timed tries without a mutex (EPERM)
// or while owning (EDEADLK), unlock() without a mutex or without owning
// (EPERM). A refused request leaves the lock and its mutex exactly as they
// were. The timed tries and the constructors taking a duration or a time
// point need a mutex with try_lock_for / try_lock_until.
//
// No lock of a mutex is an interruption point: lock() blocks until the
// mutex is free whatever interruption requests arrive, and the timed tries
// block at most until their deadline.
//
// `lock_guard<mutex>`: locks on construction, unlocks on destruction.
//
// Memory ordering: an unlock of a mutex synchronises with the next lock of
// it, as for any POSIX mutex. A mutex may be unlocked by a thread other than
// the one that locked it (the at-thread-exit notifications rely on this). A
// thread must not lock a mutex it already holds: the mutex does not detect
// that. A unique_lock belongs to one thread at a time.
#ifndef QEN_KELVO_MUTEX_HPP
#define QEN_KELVO_MUTEX_HPP

#include <qen_kelvo/config.hpp>
#include <qen_kelvo/thread_exceptions.hpp>

#include <cerrno>
#include <chrono>
#include <pthread.h>

// Branch hints that C++17 can spell.
#define QEN_KELVO_DETAIL_LIKELY(condition) __builtin_expect(static_cast<bool>(condition), 1)
#define QEN_KELVO_DETAIL_UNLIKELY(condition) __builtin_expect(static_cast<bool>(condition), 0)

namespace qen_kelvo {
namespace detail {

// The EINTR retry of the native calls of every mutex of the library: given
// the first result `r` of a call, repeats `call()` while the result is EINTR
// and returns the first result that is not. Each lock, unlock and try makes
// its native call once and comes here only when that result is not 0 (nor,
// for a try, "held" or "timed out"), so that the path that succeeds is the
// bare native call and one test; the
// retry and the errors thrown after it are the same either way. Out of line
// and cold, it keeps the slow path out of the callers' code; hidden, each
// shared object keeps its own copy out of its exported surface.
template <class Call>
[[gnu::cold, gnu::noinline, gnu::visibility("hidden")]] int retry_interrupted(int r, Call call) {
    while (r == EINTR) r = call();
    return r;
}

}  // namespace detail

// Tags that choose a unique_lock or lock_guard constructor.
struct defer_lock_t {
    explicit defer_lock_t() = default;
};
struct adopt_lock_t {
    explicit adopt_lock_t() = default;
};
struct try_to_lock_t {
    explicit try_to_lock_t() = default;
};
inline constexpr defer_lock_t defer_lock{};
inline constexpr adopt_lock_t adopt_lock{};
inline constexpr try_to_lock_t try_to_lock{};

class QEN_KELVO_API mutex {
public:
    // Throws thread_resource_error carrying the result of pthread_mutex_init.
    mutex() {
        const int r = pthread_mutex_init(&native_mutex, nullptr);
        if (r != 0) {
            throw_exception(
                thread_resource_error(r, "qen_kelvo:: mutex constructor failed in pthread_mutex_init"));
        }
    }

    // Destroys the native mutex; never throws.
    ~mutex() {
        int r;
        do {
            r = pthread_mutex_destroy(&native_mutex);
        } while (r == EINTR);
    }

    mutex(const mutex&) = delete;
    mutex& operator=(const mutex&) = delete;

    // Blocks until the calling thread holds the mutex. Throws lock_error.
    void lock() {
        int r = pthread_mutex_lock(&native_mutex);
        if (QEN_KELVO_DETAIL_UNLIKELY(r != 0)) {
            r = detail::retry_interrupted(r, [this] { return pthread_mutex_lock(&native_mutex); });
            if (r != 0) throw_exception(lock_error(r, "kelvo: mutex lock failed in pthread_mutex_lock"));
        }
    }

    // Releases the mutex. Throws lock_error.
    void unlock() {
        int r = pthread_mutex_unlock(&native_mutex);
        if (QEN_KELVO_DETAIL_UNLIKELY(r != 0)) {
            r = detail::retry_interrupted(r, [this] { return pthread_mutex_unlock(&native_mutex); });
            if (r != 0) throw_exception(lock_error(r, "kelvo: mutex unlock failed in pthread_mutex_unlock"));
        }
    }

    // Takes the mutex if it is free, without blocking: true when taken,
    // false when another thread holds it. Throws lock_error for any other
    // result of pthread_mutex_trylock.
    bool try_lock() {
        int r = pthread_mutex_trylock(&native_mutex);
        if (QEN_KELVO_DETAIL_LIKELY(r == 0)) return true;
        if (r == EBUSY) return false;
        r = detail::retry_interrupted(r, [this] { return pthread_mutex_trylock(&native_mutex); });
        if (r == 0) return true;
        if (r == EBUSY) return false;
        throw_exception(lock_error(r, "qen_kelvo::mutex::try_lock failed in pthread_mutex_trylock"));
    }

private:
    pthread_mutex_t native_mutex;
};

template <class Mutex>
class QEN_KELVO_API unique_lock {
public:
    using mutex_type = Mutex;

    // A lock without a mutex.
    unique_lock() noexcept : mutex_ptr(nullptr), owns(false) {}

    // Takes `m` and locks it; errors of lock() leave the constructor.
    explicit unique_lock(Mutex& m) : mutex_ptr(&m), owns(false) { lock(); }

    // Takes `m` without locking it.
    unique_lock(Mutex& m, defer_lock_t) noexcept : mutex_ptr(&m), owns(false) {}

    // Takes `m`, which the calling thread has already locked.
    unique_lock(Mutex& m, adopt_lock_t) noexcept : mutex_ptr(&m), owns(true) {}

    // Takes `m` and tries once to lock it, without blocking.
    unique_lock(Mutex& m, try_to_lock_t) : mutex_ptr(&m), owns(false) { owns = m.try_lock(); }

    // Takes `m` and tries to lock it until `tp` / for `d`.
    template <class Clock, class Duration>
    unique_lock(Mutex& m, const std::chrono::time_point<Clock, Duration>& tp) : mutex_ptr(&m), owns(false) {
        owns = m.try_lock_until(tp);
    }
    template <class Rep, class Period>
    unique_lock(Mutex& m, const std::chrono::duration<Rep, Period>& d) : mutex_ptr(&m), owns(false) {
        owns = m.try_lock_for(d);
    }

    unique_lock(const unique_lock&) = delete;
    unique_lock& operator=(const unique_lock&) = delete;

    unique_lock(unique_lock&& other) noexcept : mutex_ptr(other.mutex_ptr), owns(other.owns) {
        other.mutex_ptr = nullptr;
        other.owns = false;
    }

    // Unlocks the mutex held so far, if owned, then takes over `other`'s.
    unique_lock& operator=(unique_lock&& other) {
        if (this != &other) {
            if (owns) mutex_ptr->unlock();
            mutex_ptr = other.mutex_ptr;
            owns = other.owns;
            other.mutex_ptr = nullptr;
            other.owns = false;
        }
        return *this;
    }

    // Unlocks the mutex if this lock owns it; a lock_error of that unlock
    // leaves the destructor.
    ~unique_lock() noexcept(false) {
        if (owns) mutex_ptr->unlock();
    }

    // Throws lock_error EPERM "kelvo unique_lock has no mutex" or EDEADLK
    // "kelvo unique_lock owns already the mutex"; a failing mutex::lock
    // leaves owns_lock() false.
    void lock() {
        if (mutex_ptr == nullptr) throw_exception(lock_error(EPERM, "kelvo unique_lock has no mutex"));
        if (owns) throw_exception(lock_error(EDEADLK, "kelvo unique_lock owns already the mutex"));
        mutex_ptr->lock();
        owns = true;
    }

    // Tries once to lock, without blocking; returns owns_lock(). Refuses as
    // lock() does; a failing try leaves owns_lock() false.
    bool try_lock() {
        check_can_lock();
        owns = mutex_ptr->try_lock();
        return owns;
    }

    // Tries to lock until `tp` / for `d`; returns owns_lock(). Refuses as
    // lock() does.
    template <class Clock, class Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& tp) {
        check_can_lock();
        owns = mutex_ptr->try_lock_until(tp);
        return owns;
    }
    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& d) {
        check_can_lock();
        owns = mutex_ptr->try_lock_for(d);
        return owns;
    }

    // Throws lock_error EPERM "kelvo unique_lock has no mutex" or
    // "kelvo unique_lock doesn't own the mutex"; a failing mutex::unlock
    // leaves owns_lock() true.
    void unlock() {
        if (mutex_ptr == nullptr) throw_exception(lock_error(EPERM, "kelvo unique_lock has no mutex"));
        if (!owns) throw_exception(lock_error(EPERM, "kelvo unique_lock doesn't own the mutex"));
        mutex_ptr->unlock();
        owns = false;
    }

    // Hands the mutex over without unlocking it; the lock is left empty.
    Mutex* release() noexcept {
        Mutex* const m = mutex_ptr;
        mutex_ptr = nullptr;
        owns = false;
        return m;
    }

    void swap(unique_lock& other) noexcept {
        Mutex* const m = mutex_ptr;
        const bool o = owns;
        mutex_ptr = other.mutex_ptr;
        owns = other.owns;
        other.mutex_ptr = m;
        other.owns = o;
    }

    bool owns_lock() const noexcept { return owns; }
    explicit operator bool() const noexcept { return owns; }
    Mutex* mutex() const noexcept { return mutex_ptr; }

private:
    void check_can_lock() const {
        if (mutex_ptr == nullptr) throw_exception(lock_error(EPERM, "kelvo unique_lock has no mutex"));
        if (owns) throw_exception(lock_error(EDEADLK, "kelvo unique_lock owns already the mutex"));
    }

    Mutex* mutex_ptr;
    bool owns;
};

// Locks on construction and unlocks on destruction.
template <class Mutex>
class lock_guard {
public:
    using mutex_type = Mutex;

    explicit lock_guard(Mutex& m) : m_(m) { m_.lock(); }
    lock_guard(Mutex& m, adopt_lock_t) noexcept : m_(m) {}
    ~lock_guard() noexcept(false) { m_.unlock(); }

    lock_guard(const lock_guard&) = delete;
    lock_guard& operator=(const lock_guard&) = delete;

private:
    Mutex& m_;
};

}  // namespace qen_kelvo

#endif
