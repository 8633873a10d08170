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
// Every lock type of the library takes the standard's tags std::defer_lock,
// std::try_to_lock and std::adopt_lock as it takes its own.
//
// Memory ordering: an unlock of a mutex synchronises with the next lock of
// it, as for any POSIX mutex. A mutex may be unlocked by a thread other than
// the one that locked it (the at-thread-exit notifications rely on this). A
// thread must not lock a mutex it already holds: the mutex does not detect
// that. A unique_lock belongs to one thread at a time.
#ifndef QEN_KELVO_MUTEX_HPP
#define QEN_KELVO_MUTEX_HPP

#include <qen_kelvo/config.hpp>
#include <qen_kelvo/detail/lock_owner.hpp>
#include <qen_kelvo/detail/native_mutex.hpp>
#include <qen_kelvo/thread_exceptions.hpp>

#include <chrono>
#include <mutex>
#include <pthread.h>
#include <type_traits>

namespace qen_kelvo {

class QEN_KELVO_API QEN_KELVO_CAPABILITY("mutex") mutex {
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
        detail::lock_destroyed(this);
        detail::native_mutex_destroy(&native_mutex);
    }

    mutex(const mutex&) = delete;
    mutex& operator=(const mutex&) = delete;

    // Blocks until the calling thread holds the mutex. Throws lock_error.
    // (The checked mode sees the lock and the unlock through the switch
    // table, by the address of native_mutex, which is this object's. Clang's
    // analysis takes the attributes of these three on trust, as it does for
    // every member that acquires or releases its own object: the hold is
    // the native call's.)
    void lock() QEN_KELVO_ACQUIRE() {
        static_assert(std::is_standard_layout<mutex>::value, "native_mutex is at the mutex's address");
        detail::native_mutex_lock(&native_mutex, detail::lock_plain, "kelvo: mutex lock failed in pthread_mutex_lock");
    }

    // Releases the mutex. Throws lock_error.
    void unlock() QEN_KELVO_RELEASE() {
        detail::native_mutex_unlock(&native_mutex, detail::lock_plain,
                                    "kelvo: mutex unlock failed in pthread_mutex_unlock");
    }

    // Takes the mutex if it is free, without blocking: true when taken,
    // false when another thread holds it. Throws lock_error for any other
    // result of pthread_mutex_trylock.
    bool try_lock() QEN_KELVO_TRY_ACQUIRE(true) {
        return detail::lock_call<detail::lock_step::try_lock>(this, detail::lock_plain, [this]() QEN_KELVO_DETAIL_ALWAYS_INLINE_LAMBDA {
            return detail::native_mutex_try_lock(&native_mutex, false,
                                                 "qen_kelvo::mutex::try_lock failed in pthread_mutex_trylock");
        });
    }

private:
    pthread_mutex_t native_mutex;
};

// The members that take or give back the hold forward in one line to the
// owner's steps (detail/lock_owner.hpp), whose bodies Clang's analysis
// checks against what they do to the mutex; these lines themselves it takes
// on trust, as it does every member that acquires or releases a scoped lock.
template <class Mutex>
class QEN_KELVO_API QEN_KELVO_SCOPED_CAPABILITY unique_lock : public detail::exclusive_owner<Mutex> {
    using owner = detail::exclusive_owner<Mutex>;

public:
    // A lock without a mutex.
    unique_lock() noexcept = default;

    // unique_lock(m) locks `m`; with defer_lock it does not, with adopt_lock
    // it takes the lock that the calling thread holds, with try_to_lock it
    // tries once without blocking, with a time point or a duration it tries
    // until then (for a mutex with try_lock_until / try_lock_for). For
    // Clang's analysis the tries hold nothing: try through a deferred lock's
    // try_lock() where the analysis must follow.
    explicit unique_lock(Mutex& m) QEN_KELVO_ACQUIRE(m) : owner(m) {}
    unique_lock(Mutex& m, defer_lock_t) noexcept QEN_KELVO_EXCLUDES(m) : owner(m, defer_lock) {}
    unique_lock(Mutex& m, std::defer_lock_t) noexcept QEN_KELVO_EXCLUDES(m) : owner(m, defer_lock) {}
    unique_lock(Mutex& m, adopt_lock_t) noexcept QEN_KELVO_REQUIRES(m) : owner(m, adopt_lock) {}
    unique_lock(Mutex& m, std::adopt_lock_t) noexcept QEN_KELVO_REQUIRES(m) : owner(m, adopt_lock) {}
    unique_lock(Mutex& m, try_to_lock_t) : owner(m, try_to_lock) {}
    unique_lock(Mutex& m, std::try_to_lock_t) : owner(m, try_to_lock) {}
    template <class Clock, class Duration>
    unique_lock(Mutex& m, const std::chrono::time_point<Clock, Duration>& tp) : owner(m, tp) {}
    template <class Rep, class Period>
    unique_lock(Mutex& m, const std::chrono::duration<Rep, Period>& d) : owner(m, d) {}

    unique_lock(unique_lock&& other) noexcept = default;

    // Unlocks the mutex held so far, if owned, then takes over `other`'s.
    unique_lock& operator=(unique_lock&& other) {
        owner::take_over(other);
        return *this;
    }

    // Unlocks the mutex if this lock owns it; a lock_error of that unlock
    // leaves the destructor.
    ~unique_lock() noexcept(false) QEN_KELVO_RELEASE() { owner::unlock_if_owned(); }

    // Throws lock_error EPERM "kelvo unique_lock has no mutex" or EDEADLK
    // "kelvo unique_lock owns already the mutex"; a failing mutex::lock
    // leaves owns_lock() false. try_lock(), try_lock_until() and
    // try_lock_for() refuse in the same way.
    void lock() QEN_KELVO_ACQUIRE() { owner::lock_checked(); }
    bool try_lock() QEN_KELVO_TRY_ACQUIRE(true) { return owner::try_lock(); }
    template <class Clock, class Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& tp) QEN_KELVO_TRY_ACQUIRE(true) {
        return owner::try_lock_until(tp);
    }
    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& d) QEN_KELVO_TRY_ACQUIRE(true) {
        return owner::try_lock_for(d);
    }

    // Throws lock_error EPERM "kelvo unique_lock has no mutex" or
    // "kelvo unique_lock doesn't own the mutex"; a failing mutex::unlock
    // leaves owns_lock() true.
    void unlock() QEN_KELVO_RELEASE() { owner::unlock_checked(); }

    void swap(unique_lock& other) noexcept { owner::swap_with(other); }
};

template <class Mutex>
void swap(unique_lock<Mutex>& a, unique_lock<Mutex>& b) noexcept {
    a.swap(b);
}

// Locks on construction and unlocks on destruction.
template <class Mutex>
class QEN_KELVO_SCOPED_CAPABILITY lock_guard {
public:
    using mutex_type = Mutex;

    // (Clang's analysis does not look into constructors and destructors; it
    // takes their attributes on trust.)
    explicit lock_guard(Mutex& m) QEN_KELVO_ACQUIRE(m) : m_(m) { m_.lock(); }
    lock_guard(Mutex& m, adopt_lock_t) noexcept QEN_KELVO_REQUIRES(m) : m_(m) {}
    lock_guard(Mutex& m, std::adopt_lock_t) noexcept QEN_KELVO_REQUIRES(m) : m_(m) {}
    ~lock_guard() noexcept(false) QEN_KELVO_RELEASE() { m_.unlock(); }

    lock_guard(const lock_guard&) = delete;
    lock_guard& operator=(const lock_guard&) = delete;

private:
    Mutex& m_;
};

}  // namespace qen_kelvo

#endif
