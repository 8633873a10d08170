// The end of a condition_variable: its destructor waits for the woken
// waiters that have not yet stopped using it, and a waiter that leaves while
// the destructor waits tells it so. The protocol between the two is
// described in condition_native.hpp.
//
// A condition destroyed while a thread still waits on it unnotified would
// make that wait for ever: nothing can notify a condition that is going.
// The destructor cannot tell such a waiter from a woken one held up on its
// way out, so it waits for the waiters for at most `destroy_wait_bound`,
// and then reports the condition (in checked mode, as a finding that names
// the threads shown waiting on it) and ends the program with a message
// rather than hang in silence. The bound is ten seconds: a woken waiter
// needs only a time slice and its record's state_mutex, which is held for
// short transitions only, to leave, which takes microseconds even on a
// loaded machine; ten seconds is far beyond that and still short enough
// that the message, not a hang, is what a user sees.
#include "condition_native.hpp"
#include "thread/diagnostics_engine.hpp"
#include "thread/diagnostics_text.hpp"

#include <qen_kelvo/condition_variable.hpp>
#include <qen_kelvo/detail/spin_wait.hpp>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <pthread.h>
#include <string>

namespace qen_kelvo {
namespace detail {

// How long the destructor waits for the waiters still inside (see above).
constexpr int destroy_wait_bound_seconds = 10;

// The destructor holds or waits for the inner mutex, so the count is lowered
// and the destructor woken under it; the unlock is the leaver's last use of
// the condition.
void condition_native::leave_watched(condition_variable& c) noexcept {
    (void)pthread_mutex_lock(&c.inner_mutex);
    c.waiters_inside.fetch_sub(1, std::memory_order_relaxed);
    (void)pthread_cond_broadcast(&c.native_cond);
    (void)pthread_mutex_unlock(&c.inner_mutex);
}

// The waiters did not leave within the bound: the finding (checked mode),
// then the message, then the end.
[[noreturn]] void destroyed_with_waiters(const condition_variable* c, unsigned waiters) noexcept {
    diag::condition_destroyed_with_waiters(c, waiters);
    char address[32];
    (void)std::snprintf(address, sizeof address, "%p", static_cast<const void*>(c));
    const std::string text = std::string("qen_kelvo: condition_variable ") + address + " destroyed while " +
                             std::to_string(waiters) + (waiters == 1 ? " thread waits" : " threads wait") +
                             " on it: they did not leave within " + std::to_string(destroy_wait_bound_seconds) +
                             " s, so none of them was notified; aborting\n";
    diag::print_finding(text);
    std::abort();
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
        timespec bound{};
        (void)clock_gettime(CLOCK_MONOTONIC, &bound);
        bound.tv_sec += detail::destroy_wait_bound_seconds;
        (void)pthread_mutex_lock(&inner_mutex);
        unsigned inside = waiters_inside.fetch_or(condition_native::destroyer_waits, std::memory_order_acquire);
        while ((inside & ~condition_native::destroyer_waits) != 0) {
            const int r = pthread_cond_clockwait(&native_cond, &inner_mutex, CLOCK_MONOTONIC, &bound);
            inside = waiters_inside.load(std::memory_order_relaxed);
            if (r == ETIMEDOUT && (inside & ~condition_native::destroyer_waits) != 0) {
                (void)pthread_mutex_unlock(&inner_mutex);
                detail::destroyed_with_waiters(this, inside & ~condition_native::destroyer_waits);
            }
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
