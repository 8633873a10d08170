// qen_kelvo/detail/lock_checks.hpp
//
// The hooks through which every mutex kind of the library tells the checked
// mode (qen_kelvo/diagnostics.hpp) what it does.
//
// The blocking lock and the unlock of the kinds built on a pthread mutex
// (mutex, timed_mutex, recursive_mutex, recursive_timed_mutex) call the
// native function through `mutex_calls`: pthread_mutex_lock and
// pthread_mutex_unlock themselves while the checks are off, which is the
// default, and their checked forms while they are on (set_checks() switches
// the pointers with the flag). The blocking locks and the unlocks of the
// read-write locks (shared_mutex, shared_timed_mutex), exclusive and
// shared, do the same through `rwlock_calls`. A call through the pointer
// costs what the call through the program's PLT costs, so these paths pay
// nothing for the checked mode when it is off. The checked forms name the
// mutex by the address of its native object, which is the address of the
// mutex object itself (its one member).
//
// Every other lock operation (the tries and the timed tries) is written as
// lock_call<step>(this, kind, native), where
// `native` is the native call: with the checks off that is one relaxed load
// of `checks_active`, one branch predicted not taken, and the native call;
// everything else is out of line.
//
// With the checks on, the checked forms and checked_call make, around the
// native call:
//   lock_check_acquire(m, kind)        before a blocking lock: throws
//                                      lock_error EDEADLK when the calling
//                                      thread holds `m` and `kind` is not
//                                      recursive; reports a lock-order cycle
//                                      that this acquisition would close
//   lock_check_acquired(m, kind, b)    after any successful lock or try
//                                      (`b`: it was a blocking lock)
//   lock_check_release(m, kind)        before an unlock: throws lock_error
//                                      EPERM when the calling thread does not
//                                      hold `m` (as `kind` says), so that
//                                      the mutex stays as it was; true when
//                                      it took a recorded hold away, which a
//                                      native unlock that then fails gives
//                                      back
// and a mutex's destructor calls lock_check_destroyed(m), which reports a
// mutex destroyed while held; `m` leaves the lock-order graph.
#ifndef QEN_KELVO_DETAIL_LOCK_CHECKS_HPP
#define QEN_KELVO_DETAIL_LOCK_CHECKS_HPP

#include <qen_kelvo/config.hpp>

#include <pthread.h>

#ifndef QEN_KELVO_DETAIL_ALWAYS_INLINE
#  define QEN_KELVO_DETAIL_ALWAYS_INLINE inline __attribute__((always_inline))
#endif

namespace qen_kelvo {
namespace detail {

// True while the checked mode is on. Read and written only through the
// compiler's atomic builtins (relaxed), which stay inline in every unit.
QEN_KELVO_API extern bool checks_active;

QEN_KELVO_DETAIL_ALWAYS_INLINE bool lock_checks_on() noexcept {
    return __builtin_expect(__atomic_load_n(&checks_active, __ATOMIC_RELAXED), 0);
}

// What a hold is: `lock_recursive` for the recursive kinds, `lock_shared`
// for a shared hold of a readers/writers mutex.
enum lock_kind : unsigned { lock_plain = 0, lock_recursive = 1, lock_shared = 2 };

// What a native call does: block until it holds, try once (or until a
// deadline) and return whether it holds, or release.
enum class lock_step { lock, try_lock, unlock };

// The native lock and unlock of the kinds built on a pthread mutex, by
// kind: [lock_plain] for mutex and timed_mutex, [lock_recursive] for the
// recursive kinds. Read and written only through the atomic builtins
// (relaxed). The checked forms throw what the hooks below throw; otherwise
// they return what the native call returned.
struct native_mutex_calls {
    int (*lock)(pthread_mutex_t*);
    int (*unlock)(pthread_mutex_t*);
};
QEN_KELVO_API extern native_mutex_calls mutex_calls[2];

QEN_KELVO_DETAIL_ALWAYS_INLINE int mutex_lock_call(pthread_mutex_t* m, lock_kind kind) {
    return __atomic_load_n(&mutex_calls[kind].lock, __ATOMIC_RELAXED)(m);
}
QEN_KELVO_DETAIL_ALWAYS_INLINE int mutex_unlock_call(pthread_mutex_t* m, lock_kind kind) {
    return __atomic_load_n(&mutex_calls[kind].unlock, __ATOMIC_RELAXED)(m);
}

// The same for the read-write locks: [0] the exclusive lock
// (pthread_rwlock_wrlock) and unlock, [1] the shared lock
// (pthread_rwlock_rdlock) and unlock; both unlocks are pthread_rwlock_unlock
// while the checks are off.
struct native_rwlock_calls {
    int (*lock)(pthread_rwlock_t*);
    int (*unlock)(pthread_rwlock_t*);
};
QEN_KELVO_API extern native_rwlock_calls rwlock_calls[2];

QEN_KELVO_DETAIL_ALWAYS_INLINE int rwlock_lock_call(pthread_rwlock_t* m, bool shared) {
    return __atomic_load_n(&rwlock_calls[shared ? 1 : 0].lock, __ATOMIC_RELAXED)(m);
}
QEN_KELVO_DETAIL_ALWAYS_INLINE int rwlock_unlock_call(pthread_rwlock_t* m, bool shared) {
    return __atomic_load_n(&rwlock_calls[shared ? 1 : 0].unlock, __ATOMIC_RELAXED)(m);
}

[[gnu::cold]] QEN_KELVO_API void lock_check_acquire(const void* m, lock_kind kind);
[[gnu::cold]] QEN_KELVO_API void lock_check_acquired(const void* m, lock_kind kind, bool blocking) noexcept;
[[gnu::cold]] QEN_KELVO_API bool lock_check_release(const void* m, lock_kind kind);
[[gnu::cold]] QEN_KELVO_API void lock_check_destroyed(const void* m) noexcept;

template <lock_step Step, class Native>
[[gnu::cold, gnu::noinline]] auto checked_call(const void* m, lock_kind kind, Native native) -> decltype(native()) {
    if constexpr (Step == lock_step::lock) {
        lock_check_acquire(m, kind);
        native();
        lock_check_acquired(m, kind, true);
    } else if constexpr (Step == lock_step::try_lock) {
        const bool taken = native();
        if (taken) lock_check_acquired(m, kind, false);
        return taken;
    } else {
        const bool tracked = lock_check_release(m, kind);
        try {
            native();
        } catch (...) {
            if (tracked) lock_check_acquired(m, kind, false);
            throw;
        }
    }
}

// `native` is a lambda marked QEN_KELVO_DETAIL_ALWAYS_INLINE_LAMBDA, so
// that the path with the checks off is the bare native call even where the
// library compiles without inlining.
template <lock_step Step, class Native>
QEN_KELVO_DETAIL_ALWAYS_INLINE auto lock_call(const void* m, lock_kind kind, Native native) -> decltype(native()) {
    if (lock_checks_on()) return checked_call<Step>(m, kind, native);
    return native();
}

// A mutex's destructor.
QEN_KELVO_DETAIL_ALWAYS_INLINE void lock_destroyed(const void* m) noexcept {
    if (lock_checks_on()) lock_check_destroyed(m);
}

}  // namespace detail
}  // namespace qen_kelvo

#define QEN_KELVO_DETAIL_ALWAYS_INLINE_LAMBDA __attribute__((always_inline))

#endif
