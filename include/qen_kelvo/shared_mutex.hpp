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
#include <qen_kelvo/detail/lock_owner.hpp>
#include <qen_kelvo/detail/lock_checks.hpp>
#include <qen_kelvo/detail/native_mutex.hpp>
#include <qen_kelvo/thread_safety.hpp>
#include <qen_kelvo/detail/timespec.hpp>
#include <qen_kelvo/mutex.hpp>

#include <chrono>
#include <mutex>
#include <pthread.h>
#include <type_traits>

namespace qen_kelvo {
namespace detail {

// The texts of one read-write lock kind, "qen_kelvo::<class>::<operation>
// failed in <call>"; the timed ones are null for shared_mutex, which has no
// timed tries.
struct read_write_texts {
    const char* lock;
    const char* try_lock;
    const char* unlock;
    const char* lock_shared;
    const char* try_lock_shared;
    const char* unlock_shared;
    const char* clock_lock;
    const char* timed_lock;
    const char* clock_lock_shared;
    const char* timed_lock_shared;
};

// The body of shared_mutex and shared_timed_mutex: one native read-write
// lock (detail::native_rwlock), the untimed holds, and for the timed kind
// the timed tries (timed_try_until). Every lock and unlock goes through the
// switch table and every try through lock_call (detail/lock_checks.hpp), so
// that the checked mode sees it by the address of the native lock, which is
// the mutex's.
template <const read_write_texts& Texts>
class QEN_KELVO_CAPABILITY("mutex") basic_shared_mutex {
public:
    basic_shared_mutex() noexcept = default;
    ~basic_shared_mutex() { lock_destroyed(this); }
    basic_shared_mutex(const basic_shared_mutex&) = delete;
    basic_shared_mutex& operator=(const basic_shared_mutex&) = delete;

    // Exclusive hold. Throw lock_error. (The holds are taken and released
    // by native calls, which the analysis cannot follow: it takes these
    // members' attributes on trust.)
    void lock() QEN_KELVO_ACQUIRE() {
        static_assert(std::is_standard_layout<basic_shared_mutex>::value, "the native lock is at the mutex's address");
        rw.lock(false, Texts.lock);
    }
    bool try_lock() QEN_KELVO_TRY_ACQUIRE(true) {
        return lock_call<lock_step::try_lock>(this, detail::lock_plain, [this]() QEN_KELVO_DETAIL_ALWAYS_INLINE_LAMBDA {
            return rw.template try_run<pthread_rwlock_trywrlock>(false, Texts.try_lock);
        });
    }
    void unlock() QEN_KELVO_RELEASE() { rw.unlock(false, Texts.unlock); }

    // Shared hold. Throw lock_error.
    void lock_shared() QEN_KELVO_ACQUIRE_SHARED() {
        rw.lock(true, Texts.lock_shared);
    }
    bool try_lock_shared() QEN_KELVO_TRY_ACQUIRE_SHARED(true) {
        return lock_call<lock_step::try_lock>(this, detail::lock_shared, [this]() QEN_KELVO_DETAIL_ALWAYS_INLINE_LAMBDA {
            return rw.template try_run<pthread_rwlock_tryrdlock>(true, Texts.try_lock_shared);
        });
    }
    void unlock_shared() QEN_KELVO_RELEASE_SHARED() {
        rw.unlock(true, Texts.unlock_shared);
    }

    using native_handle_type = pthread_rwlock_t*;
    native_handle_type native_handle() noexcept { return &rw.native; }

protected:
    // A timed try of the exclusive hold, or with `shared` of a shared one,
    // until `tp`; true when taken.
    template <class Clock, class Duration>
    bool timed_try_until(const std::chrono::time_point<Clock, Duration>& tp, bool shared) {
        return lock_call<lock_step::try_lock>(this, shared ? detail::lock_shared : detail::lock_plain, [&] {
            return shared ? rw.run_until(tp, true, Texts.clock_lock_shared, Texts.timed_lock_shared)
                          : rw.run_until(tp, false, Texts.clock_lock, Texts.timed_lock);
        });
    }

private:
    native_rwlock rw;
};

inline constexpr read_write_texts shared_mutex_texts = {
    "qen_kelvo::shared_mutex::lock failed in pthread_rwlock_wrlock",
    "qen_kelvo::shared_mutex::try_lock failed in pthread_rwlock_trywrlock",
    "qen_kelvo::shared_mutex::unlock failed in pthread_rwlock_unlock",
    "qen_kelvo::shared_mutex::lock_shared failed in pthread_rwlock_rdlock",
    "qen_kelvo::shared_mutex::try_lock_shared failed in pthread_rwlock_tryrdlock",
    "qen_kelvo::shared_mutex::unlock_shared failed in pthread_rwlock_unlock",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

inline constexpr read_write_texts shared_timed_mutex_texts = {
    "qen_kelvo::shared_timed_mutex::lock failed in pthread_rwlock_wrlock",
    "qen_kelvo::shared_timed_mutex::try_lock failed in pthread_rwlock_trywrlock",
    "qen_kelvo::shared_timed_mutex::unlock failed in pthread_rwlock_unlock",
    "qen_kelvo::shared_timed_mutex::lock_shared failed in pthread_rwlock_rdlock",
    "qen_kelvo::shared_timed_mutex::try_lock_shared failed in pthread_rwlock_tryrdlock",
    "qen_kelvo::shared_timed_mutex::unlock_shared failed in pthread_rwlock_unlock",
    "qen_kelvo::shared_timed_mutex::try_lock_until failed in pthread_rwlock_clockwrlock",
    "qen_kelvo::shared_timed_mutex::try_lock_until failed in pthread_rwlock_timedwrlock",
    "qen_kelvo::shared_timed_mutex::try_lock_shared_until failed in pthread_rwlock_clockrdlock",
    "qen_kelvo::shared_timed_mutex::try_lock_shared_until failed in pthread_rwlock_timedrdlock",
};

}  // namespace detail

class QEN_KELVO_CAPABILITY("mutex") shared_mutex : public detail::basic_shared_mutex<detail::shared_mutex_texts> {
};

class QEN_KELVO_CAPABILITY("mutex") shared_timed_mutex
    : public detail::basic_shared_mutex<detail::shared_timed_mutex_texts> {
public:
    // Timed tries of the exclusive hold: true when taken before `tp` / within
    // `d` on the steady clock. Throw lock_error. (Their attributes are taken
    // on trust, as the untimed holds' are.)
    template <class Clock, class Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& tp) QEN_KELVO_TRY_ACQUIRE(true)
        {
        return timed_try_until(tp, false);
    }
    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& d) QEN_KELVO_TRY_ACQUIRE(true)
        {
        return timed_try_until(detail::steady_deadline(d), false);
    }

