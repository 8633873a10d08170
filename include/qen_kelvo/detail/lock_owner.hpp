// qen_kelvo/detail/lock_owner.hpp
//
// The owner logic of unique_lock (mutex.hpp) and shared_lock
// (shared_mutex.hpp): a pointer to the mutex and whether the hold is owned
// (lock_owner), the refusal of inconsistent requests (without a mutex
// EPERM, while owning EDEADLK, an unlock without owning EPERM), which
// leaves the lock and its mutex exactly as they were, the moves, release
// and swap; and the steps that take and give back an exclusive hold
// (exclusive_owner) or a shared one (shared_owner), each annotated with
// what it does to the mutex so that Clang's -Wthread-safety analyses the
// bodies of the lock and unlock steps. The refusals' texts are "kelvo
// <lock> has no mutex", "kelvo <lock> owns already the mutex" and "kelvo
// <lock> doesn't own the mutex".
#ifndef QEN_KELVO_DETAIL_LOCK_OWNER_HPP
#define QEN_KELVO_DETAIL_LOCK_OWNER_HPP

#include <qen_kelvo/detail/config.hpp>
#include <qen_kelvo/detail/lock_failure.hpp>
#include <qen_kelvo/detail/thread_safety.hpp>

#include <cerrno>
#include <chrono>
#include <mutex>  // the standard's lock tags, accepted beside the library's

namespace qen_kelvo {

// Tags that choose a unique_lock, shared_lock or lock_guard constructor. The
// standard's std::defer_lock, std::try_to_lock and std::adopt_lock choose
// the same constructors.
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

namespace detail {

// The texts of the refusals of unique_lock and of shared_lock.
struct exclusive_hold {
    static constexpr const char* no_mutex = "kelvo unique_lock has no mutex";
    static constexpr const char* owns_already = "kelvo unique_lock owns already the mutex";
    static constexpr const char* not_owned = "kelvo unique_lock doesn't own the mutex";
};
struct shared_hold {
    static constexpr const char* no_mutex = "kelvo shared_lock has no mutex";
    static constexpr const char* owns_already = "kelvo shared_lock owns already the mutex";
    static constexpr const char* not_owned = "kelvo shared_lock doesn't own the mutex";
};

// The state of a lock and what does not depend on the hold: the mutex and
// whether the hold is owned, the refusals, the moves, release and swap.
template <class Mutex, class Hold>
class lock_owner {
public:
    using mutex_type = Mutex;

    lock_owner(const lock_owner&) = delete;
    lock_owner& operator=(const lock_owner&) = delete;

    // Hands the mutex over without releasing it; the lock is left empty.
    Mutex* release() noexcept {
        Mutex* const m = mutex_ptr;
        mutex_ptr = nullptr;
        owns = false;
        return m;
    }

    bool owns_lock() const noexcept { return owns; }
    explicit operator bool() const noexcept { return owns; }
    Mutex* mutex() const noexcept { return mutex_ptr; }

protected:
    lock_owner() noexcept : mutex_ptr(nullptr), owns(false) {}
    lock_owner(Mutex& m, bool owned) noexcept : mutex_ptr(&m), owns(owned) {}
    lock_owner(lock_owner&& other) noexcept : mutex_ptr(other.mutex_ptr), owns(other.owns) {
        other.mutex_ptr = nullptr;
        other.owns = false;
    }
    ~lock_owner() = default;

    // Takes `other`'s mutex and hold, leaving `other` empty.
    QEN_KELVO_DETAIL_ALWAYS_INLINE void move_from(lock_owner& other) noexcept {
        mutex_ptr = other.mutex_ptr;
        owns = other.owns;
        other.mutex_ptr = nullptr;
        other.owns = false;
    }

    void swap_with(lock_owner& other) noexcept {
        Mutex* const m = mutex_ptr;
        const bool o = owns;
        mutex_ptr = other.mutex_ptr;
        owns = other.owns;
        other.mutex_ptr = m;
        other.owns = o;
    }

