// qen_kelvo/detail/lock_owner.hpp
//
// The owner logic that unique_lock (mutex.hpp) and shared_lock
// (shared_mutex.hpp) share: a pointer to the mutex and whether the hold is
// owned, the refusal of inconsistent requests (without a mutex EPERM, while
// owning EDEADLK, an unlock without owning EPERM), which leaves the lock and
// its mutex exactly as they were, and the moves, release and swap. `Hold`
// says which hold is taken (exclusive or shared) and gives the texts of the
// refusals, "kelvo <lock> has no mutex", "kelvo <lock> owns already the
// mutex" and "kelvo <lock> doesn't own the mutex".
//
// The layout is the pointer then the flag, and every member that a lock or
// an unlock goes through is forced inline: a lock through the owner is the
// mutex's own lock and two tests, even in the units that the library
// compiles without inlining to emit its exported copies.
#ifndef QEN_KELVO_DETAIL_LOCK_OWNER_HPP
#define QEN_KELVO_DETAIL_LOCK_OWNER_HPP

#include <qen_kelvo/config.hpp>
#include <qen_kelvo/thread_exceptions.hpp>
#include <qen_kelvo/thread_safety.hpp>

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

// The exclusive hold of unique_lock.
struct exclusive_hold {
    static constexpr const char* no_mutex = "kelvo unique_lock has no mutex";
    static constexpr const char* owns_already = "kelvo unique_lock owns already the mutex";
    static constexpr const char* not_owned = "kelvo unique_lock doesn't own the mutex";

    template <class M>
    QEN_KELVO_DETAIL_ALWAYS_INLINE static void lock(M& m) QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS {
        m.lock();
    }
    template <class M>
    QEN_KELVO_DETAIL_ALWAYS_INLINE static bool try_lock(M& m) QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS {
        return m.try_lock();
    }
    template <class M, class Clock, class Duration>
    static bool try_lock_until(M& m, const std::chrono::time_point<Clock, Duration>& tp) QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS {
        return m.try_lock_until(tp);
    }
    template <class M, class Rep, class Period>
    static bool try_lock_for(M& m, const std::chrono::duration<Rep, Period>& d) QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS {
        return m.try_lock_for(d);
    }
    template <class M>
    QEN_KELVO_DETAIL_ALWAYS_INLINE static void unlock(M& m) QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS {
        m.unlock();
    }
};

// The shared hold of shared_lock.
struct shared_hold {
    static constexpr const char* no_mutex = "kelvo shared_lock has no mutex";
    static constexpr const char* owns_already = "kelvo shared_lock owns already the mutex";
    static constexpr const char* not_owned = "kelvo shared_lock doesn't own the mutex";

    template <class M>
    QEN_KELVO_DETAIL_ALWAYS_INLINE static void lock(M& m) QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS {
        m.lock_shared();
    }
    template <class M>
    QEN_KELVO_DETAIL_ALWAYS_INLINE static bool try_lock(M& m) QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS {
        return m.try_lock_shared();
    }
    template <class M, class Clock, class Duration>
    static bool try_lock_until(M& m, const std::chrono::time_point<Clock, Duration>& tp) QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS {
        return m.try_lock_shared_until(tp);
    }
    template <class M, class Rep, class Period>
    static bool try_lock_for(M& m, const std::chrono::duration<Rep, Period>& d) QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS {
        return m.try_lock_shared_for(d);
    }
    template <class M>
    QEN_KELVO_DETAIL_ALWAYS_INLINE static void unlock(M& m) QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS {
        m.unlock_shared();
    }
};

template <class Mutex, class Hold>
class lock_owner {
public:
    using mutex_type = Mutex;

