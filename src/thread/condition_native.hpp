// The library's own access to a condition_variable's native objects and to
// its count of waits inside it, for the waits of this library (the condition
// waits and the joins). Not part of the exported surface.
#ifndef QEN_KELVO_SRC_THREAD_CONDITION_NATIVE_HPP
#define QEN_KELVO_SRC_THREAD_CONDITION_NATIVE_HPP

#include <qen_kelvo/condition_variable.hpp>

#include <atomic>
#include <pthread.h>

namespace qen_kelvo {
namespace detail {

struct condition_native {
    static pthread_mutex_t* inner_mutex(condition_variable& c) noexcept { return &c.inner_mutex; }
    static pthread_cond_t* native_cond(condition_variable& c) noexcept { return &c.native_cond; }

    // A wait that has begun. Counted before the wait can be notified.
    static void enter(condition_variable& c) noexcept {
        c.waiters_inside.fetch_add(1, std::memory_order_relaxed);
    }
    // A wait that no longer touches the condition in any way; after this the
    // condition may be gone.
    static void leave(condition_variable& c) noexcept {
        c.waiters_inside.fetch_sub(1, std::memory_order_release);
    }
};

}  // namespace detail
}  // namespace qen_kelvo

#endif
