// qen_kelvo/shared_mutex.hpp
//
// `shared_mutex` and `shared_timed_mutex`: readers/writers locks. One POSIX
// read-write lock each, statically initialised (construction cannot fail
// and never throws). States: free; held exclusively by one writer (lock()
// and the tries of it); or held shared by one or more readers
// (lock_shared() and its tries). `shared_lock<M>` is the scoped owner of a
// shared hold, as unique_lock<M> (mutex.hpp) is of an exclusive one.
//
// Fairness: writers are preferred. Once a writer waits, no new reader gets
// the lock (not even by try_lock_shared()) until a waiting writer has had
// it; readers already inside finish and the writer enters after the last of
// them. So a stream of readers never starves a writer. The price: a thread
// that already holds a shared lock must not ask for it again while a writer
// may be waiting (it would wait for the writer, which waits for it), and a
// steady stream of writers can hold readers off.
//
// - lock() / lock_shared() block until the lock can be had; unlock() and
//   unlock_shared() release an exclusive / one shared hold.
// - try_lock() / try_lock_shared() never block: false when the lock cannot
//   be had at once (for try_lock_shared() also when the native count of
//   readers is at its limit).
// - shared_timed_mutex adds try_lock_until / try_lock_for and
//   try_lock_shared_until / try_lock_shared_for, blocking at most until the
//   deadline, with the clock rules of timed_mutex.hpp (steady deadlines on
//   CLOCK_MONOTONIC with pthread_rwlock_clock*lock, system-clock ones with
//   pthread_rwlock_timed*lock, other clocks by the one clock rule).
// - None of these is an interruption point.
// - A thread must not lock exclusively what it holds already (the native
//   lock refuses: lock_error EDEADLK), nor unlock what it does not hold.
//
// Failures: every native call is repeated while it returns EINTR; any other
// failure is thrown as lock_error carrying the native result, with the text
// "qen_kelvo::<class>::<operation> failed in <call>". shared_lock refuses
// inconsistent requests as unique_lock does: without a mutex EPERM "kelvo
// shared_lock has no mutex", while owning EDEADLK "kelvo shared_lock owns
// already the mutex", unlock without owning EPERM "kelvo shared_lock
// doesn't own the mutex".
#ifndef QEN_KELVO_SHARED_MUTEX_HPP
#define QEN_KELVO_SHARED_MUTEX_HPP

#include <qen_kelvo/config.hpp>
#include <qen_kelvo/detail/native_lock.hpp>
#include <qen_kelvo/detail/timespec.hpp>
#include <qen_kelvo/exceptions.hpp>
#include <qen_kelvo/mutex.hpp>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <pthread.h>

#if !defined(PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP)
#  error "qen_kelvo needs the GNU C library's static initialiser of writer-preferring read-write locks"
#endif

namespace qen_kelvo {
namespace detail {

// The native calls of the read-write locks, with EINTR retried and the
// library's errors thrown; the texts are the caller's.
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

    template <int (*Call)(pthread_rwlock_t*)>
    void run(const char* text) {
        int r = Call(&native);
        if (QEN_KELVO_DETAIL_UNLIKELY(r != 0)) {
            r = retry_interrupted(r, [this] { return Call(&native); });
            if (r != 0) throw_exception(lock_error(r, text));
        }
    }

    template <int (*Call)(pthread_rwlock_t*)>
    bool try_run(bool shared, const char* text) {
        int r = Call(&native);
        if (QEN_KELVO_DETAIL_LIKELY(r == 0)) return true;
        if (r == EBUSY || (shared && r == EAGAIN)) return false;
        r = retry_interrupted(r, [this] { return Call(&native); });
        if (r == 0) return true;
        if (r == EBUSY || (shared && r == EAGAIN)) return false;
        throw_exception(lock_error(r, text));
    }

    template <class Clock, class Duration>
    bool run_until(const std::chrono::time_point<Clock, Duration>& tp, bool shared, const char* clock_text,
                   const char* timed_text) {
        return lock_until(tp, [&](clockid_t clock, const timespec& deadline) {
            int r = timed_call(shared, clock, deadline);
            if (QEN_KELVO_DETAIL_LIKELY(r == 0)) return true;
            if (r == ETIMEDOUT || (shared && r == EAGAIN)) return false;
            r = retry_interrupted(r, [this, shared, clock, &deadline] {
                return timed_call(shared, clock, deadline);
            });
            if (r == 0) return true;
            if (r == ETIMEDOUT || (shared && r == EAGAIN)) return false;
            throw_exception(lock_error(r, clock == CLOCK_REALTIME ? timed_text : clock_text));
        });
    }