    // Timed tries of a shared hold, as above.
    template <class Clock, class Duration>
    bool try_lock_shared_until(const std::chrono::time_point<Clock, Duration>& tp) QEN_KELVO_TRY_ACQUIRE_SHARED(true)
        {
        return timed_try_until(tp, true);
    }
    template <class Rep, class Period>
    bool try_lock_shared_for(const std::chrono::duration<Rep, Period>& d) QEN_KELVO_TRY_ACQUIRE_SHARED(true)
        {
        return timed_try_until(detail::steady_deadline(d), true);
    }
};

// The scoped owner of a shared hold on any mutex with lock_shared(),
// try_lock_shared() and unlock_shared() (and the timed forms for the timed
// constructors and tries). Its lock(), try_lock*() and unlock() take and
// release the shared hold, so it is a lock that condition_variable_any can
// wait with; the refusals are those of unique_lock, with "shared_lock" in
// their texts.
template <class Mutex>
class QEN_KELVO_SCOPED_CAPABILITY shared_lock : public detail::shared_owner<Mutex> {
    using owner = detail::shared_owner<Mutex>;

public:
    // As unique_lock's constructors, for the shared hold.
    shared_lock() noexcept = default;
    explicit shared_lock(Mutex& m) QEN_KELVO_ACQUIRE_SHARED(m) : owner(m) {}
    shared_lock(Mutex& m, defer_lock_t) noexcept QEN_KELVO_EXCLUDES(m) : owner(m, defer_lock) {}
    shared_lock(Mutex& m, std::defer_lock_t) noexcept QEN_KELVO_EXCLUDES(m) : owner(m, defer_lock) {}
    shared_lock(Mutex& m, adopt_lock_t) noexcept QEN_KELVO_REQUIRES_SHARED(m) : owner(m, adopt_lock) {}
    shared_lock(Mutex& m, std::adopt_lock_t) noexcept QEN_KELVO_REQUIRES_SHARED(m) : owner(m, adopt_lock) {}
    shared_lock(Mutex& m, try_to_lock_t) : owner(m, try_to_lock) {}
    shared_lock(Mutex& m, std::try_to_lock_t) : owner(m, try_to_lock) {}
    template <class Clock, class Duration>
    shared_lock(Mutex& m, const std::chrono::time_point<Clock, Duration>& tp) : owner(m, tp) {}
    template <class Rep, class Period>
    shared_lock(Mutex& m, const std::chrono::duration<Rep, Period>& d) : owner(m, d) {}

    shared_lock(shared_lock&& other) noexcept = default;

    // Releases the hold kept so far, if any, then takes over `other`'s.
    shared_lock& operator=(shared_lock&& other) {
        owner::take_over(other);
        return *this;
    }

    // Releases the hold if owned; a lock_error of that release leaves the
    // destructor.
    ~shared_lock() noexcept(false) QEN_KELVO_RELEASE() { owner::unlock_if_owned(); }

    // Takes a shared hold; refuses without a mutex (EPERM) or while owning
    // (EDEADLK), leaving everything as it was. As unique_lock's, these
    // forward to the owner's analysed steps.
    void lock() QEN_KELVO_ACQUIRE_SHARED() { owner::lock_checked(); }
    bool try_lock() QEN_KELVO_TRY_ACQUIRE_SHARED(true) { return owner::try_lock(); }
    template <class Clock, class Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& tp) QEN_KELVO_TRY_ACQUIRE_SHARED(true) {
        return owner::try_lock_until(tp);
    }
    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& d) QEN_KELVO_TRY_ACQUIRE_SHARED(true) {
        return owner::try_lock_for(d);
    }

    // Releases the hold; refuses without a mutex or without owning (EPERM).
    // A failing unlock_shared() leaves owns_lock() true. (Generic for Clang's
    // analysis, which records the scoped lock itself as held exclusively:
    // so a shared_lock can be unlocked and locked again in analysed code.)
    void unlock() QEN_KELVO_RELEASE_GENERIC() { owner::unlock_checked(); }

    void swap(shared_lock& other) noexcept { owner::swap_with(other); }
};

template <class Mutex>
void swap(shared_lock<Mutex>& a, shared_lock<Mutex>& b) noexcept {
    a.swap(b);
}

}  // namespace qen_kelvo

#endif
