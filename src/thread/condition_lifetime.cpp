// The end of a condition_variable: its destructor waits for the woken
// waiters that have not yet stopped using it, and a waiter that leaves while
// the destructor waits tells it so. The protocol between the two is
// described in condition_native.hpp.
#include "condition_native.hpp"

#include <qen_kelvo/condition_variable.hpp>
#include <qen_kelvo/detail/spin_wait.hpp>

#include <atomic>
#include <cerrno>
#include <pthread.h>

namespace qen_kelvo {
namespace detail {

// The destructor holds or waits for the inner mutex, so the count is lowered
// and the destructor woken under it; the unlock is the leaver's last use of
// the condition.
void condition_native::leave_watched(condition_variable& c) noexcept {
    (void)pthread_mutex_lock(&c.inner_mutex);
    c.waiters_inside.fetch_sub(1, std::memory_order_relaxed);
    (void)pthread_cond_broadcast(&c.native_cond);
    (void)pthread_mutex_unlock(&c.inner_mutex);
}

}  // namespace detail

// Spins while the woken waiters leave, then blocks until the last one has:
// a leaver held up (by its own state_mutex, or by the scheduler) costs the
// destroying thread no processor time. The count (without the bit) read
// under the inner mutex, or acquired in the spin, orders every waiter's use
// of the condition before the destruction below.
condition_variable::~condition_variable() {
    using detail::condition_native;
    const bool left = detail::spin_until([this] { return waiters_inside.load(std::memory_order_acquire) == 0; });
    if (!left) {
        (void)pthread_mutex_lock(&inner_mutex);
        unsigned inside = waiters_inside.fetch_or(condition_native::destroyer_waits, std::memory_order_acquire);
        while ((inside & ~condition_native::destroyer_waits) != 0) {
            (void)pthread_cond_wait(&native_cond, &inner_mutex);
            inside = waiters_inside.load(std::memory_order_relaxed);
        }
        (void)pthread_mutex_unlock(&inner_mutex);
    }
    int r;
    do {
        r = pthread_mutex_destroy(&inner_mutex);
    } while (r == EINTR);
    do {
        r = pthread_cond_destroy(&native_cond);
    } while (r == EINTR);
}

}  // namespace qen_kelvo