    // The constructors that unique_lock and shared_lock inherit: take `m`
    // and take the hold (errors of that leave the constructor); take `m`
    // without taking the hold; take `m` whose hold the calling thread has
    // already taken; take `m` and try once, without blocking; take `m` and
    // try until `tp` / for `d`.
    explicit lock_owner(Mutex& m) : mutex_ptr(&m), owns(false) { lock_checked(); }
    lock_owner(Mutex& m, defer_lock_t) noexcept : mutex_ptr(&m), owns(false) {}
    lock_owner(Mutex& m, std::defer_lock_t) noexcept : mutex_ptr(&m), owns(false) {}
    lock_owner(Mutex& m, adopt_lock_t) noexcept : mutex_ptr(&m), owns(true) {}
    lock_owner(Mutex& m, std::adopt_lock_t) noexcept : mutex_ptr(&m), owns(true) {}
    lock_owner(Mutex& m, try_to_lock_t) : mutex_ptr(&m), owns(Hold::try_lock(m)) {}
    lock_owner(Mutex& m, std::try_to_lock_t) : mutex_ptr(&m), owns(Hold::try_lock(m)) {}
    template <class Clock, class Duration>
    lock_owner(Mutex& m, const std::chrono::time_point<Clock, Duration>& tp)
        : mutex_ptr(&m), owns(Hold::try_lock_until(m, tp)) {}
    template <class Rep, class Period>
    lock_owner(Mutex& m, const std::chrono::duration<Rep, Period>& d)
        : mutex_ptr(&m), owns(Hold::try_lock_for(m, d)) {}

    lock_owner(const lock_owner&) = delete;
    lock_owner& operator=(const lock_owner&) = delete;

    // Tries once to take the hold, without blocking; returns owns_lock().
    // Refuses as lock() does; a failing try leaves owns_lock() false.
    QEN_KELVO_DETAIL_ALWAYS_INLINE bool try_lock() {
        check_can_lock();
        owns = Hold::try_lock(*mutex_ptr);
        return owns;
    }

    // Tries to take the hold until `tp` / for `d`; returns owns_lock().
    // Refuses as lock() does.
    template <class Clock, class Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& tp) {
        check_can_lock();
        owns = Hold::try_lock_until(*mutex_ptr, tp);
        return owns;
    }
    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& d) {
        check_can_lock();
        owns = Hold::try_lock_for(*mutex_ptr, d);
        return owns;
    }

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
    lock_owner(lock_owner&& other) noexcept : mutex_ptr(other.mutex_ptr), owns(other.owns) {
        other.mutex_ptr = nullptr;
        other.owns = false;
    }
    ~lock_owner() = default;

    // Releases the hold kept so far, if owned, then takes over `other`'s.
    QEN_KELVO_DETAIL_ALWAYS_INLINE void take_over(lock_owner& other) {
        if (this != &other) {
            if (owns) Hold::unlock(*mutex_ptr);
            mutex_ptr = other.mutex_ptr;
            owns = other.owns;
            other.mutex_ptr = nullptr;
            other.owns = false;
        }
    }

    // A failing lock leaves owns_lock() false.
    QEN_KELVO_DETAIL_ALWAYS_INLINE void lock_checked() {
        check_can_lock();
        Hold::lock(*mutex_ptr);
        owns = true;
    }

    // A failing unlock leaves owns_lock() true.
    QEN_KELVO_DETAIL_ALWAYS_INLINE void unlock_checked() {
        if (mutex_ptr == nullptr) throw_exception(lock_error(EPERM, Hold::no_mutex));
        if (!owns) throw_exception(lock_error(EPERM, Hold::not_owned));
        Hold::unlock(*mutex_ptr);
        owns = false;
    }

    QEN_KELVO_DETAIL_ALWAYS_INLINE void unlock_if_owned() {
        if (owns) Hold::unlock(*mutex_ptr);
    }

    void swap_with(lock_owner& other) noexcept {
        Mutex* const m = mutex_ptr;
        const bool o = owns;
        mutex_ptr = other.mutex_ptr;
        owns = other.owns;
        other.mutex_ptr = m;
        other.owns = o;
    }

private:
    QEN_KELVO_DETAIL_ALWAYS_INLINE void check_can_lock() const {
        if (mutex_ptr == nullptr) throw_exception(lock_error(EPERM, Hold::no_mutex));
        if (owns) throw_exception(lock_error(EDEADLK, Hold::owns_already));
    }

    Mutex* mutex_ptr;
    bool owns;
};

}  // namespace detail
}  // namespace qen_kelvo

#endif
