// The library's own access to a condition_variable's native objects and to
// its count of waits inside it, for the waits of this library (the condition
// waits and the joins). Not part of the exported surface.
//
// Lifetime. `waiters_inside` counts, in its low bits, the waits that may
// still touch the condition; its high bit, `destroyer_waits`, says that the
// destructor is blocked until that count drops to zero. The destructor first
// spins briefly (the library's one spin policy); a woken waiter usually
// leaves within it. If not, it takes the inner mutex, sets the bit and waits
// on the native condition with the inner mutex while the count is not zero.
// A leaving wait lowers the count with a compare-exchange while the bit is
// clear: no lock and no system call on the common path. Once the bit is set
// it lowers the count under the inner mutex and broadcasts, so that the
// destructor, which reads the count under that mutex, cannot miss the last
// leaver. A leaver never lowers the count first and takes the mutex after,
// while the destructor may be waiting: the destructor could see zero and
// destroy the mutex in between. The destructor destroys the inner mutex after
// it has taken it again following the last leaver's unlock, which POSIX
// allows.
#ifndef QEN_KELVO_SRC_THREAD_CONDITION_NATIVE_HPP
#define QEN_KELVO_SRC_THREAD_CONDITION_NATIVE_HPP

#include <qen_kelvo/condition_variable.hpp>

#include <atomic>
#include <pthread.h>

namespace qen_kelvo {
namespace detail {

struct condition_native {
    // The bit of `waiters_inside` that a waiting destructor sets.
    static constexpr unsigned destroyer_waits = 1u << 31;

    static pthread_mutex_t* inner_mutex(condition_variable& c) noexcept { return &c.inner_mutex; }
    static pthread_cond_t* native_cond(condition_variable& c) noexcept { return &c.native_cond; }

    // A wait that has begun. Counted before the wait can be notified.
    static void enter(condition_variable& c) noexcept {
        c.waiters_inside.fetch_add(1, std::memory_order_relaxed);
    }
    // A wait that no longer touches the condition in any way; after this the
    // condition may be gone. Release: the destructor, which acquires the
    // count, sees every use of the condition made before.
    static void leave(condition_variable& c) noexcept {
        unsigned now = c.waiters_inside.load(std::memory_order_relaxed);
        while ((now & destroyer_waits) == 0) {
            if (c.waiters_inside.compare_exchange_weak(now, now - 1, std::memory_order_release,
                                                       std::memory_order_relaxed)) {
                return;
            }
        }
        leave_watched(c);
    }
    // The leave of a wait whose condition's destructor waits for it.
    static void leave_watched(condition_variable& c) noexcept;
};

}  // namespace detail
}  // namespace qen_kelvo

#endif
