// qen_kelvo/detail/lock_checks.hpp
//
// The hooks through which every mutex kind of the library tells the checked
// mode (qen_kelvo/diagnostics.hpp) what it does. With the checks off, which
// is the default, a lock, try or unlock pays one relaxed load of
// `checks_active` and one branch that is predicted not taken; everything
// else is out of line, in the library.
//
// With the checks on, a member of a mutex calls, around its native call:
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
//                                      the mutex stays as it was
//   lock_check_destroyed(m)            in the destructor: reports a mutex
//                                      destroyed while held; `m` leaves the
//                                      lock-order graph
// lock_check_release returns true when it took a recorded hold away; a
// native unlock that fails after that gives the hold back with
// lock_check_acquired(m, kind, false).
#ifndef QEN_KELVO_DETAIL_LOCK_CHECKS_HPP
#define QEN_KELVO_DETAIL_LOCK_CHECKS_HPP

#include <qen_kelvo/config.hpp>

#include <atomic>

namespace qen_kelvo {
namespace detail {

// True while the checked mode is on; written only by the library.
QEN_KELVO_API extern std::atomic<bool> checks_active;

inline bool lock_checks_on() noexcept {
    return __builtin_expect(checks_active.load(std::memory_order_relaxed), 0);
}

// What a hold is: `lock_recursive` for the recursive kinds, `lock_shared`
// for a shared hold of a readers/writers mutex.
enum lock_kind : unsigned { lock_plain = 0, lock_recursive = 1, lock_shared = 2 };

[[gnu::cold]] QEN_KELVO_API void lock_check_acquire(const void* m, lock_kind kind);
[[gnu::cold]] QEN_KELVO_API void lock_check_acquired(const void* m, lock_kind kind, bool blocking) noexcept;
[[gnu::cold]] QEN_KELVO_API bool lock_check_release(const void* m, lock_kind kind);
[[gnu::cold]] QEN_KELVO_API void lock_check_destroyed(const void* m) noexcept;

// The checked forms of a blocking lock, a try and an unlock of mutex `m`
// through its native call `native` (which throws on failure; a try returns
// whether it took `m`). Out of line, so that the path with the checks off
// keeps only its branch.
template <class Native>
[[gnu::cold, gnu::noinline]] void checked_lock(const void* m, lock_kind kind, Native native) {
    lock_check_acquire(m, kind);
    native();
    lock_check_acquired(m, kind, true);
}

template <class Native>
[[gnu::cold, gnu::noinline]] bool checked_try(const void* m, lock_kind kind, Native native) {
    const bool taken = native();
    if (taken) lock_check_acquired(m, kind, false);
    return taken;
}

template <class Native>
[[gnu::cold, gnu::noinline]] void checked_unlock(const void* m, lock_kind kind, Native native) {
    const bool tracked = lock_check_release(m, kind);
    try {
        native();
    } catch (...) {
        if (tracked) lock_check_acquired(m, kind, false);
        throw;
    }
}

}  // namespace detail
}  // namespace qen_kelvo

#endif