    QEN_KELVO_DETAIL_ALWAYS_INLINE void check_can_lock() const {
        if (mutex_ptr == nullptr) runtime::throw_lock_error(EPERM, Hold::no_mutex);
        if (owns) runtime::throw_lock_error(EDEADLK, Hold::owns_already);
    }
    QEN_KELVO_DETAIL_ALWAYS_INLINE void check_can_unlock() const {
        if (mutex_ptr == nullptr) runtime::throw_lock_error(EPERM, Hold::no_mutex);
        if (!owns) runtime::throw_lock_error(EPERM, Hold::not_owned);
    }

    Mutex* mutex_ptr;
    bool owns;
};

// The steps that take and give back the hold, once for each hold because
// Clang's analysis tells an exclusive hold from a shared one: each says
// what it does to *mutex_ptr. The analysis checks the bodies of the lock
// and unlock steps against that (a step that forgot to take or to give
// back the hold, or took the other kind, is refused); the tries' bodies it
// takes on trust, as it does every function that tries to acquire.
// unique_lock and shared_lock forward to these steps in one line, which
// the analysis also takes on trust, as it does every member that acquires
// or releases the scoped lock itself.
//
// Every step that a lock or an unlock goes through is forced inline: a
// lock through the owner is the mutex's own lock and two tests, even in
// the units that the library compiles without inlining to emit its
// exported copies. The layout is the pointer then the flag.
template <class Mutex>
class exclusive_owner : public lock_owner<Mutex, exclusive_hold> {
    using state = lock_owner<Mutex, exclusive_hold>;

public:
    // Tries once to take the hold, without blocking; returns owns_lock().
    // Refuses as lock() does; a failing try leaves owns_lock() false.
    QEN_KELVO_DETAIL_ALWAYS_INLINE bool try_lock() QEN_KELVO_TRY_ACQUIRE(true, *this->mutex_ptr) {
        this->check_can_lock();
        this->owns = this->mutex_ptr->try_lock();
        return this->owns;
    }

    // Tries to take the hold until `tp` / for `d`; returns owns_lock().
    // Refuses as lock() does.
    template <class Clock, class Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& tp)
        QEN_KELVO_TRY_ACQUIRE(true, *this->mutex_ptr) {
        this->check_can_lock();
        this->owns = this->mutex_ptr->try_lock_until(tp);
        return this->owns;
    }
    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& d) QEN_KELVO_TRY_ACQUIRE(true, *this->mutex_ptr) {
        this->check_can_lock();
        this->owns = this->mutex_ptr->try_lock_for(d);
        return this->owns;
    }

protected:
    // The constructors that unique_lock forwards to: take `m` and the hold
    // (errors of that leave the constructor); take `m` without the hold;
    // take `m` whose hold the calling thread has already taken; take `m`
    // and try once, without blocking; take `m` and try until `tp` / for `d`.
    exclusive_owner() noexcept = default;
    explicit exclusive_owner(Mutex& m) : state(m, false) { lock_checked(); }
    exclusive_owner(Mutex& m, defer_lock_t) noexcept : state(m, false) {}
    exclusive_owner(Mutex& m, adopt_lock_t) noexcept : state(m, true) {}
    exclusive_owner(Mutex& m, try_to_lock_t) : state(m, m.try_lock()) {}
    template <class Clock, class Duration>
    exclusive_owner(Mutex& m, const std::chrono::time_point<Clock, Duration>& tp) : state(m, m.try_lock_until(tp)) {}
    template <class Rep, class Period>
    exclusive_owner(Mutex& m, const std::chrono::duration<Rep, Period>& d) : state(m, m.try_lock_for(d)) {}
    exclusive_owner(exclusive_owner&& other) noexcept = default;
    ~exclusive_owner() = default;

    // A failing lock leaves owns_lock() false.
    QEN_KELVO_DETAIL_ALWAYS_INLINE void lock_checked() QEN_KELVO_ACQUIRE(*this->mutex_ptr) {
        this->check_can_lock();
        this->mutex_ptr->lock();
        this->owns = true;
    }

