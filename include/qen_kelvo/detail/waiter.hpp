// qen_kelvo/detail/waiter.hpp
//
// `detail::waiter`: the one waiting place of the coordination primitives
// (latch, barrier, semaphore): a mutex, a condition_variable and a count of
// the threads waiting. A primitive keeps its own counters and differs from
// the others only in its predicate and in how many waiters a change wakes.
//
// Hand-over. A waiter counts itself and tests its predicate under the
// waiter's mutex, and keeps that mutex until it is inside the condition's
// wait. A change is therefore never missed when it is made before the
// mutex is taken by the notifying side (notify), or under the mutex
// (wake, after the mutex is released).
//
// Every blocking wait is a wait on the condition: an interruption point,
// with its clock rule for timed waits. A waiter that leaves without its
// predicate having become true (interrupted, or timed out) while others
// wait passes one wake-up on to them, so that a wake-up meant for n
// waiters is never swallowed by one that did not take it.
#ifndef QEN_KELVO_DETAIL_WAITER_HPP
#define QEN_KELVO_DETAIL_WAITER_HPP

#include <qen_kelvo/condition_variable.hpp>
#include <qen_kelvo/mutex.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>

namespace qen_kelvo {
namespace detail {

class waiter {
public:
    // The mutex that guards the hand-over, and any counter a primitive keeps
    // under it.
    mutex& guard() const noexcept { return mutex_; }

    // Blocks until done() is true; done() is called with the mutex held.
    template <class Done>
    void wait(Done done) const {
        unique_lock<mutex> lock(mutex_);
        counted waiting(*this);
        while (!done()) cond_.wait(lock);
        waiting.satisfied = true;
    }

    // Blocks until done() is true or `tp` has passed; returns done().
    template <class Clock, class Duration, class Done>
    bool wait_until(const std::chrono::time_point<Clock, Duration>& tp, Done done) const {
        unique_lock<mutex> lock(mutex_);
        counted waiting(*this);
        waiting.satisfied = cond_.wait_until(lock, tp, done);
        return waiting.satisfied;
    }

    // The threads waiting now; sequentially consistent with a waiter's
    // count, so that a change made (sequentially consistent) before this
    // read and a waiter's test of it cannot both miss each other.
    std::ptrdiff_t waiting() const noexcept { return count_.load(std::memory_order_seq_cst); }

    // Wakes `n` waiters (all of them when n is at least their number) for a
    // change made before the call without the mutex: the mutex is taken
    // once, so that no waiter between its test and its wait misses it.
    void notify(std::ptrdiff_t n) const {
        std::ptrdiff_t now;
        {
            lock_guard<mutex> hold(mutex_);
            now = count_.load(std::memory_order_relaxed);
        }
        wake_among(n, now);
    }

    // The same for a change made under the mutex, which the caller has
    // released since: a waiter has either seen the change or is counted.
    void wake(std::ptrdiff_t n) const { wake_among(n, count_.load(std::memory_order_relaxed)); }

private:
    // A waiter, counted under the mutex for the length of its wait.
    struct counted {
        explicit counted(const waiter& w) noexcept : of(w) { of.count_.fetch_add(1, std::memory_order_seq_cst); }
        ~counted() {
            const std::ptrdiff_t others = of.count_.fetch_sub(1, std::memory_order_seq_cst) - 1;
            if (!satisfied && others != 0) of.cond_.notify_one();
        }
        counted(const counted&) = delete;
        counted& operator=(const counted&) = delete;
        const waiter& of;
        bool satisfied = false;
    };

    void wake_among(std::ptrdiff_t n, std::ptrdiff_t now) const noexcept {
        if (now == 0 || n <= 0) return;
        if (n >= now) {
            cond_.notify_all();
        } else {
            while (n-- > 0) cond_.notify_one();
        }
    }

    mutable mutex mutex_;
    mutable condition_variable cond_;                // waited on with mutex_
    mutable std::atomic<std::ptrdiff_t> count_{0};   // threads waiting; changed under mutex_
};

}  // namespace detail
}  // namespace qen_kelvo

#endif