    pthread_rwlock_t native = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;

private:
    // One native timed lock, shared or exclusive, until `deadline` on `clock`.
    int timed_call(bool shared, clockid_t clock, const timespec& deadline) noexcept {
#if QEN_KELVO_DETAIL_CLOCK_LOCKS
        if (clock == CLOCK_REALTIME) {
            return shared ? pthread_rwlock_timedrdlock(&native, &deadline)
                          : pthread_rwlock_timedwrlock(&native, &deadline);
        }
        return shared ? pthread_rwlock_clockrdlock(&native, clock, &deadline)
                      : pthread_rwlock_clockwrlock(&native, clock, &deadline);
#else
        (void)clock;
        return shared ? pthread_rwlock_timedrdlock(&native, &deadline)
                      : pthread_rwlock_timedwrlock(&native, &deadline);
#endif
    }
};

}  // namespace detail

class shared_mutex {
public:
    shared_mutex() noexcept = default;
    shared_mutex(const shared_mutex&) = delete;
    shared_mutex& operator=(const shared_mutex&) = delete;

    // Exclusive hold. Throw lock_error.
    void lock() { rw.run<pthread_rwlock_wrlock>("qen_kelvo::shared_mutex::lock failed in pthread_rwlock_wrlock"); }
    bool try_lock() {
        return rw.try_run<pthread_rwlock_trywrlock>(
            false, "qen_kelvo::shared_mutex::try_lock failed in pthread_rwlock_trywrlock");
    }
    void unlock() {
        rw.run<pthread_rwlock_unlock>("qen_kelvo::shared_mutex::unlock failed in pthread_rwlock_unlock");
    }

    // Shared hold. Throw lock_error.
    void lock_shared() {
        rw.run<pthread_rwlock_rdlock>("qen_kelvo::shared_mutex::lock_shared failed in pthread_rwlock_rdlock");
    }
    bool try_lock_shared() {
        return rw.try_run<pthread_rwlock_tryrdlock>(
            true, "qen_kelvo::shared_mutex::try_lock_shared failed in pthread_rwlock_tryrdlock");
    }
    void unlock_shared() {
        rw.run<pthread_rwlock_unlock>("qen_kelvo::shared_mutex::unlock_shared failed in pthread_rwlock_unlock");
    }

    using native_handle_type = pthread_rwlock_t*;
    native_handle_type native_handle() noexcept { return &rw.native; }

private:
    detail::native_rwlock rw;
};

class shared_timed_mutex {
public:
    shared_timed_mutex() noexcept = default;
    shared_timed_mutex(const shared_timed_mutex&) = delete;
    shared_timed_mutex& operator=(const shared_timed_mutex&) = delete;

    // Exclusive hold. Throw lock_error.
    void lock() {
        rw.run<pthread_rwlock_wrlock>("qen_kelvo::shared_timed_mutex::lock failed in pthread_rwlock_wrlock");
    }
    bool try_lock() {
        return rw.try_run<pthread_rwlock_trywrlock>(
            false, "qen_kelvo::shared_timed_mutex::try_lock failed in pthread_rwlock_trywrlock");
    }
    template <class Clock, class Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& tp) {
        return rw.run_until(tp, false,
                            "qen_kelvo::shared_timed_mutex::try_lock_until failed in pthread_rwlock_clockwrlock",
                            "qen_kelvo::shared_timed_mutex::try_lock_until failed in pthread_rwlock_timedwrlock");
    }
    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& d) {
        return try_lock_until(detail::steady_deadline(d));
    }
    void unlock() {
        rw.run<pthread_rwlock_unlock>("qen_kelvo::shared_timed_mutex::unlock failed in pthread_rwlock_unlock");
    }

    // Shared hold. Throw lock_error.
    void lock_shared() {
        rw.run<pthread_rwlock_rdlock>(
            "qen_kelvo::shared_timed_mutex::lock_shared failed in pthread_rwlock_rdlock");
    }
    bool try_lock_shared() {
        return rw.try_run<pthread_rwlock_tryrdlock>(
            true, "qen_kelvo::shared_timed_mutex::try_lock_shared failed in pthread_rwlock_tryrdlock");
    }
    template <class Clock, class Duration>
    bool try_lock_shared_until(const std::chrono::time_point<Clock, Duration>& tp) {
        return rw.run_until(
            tp, true, "qen_kelvo::shared_timed_mutex::try_lock_shared_until failed in pthread_rwlock_clockrdlock",
            "qen_kelvo::shared_timed_mutex::try_lock_shared_until failed in pthread_rwlock_timedrdlock");
    }
    template <class Rep, class Period>
    bool try_lock_shared_for(const std::chrono::duration<Rep, Period>& d) {
        return try_lock_shared_until(detail::steady_deadline(d));
    }
    void unlock_shared() {
        rw.run<pthread_rwlock_unlock>(
            "qen_kelvo::shared_timed_mutex::unlock_shared failed in pthread_rwlock_unlock");
    }

    using native_handle_type = pthread_rwlock_t*;
    native_handle_type native_handle() noexcept { return &rw.native; }

