// qen_kelvo/semaphore.hpp
//
// `counting_semaphore<LeastMaxValue>` and `binary_semaphore`: a count of
// permits that threads take (acquire) and give back (release), with the
// interface of C++20's std::counting_semaphore. max() is LeastMaxValue
// itself; the count never goes below zero or above max().
//
// Blocking and interruption. acquire(), try_acquire_for() and
// try_acquire_until() block while the count is zero; each such wait is an
// interruption point (a wait on a condition_variable). A request pending on
// entry, or made while the thread waits, leaves the call with
// thread_interrupted and without a permit. A call that finds a permit at
// once takes it without passing an interruption point; acquire() that has to
// wait delivers a pending request first, then spins briefly for a permit
// before it blocks. try_acquire() and
// release() never block. The timed forms take any clock (the condition's
// timed waits); try_acquire_for measures on the steady clock.
//
// No permit is lost. release(n) wakes n waiters (notify_one each, or all of
// them when n is at least their number). A waiter that leaves without a
// permit (interrupted, or timed out) while other threads wait passes the
// wake-up on to one of them (waiter.hpp), so a release is never
// swallowed by a waiter that did not take it.
//
// Fairness: none. A permit goes to whichever thread takes it first, a newly
// arriving one included; waiters are not served in order.
//
// Preconditions. The standard leaves their violation undefined; this
// semaphore checks them and throws std::invalid_argument, changing nothing:
//   constructor  "qen_kelvo::counting_semaphore::counting_semaphore with a
//                 count below zero or above max()"
//   release(n)   "qen_kelvo::counting_semaphore::release by a negative number
//                 or beyond max()"
// The waits also throw lock_error and condition_error as the condition's
// waits do; the constructor thread_resource_error.
//
// Memory ordering. A release happens before the acquisition that takes one
// of its permits.
//
// Locks. The count is atomic: try_acquire(), a successful first attempt of
// every acquire, and a release with no thread waiting take no lock. The
// semaphore waits on a detail::waiter, whose mutex is taken only inside its
// members.
#ifndef QEN_KELVO_SEMAPHORE_HPP
#define QEN_KELVO_SEMAPHORE_HPP

#include <qen_kelvo/detail/timespec.hpp>
#include <qen_kelvo/internal/waiter.hpp>
#include <qen_kelvo/thread_exceptions.hpp>

#include <qen_kelvo/detail/atomic.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <limits>
#include <stdexcept>

namespace qen_kelvo {

template <std::ptrdiff_t LeastMaxValue = std::numeric_limits<std::ptrdiff_t>::max()>
class counting_semaphore {
    static_assert(LeastMaxValue >= 0, "a semaphore's maximum count is not negative");

public:
    static constexpr std::ptrdiff_t max() noexcept { return LeastMaxValue; }

    // A semaphore holding `desired` (0 <= desired <= max()) permits.
    explicit counting_semaphore(std::ptrdiff_t desired) : count_(desired) {
        if (desired < 0 || desired > max()) {
            throw_exception(std::invalid_argument(
                "qen_kelvo::counting_semaphore::counting_semaphore with a count below zero or above "
                "max()"));
        }
    }

    counting_semaphore(const counting_semaphore&) = delete;
    counting_semaphore& operator=(const counting_semaphore&) = delete;

    // Adds `update` permits (0 <= update <= max() - count) and wakes as many
    // waiters. Never blocks.
    void release(std::ptrdiff_t update = 1) {
        std::ptrdiff_t current = count_.load(std::memory_order_relaxed);
        do {
            if (update < 0 || update > max() - current) {
                throw_exception(std::invalid_argument(
                    "qen_kelvo::counting_semaphore::release by a negative number or beyond max()"));
            }
        } while (!count_.compare_exchange_weak(current, current + update, std::memory_order_seq_cst,
                                               std::memory_order_relaxed));
        // Sequentially consistent with the waiter's announcement below: either
        // this release sees the waiter, or the waiter sees the permits.
        if (update != 0 && available_.waiting() != 0) available_.notify(update);
    }

    // Takes a permit, blocking while there is none; an interruption point
    // while it blocks.
    void acquire() {
        if (try_acquire()) return;
        // It must wait: the waiter delivers a pending request, spins briefly
        // for a permit coming back, then blocks.
        available_.wait([this] { return try_acquire(); });
    }

    // Takes a permit if there is one. Never blocks.
    bool try_acquire() noexcept {
        // Sequentially consistent: a waiter's announcement comes before it.
        std::ptrdiff_t current = count_.load(std::memory_order_seq_cst);
        while (current > 0) {
            if (count_.compare_exchange_weak(current, current - 1, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
                return true;
            }
        }
        return false;
    }

    // Takes a permit if one becomes free within `d` (steady clock).
    template <class Rep, class Period>
    bool try_acquire_for(const std::chrono::duration<Rep, Period>& d) {
        if (try_acquire()) return true;
        return try_acquire_until(detail::steady_deadline(d));
    }

    // Takes a permit if one becomes free before `tp`, on any clock.
    template <class Clock, class Duration>
    bool try_acquire_until(const std::chrono::time_point<Clock, Duration>& tp) {
        if (try_acquire()) return true;
        return available_.wait_until(tp, [this] { return try_acquire(); });
    }

private:
    detail::atomic<std::ptrdiff_t> count_;  // the free permits
    detail::waiter available_;           // woken for released permits
};

using binary_semaphore = counting_semaphore<1>;

}  // namespace qen_kelvo

#endif