    // A failing unlock leaves owns_lock() true.
    QEN_KELVO_DETAIL_ALWAYS_INLINE void unlock_checked() QEN_KELVO_RELEASE(*this->mutex_ptr) {
        this->check_can_unlock();
        this->mutex_ptr->unlock();
        this->owns = false;
    }

    // Whether these two release anything depends on owns_lock(), a flag
    // kept at run time, which the analysis cannot follow.
    QEN_KELVO_DETAIL_ALWAYS_INLINE void unlock_if_owned() QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS {
        if (this->owns) this->mutex_ptr->unlock();
    }
    // Releases the hold kept so far, if owned, then takes over `other`'s.
    QEN_KELVO_DETAIL_ALWAYS_INLINE void take_over(exclusive_owner& other) QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS {
        if (this != &other) {
            if (this->owns) this->mutex_ptr->unlock();
            this->move_from(other);
        }
    }
};

// As exclusive_owner, for the shared hold of shared_lock.
template <class Mutex>
class shared_owner : public lock_owner<Mutex, shared_hold> {
    using state = lock_owner<Mutex, shared_hold>;

public:
    QEN_KELVO_DETAIL_ALWAYS_INLINE bool try_lock() QEN_KELVO_TRY_ACQUIRE_SHARED(true, *this->mutex_ptr) {
        this->check_can_lock();
        this->owns = this->mutex_ptr->try_lock_shared();
        return this->owns;
    }
    template <class Clock, class Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& tp)
        QEN_KELVO_TRY_ACQUIRE_SHARED(true, *this->mutex_ptr) {
        this->check_can_lock();
        this->owns = this->mutex_ptr->try_lock_shared_until(tp);
        return this->owns;
    }
    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& d)
        QEN_KELVO_TRY_ACQUIRE_SHARED(true, *this->mutex_ptr) {
        this->check_can_lock();
        this->owns = this->mutex_ptr->try_lock_shared_for(d);
        return this->owns;
    }

protected:
    shared_owner() noexcept = default;
    explicit shared_owner(Mutex& m) : state(m, false) { lock_checked(); }
    shared_owner(Mutex& m, defer_lock_t) noexcept : state(m, false) {}
    shared_owner(Mutex& m, adopt_lock_t) noexcept : state(m, true) {}
    shared_owner(Mutex& m, try_to_lock_t) : state(m, m.try_lock_shared()) {}
    template <class Clock, class Duration>
    shared_owner(Mutex& m, const std::chrono::time_point<Clock, Duration>& tp)
        : state(m, m.try_lock_shared_until(tp)) {}
    template <class Rep, class Period>
    shared_owner(Mutex& m, const std::chrono::duration<Rep, Period>& d) : state(m, m.try_lock_shared_for(d)) {}
    shared_owner(shared_owner&& other) noexcept = default;
    ~shared_owner() = default;

    QEN_KELVO_DETAIL_ALWAYS_INLINE void lock_checked() QEN_KELVO_ACQUIRE_SHARED(*this->mutex_ptr) {
        this->check_can_lock();
        this->mutex_ptr->lock_shared();
        this->owns = true;
    }
    QEN_KELVO_DETAIL_ALWAYS_INLINE void unlock_checked() QEN_KELVO_RELEASE_SHARED(*this->mutex_ptr) {
        this->check_can_unlock();
        this->mutex_ptr->unlock_shared();
        this->owns = false;
    }

    // As exclusive_owner's: they depend on owns_lock(), a run-time flag.
    QEN_KELVO_DETAIL_ALWAYS_INLINE void unlock_if_owned() QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS {
        if (this->owns) this->mutex_ptr->unlock_shared();
    }
    QEN_KELVO_DETAIL_ALWAYS_INLINE void take_over(shared_owner& other) QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS {
        if (this != &other) {
            if (this->owns) this->mutex_ptr->unlock_shared();
            this->move_from(other);
        }
    }
};

}  // namespace detail
}  // namespace qen_kelvo

#endif