private:
    detail::native_rwlock rw;
};

// The scoped owner of a shared hold on any mutex with lock_shared(),
// try_lock_shared() and unlock_shared() (and the timed forms for the timed
// constructors and tries). Its lock() and unlock() take and release the
// shared hold, so it is a lock that condition_variable_any can wait with.
template <class Mutex>
class shared_lock {
public:
    using mutex_type = Mutex;

    shared_lock() noexcept : mutex_ptr(nullptr), owns(false) {}
    explicit shared_lock(Mutex& m) : mutex_ptr(&m), owns(false) {
        m.lock_shared();
        owns = true;
    }
    shared_lock(Mutex& m, defer_lock_t) noexcept : mutex_ptr(&m), owns(false) {}
    shared_lock(Mutex& m, adopt_lock_t) noexcept : mutex_ptr(&m), owns(true) {}
    shared_lock(Mutex& m, try_to_lock_t) : mutex_ptr(&m), owns(false) { owns = m.try_lock_shared(); }
    template <class Clock, class Duration>
    shared_lock(Mutex& m, const std::chrono::time_point<Clock, Duration>& tp) : mutex_ptr(&m), owns(false) {
        owns = m.try_lock_shared_until(tp);
    }
    template <class Rep, class Period>
    shared_lock(Mutex& m, const std::chrono::duration<Rep, Period>& d) : mutex_ptr(&m), owns(false) {
        owns = m.try_lock_shared_for(d);
    }

    shared_lock(const shared_lock&) = delete;
    shared_lock& operator=(const shared_lock&) = delete;

    shared_lock(shared_lock&& other) noexcept : mutex_ptr(other.mutex_ptr), owns(other.owns) {
        other.mutex_ptr = nullptr;
        other.owns = false;
    }

    // Releases the hold kept so far, if any, then takes over `other`'s.
    shared_lock& operator=(shared_lock&& other) {
        if (this != &other) {
            if (owns) mutex_ptr->unlock_shared();
            mutex_ptr = other.mutex_ptr;
            owns = other.owns;
            other.mutex_ptr = nullptr;
            other.owns = false;
        }
        return *this;
    }

    // Releases the hold if owned; a lock_error of that release leaves the
    // destructor.
    ~shared_lock() noexcept(false) {
        if (owns) mutex_ptr->unlock_shared();
    }

    // Take a shared hold; refuse without a mutex (EPERM) or while owning
    // (EDEADLK), leaving everything as it was.
    void lock() {
        check_can_lock();
        mutex_ptr->lock_shared();
        owns = true;
    }
    bool try_lock() {
        check_can_lock();
        owns = mutex_ptr->try_lock_shared();
        return owns;
    }
    template <class Clock, class Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& tp) {
        check_can_lock();
        owns = mutex_ptr->try_lock_shared_until(tp);
        return owns;
    }
    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& d) {
        check_can_lock();
        owns = mutex_ptr->try_lock_shared_for(d);
        return owns;
    }

    // Releases the hold; refuses without a mutex or without owning (EPERM).
    // A failing unlock_shared() leaves owns_lock() true.
    void unlock() {
        if (mutex_ptr == nullptr) throw_exception(lock_error(EPERM, "kelvo shared_lock has no mutex"));
        if (!owns) throw_exception(lock_error(EPERM, "kelvo shared_lock doesn't own the mutex"));
        mutex_ptr->unlock_shared();
        owns = false;
    }

    // Hands the mutex over without releasing it; the lock is left empty.
    Mutex* release() noexcept {
        Mutex* const m = mutex_ptr;
        mutex_ptr = nullptr;
        owns = false;
        return m;
    }

    void swap(shared_lock& other) noexcept {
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
        if (mutex_ptr == nullptr) throw_exception(lock_error(EPERM, "kelvo shared_lock has no mutex"));
        if (owns) throw_exception(lock_error(EDEADLK, "kelvo shared_lock owns already the mutex"));
    }

    Mutex* mutex_ptr;
    bool owns;
};

}  // namespace qen_kelvo

#endif
