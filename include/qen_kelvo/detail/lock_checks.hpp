// qen_kelvo/detail/lock_checks.hpp
//
// The hooks through which every mutex kind of the library tells the checked
// mode (qen_kelvo/diagnostics.hpp) what it does.
//
// The blocking lock and the unlock of the kinds built on a pthread mutex
// (mutex, timed_mutex, recursive_mutex, recursive_timed_mutex) call the
// native function through the switch table's `mutex` calls:
// pthread_mutex_lock and pthread_mutex_unlock themselves while the checks
// are off, which is the default, and their checked forms while they are on
// (set_checks() switches the pointers with the flag). The blocking locks
// and the unlocks of the read-write locks (shared_mutex,
// shared_timed_mutex), exclusive and shared, do the same through its
// `rwlock` calls. A call through the pointer costs what the call through
// the program's PLT costs, so these paths pay nothing for the checked mode
// when it is off. The checked forms name the mutex by the address of its
// native object, which is the address of the mutex object itself (its one
// member).
//
// The table is one object of the library, runtime::lock_switch, and user
// code reaches it only by its address, which it reads from the global
// offset table (detail::lock_switch()): a program built against this
// release keeps no copy of it and knows only the offsets of the members it
// reads, so a later release may append members (a new lock kind) without
// breaking it. (A plain reference from an executable would make the linker
// copy the object into the program, its size fixed at that link.)
//
// Every other lock operation (the tries and the timed tries) is written as
// lock_call<step>(this, kind, native), where
// `native` is the native call: with the checks off that is one relaxed load
// of the table's `checks_active`, one branch predicted not taken, and the
// native call; everything else is out of line.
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

#include <qen_kelvo/detail/config.hpp>

#include <pthread.h>

#ifndef QEN_KELVO_DETAIL_ALWAYS_INLINE
#  define QEN_KELVO_DETAIL_ALWAYS_INLINE inline __attribute__((always_inline))
#endif

namespace qen_kelvo {
namespace detail {

// What a hold is: `lock_recursive` for the recursive kinds, `lock_shared`
// for a shared hold of a readers/writers mutex.
enum lock_kind : unsigned { lock_plain = 0, lock_recursive = 1, lock_shared = 2 };

// What a native call does: block until it holds, try once (or until a
// deadline) and return whether it holds, or release.
enum class lock_step { lock, try_lock, unlock };

}  // namespace detail

namespace runtime {

// The native lock and unlock of one kind. The checked forms throw what the
// hooks below throw; otherwise they return what the native call returned.
struct native_mutex_calls {
    int (*lock)(pthread_mutex_t*);
    int (*unlock)(pthread_mutex_t*);
};
struct native_rwlock_calls {
    int (*lock)(pthread_rwlock_t*);
    int (*unlock)(pthread_rwlock_t*);
};

// The checked mode's switch. Every member is read and written only through
// the compiler's atomic builtins (relaxed), which stay inline in every
// unit. Members are only ever appended, never moved: programs read the
// ones they know at the offsets they were built with.
struct lock_switch_table {
    // The kinds built on a pthread mutex: [lock_plain] for mutex and
    // timed_mutex, [lock_recursive] for the recursive kinds.
    native_mutex_calls mutex[2];
    // The read-write locks: [0] the exclusive lock (pthread_rwlock_wrlock)
    // and unlock, [1] the shared lock (pthread_rwlock_rdlock) and unlock;
    // both unlocks are pthread_rwlock_unlock while the checks are off.
    native_rwlock_calls rwlock[2];
    // True while the checked mode is on.
    bool checks_active;
};

// The one table; reached from headers only through detail::lock_switch().
QEN_KELVO_API extern lock_switch_table lock_switch;

}  // namespace runtime

namespace detail {

// The table's address. On x86-64 it is read from the global offset table
// whatever the program's code model, so that no executable copies the
// table (a position-independent executable built by GCC, and every
// fixed-address one, would otherwise): one load more than a direct
// reference. The symbol is runtime::lock_switch's mangled name (a mismatch
// fails every link), written in both assembler dialects, so that a program
// built with -masm=intel assembles too.
QEN_KELVO_DETAIL_ALWAYS_INLINE runtime::lock_switch_table& lock_switch() noexcept {
#if defined(__x86_64__)
    runtime::lock_switch_table* table;
    __asm__("{movq _ZN9qen_kelvo7runtime11lock_switchE@GOTPCREL(%%rip), %0"
            "|mov %0, QWORD PTR _ZN9qen_kelvo7runtime11lock_switchE@GOTPCREL[rip]}"
            : "=r"(table));
    return *table;
#else
    return runtime::lock_switch;
#endif
}

QEN_KELVO_DETAIL_ALWAYS_INLINE bool lock_checks_on() noexcept {
    return __builtin_expect(__atomic_load_n(&lock_switch().checks_active, __ATOMIC_RELAXED), 0);
}

QEN_KELVO_DETAIL_ALWAYS_INLINE int mutex_lock_call(pthread_mutex_t* m, lock_kind kind) {
    return __atomic_load_n(&lock_switch().mutex[kind].lock, __ATOMIC_RELAXED)(m);
}
QEN_KELVO_DETAIL_ALWAYS_INLINE int mutex_unlock_call(pthread_mutex_t* m, lock_kind kind) {
    return __atomic_load_n(&lock_switch().mutex[kind].unlock, __ATOMIC_RELAXED)(m);
}
QEN_KELVO_DETAIL_ALWAYS_INLINE int rwlock_lock_call(pthread_rwlock_t* m, bool shared) {
    return __atomic_load_n(&lock_switch().rwlock[shared ? 1 : 0].lock, __ATOMIC_RELAXED)(m);
}
QEN_KELVO_DETAIL_ALWAYS_INLINE int rwlock_unlock_call(pthread_rwlock_t* m, bool shared) {
    return __atomic_load_n(&lock_switch().rwlock[shared ? 1 : 0].unlock, __ATOMIC_RELAXED)(m);
}

}  // namespace detail

namespace runtime {

using detail::lock_kind;

// The hooks of the checked mode (see above).
[[gnu::cold]] QEN_KELVO_API void lock_check_acquire(const void* m, lock_kind kind);
[[gnu::cold]] QEN_KELVO_API void lock_check_acquired(const void* m, lock_kind kind, bool blocking) noexcept;
[[gnu::cold]] QEN_KELVO_API bool lock_check_release(const void* m, lock_kind kind);
[[gnu::cold]] QEN_KELVO_API void lock_check_destroyed(const void* m) noexcept;

}  // namespace runtime

namespace detail {

template <lock_step Step, class Native>
[[gnu::cold, gnu::noinline]] auto checked_call(const void* m, lock_kind kind, Native native) -> decltype(native()) {
    if constexpr (Step == lock_step::lock) {
        runtime::lock_check_acquire(m, kind);
        native();
        runtime::lock_check_acquired(m, kind, true);
    } else if constexpr (Step == lock_step::try_lock) {
        const bool taken = native();
        if (taken) runtime::lock_check_acquired(m, kind, false);
        return taken;
    } else {
        const bool tracked = runtime::lock_check_release(m, kind);
        try {
            native();
        } catch (...) {
            if (tracked) runtime::lock_check_acquired(m, kind, false);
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
    if (lock_checks_on()) runtime::lock_check_destroyed(m);
}

}  // namespace detail
}  // namespace qen_kelvo

#define QEN_KELVO_DETAIL_ALWAYS_INLINE_LAMBDA __attribute__((always_inline))

#endif
