// qen_kelvo/internal/waiter.hpp
//
// The library's own waiting place, for its coordination headers and
// futures; not an interface of its own (its names are in `detail`). It is
// built on the public mutex, condition_variable and interruption points,
// so it sits beside them rather than among the detail headers, which those
// public types are built on.
//
// `detail::waiter`: the one waiting place of the coordination primitives
// (latch, barrier, semaphore) and of a future's state: a mutex, a
// condition_variable and a count of the threads waiting. A primitive keeps
// its own counters and differs from the others only in its predicate and in
// how many waiters a change wakes. `detail::waiter_view` is the same steps
// over a mutex and a condition kept elsewhere: a future's state keeps its
// `ready_mutex` and `ready_waiters` under those names and waits through it.
//
// Hand-over. A waiter counts itself and tests its predicate under the
// waiter's mutex, and keeps that mutex until it is inside the condition's
// wait. A change is therefore never missed when it is made before the
// mutex is taken by the notifying side (notify), or under the mutex
// (wake, after the mutex is released).
//
// Every blocking wait is a wait on the condition: an interruption point,
// with its clock rule for timed waits. Untimed waits spin briefly before
// they block (the one spin policy, in wait() below). A waiter that leaves without its
// predicate having become true (interrupted, or timed out) while others
// wait passes one wake-up on to them, so that a wake-up meant for n
// waiters is never swallowed by one that did not take it.
#ifndef QEN_KELVO_INTERNAL_WAITER_HPP
#define QEN_KELVO_INTERNAL_WAITER_HPP

#include <qen_kelvo/condition_variable.hpp>
#include <qen_kelvo/detail/spin_wait.hpp>
#include <qen_kelvo/mutex.hpp>
#include <qen_kelvo/this_thread.hpp>
#include <qen_kelvo/detail/thread_safety.hpp>

#include <qen_kelvo/detail/atomic.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>

namespace qen_kelvo {
namespace detail {

// The steps of a counted wait over a mutex, a condition and a count kept
// elsewhere: by a waiter (below), or by a future's state, whose mutex and
// condition are its `ready_mutex` and `ready_waiters`. Copied freely; it
// refers to the three, which outlive it.
class waiter_view {
public:
    waiter_view(mutex& m, condition_variable& c, detail::atomic<std::ptrdiff_t>& count) noexcept
        : mutex_(m), cond_(c), count_(count) {}

    // The mutex that guards the hand-over, and any counter a primitive keeps
    // under it.
    mutex& guard() const noexcept QEN_KELVO_RETURN_CAPABILITY(mutex_) { return mutex_; }

    // Blocks until done() is true. The one spin policy of the waiting
    // places: a thread that must wait delivers a pending interruption
    // request first, then spins briefly (detail::spin_until, bounded) on
    // done() without the mutex, and only then blocks, calling done() with
    // the mutex held. done() must therefore read state that is safe to read
    // without the mutex (atomics, with acquire ordering).
    template <class Done>
    void wait(Done done) const {
        this_thread::interruption_point();
        if (spin_until(done)) return;
        unique_lock<mutex> lock(mutex_);
        wait(lock, done);
    }

    // Blocks until done() is true, with the mutex already held through
    // `lock`: no spin (done() may read state guarded by the mutex). Left out
    // of Clang's analysis, which cannot see that `lock` holds the mutex that
    // done() may require.
    template <class Done>
    void wait(unique_lock<mutex>& lock, Done done) const QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS {
        counted waiting(*this);
        while (!done()) cond_.wait(lock);
        waiting.satisfied = true;
    }

    // Blocks until done() is true or `tp` has passed; returns done(). Timed
    // waits do not spin: their caller has bounded the wait itself.
    template <class Clock, class Duration, class Done>
    bool wait_until(const std::chrono::time_point<Clock, Duration>& tp, Done done) const {
        unique_lock<mutex> lock(mutex_);
        return wait_until(lock, tp, done);
    }

    template <class Clock, class Duration, class Done>
    bool wait_until(unique_lock<mutex>& lock, const std::chrono::time_point<Clock, Duration>& tp,
                    Done done) const {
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
        explicit counted(const waiter_view& w) noexcept : of(w) {
            of.count_.fetch_add(1, std::memory_order_seq_cst);
        }
        ~counted() {
            const std::ptrdiff_t others = of.count_.fetch_sub(1, std::memory_order_seq_cst) - 1;
            if (!satisfied && others != 0) of.cond_.notify_one();
        }
        counted(const counted&) = delete;
        counted& operator=(const counted&) = delete;
        const waiter_view& of;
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

    mutex& mutex_;
    condition_variable& cond_;              // waited on with mutex_
    detail::atomic<std::ptrdiff_t>& count_;    // threads waiting; changed under mutex_
};

// A waiting place of its own: the mutex, the condition and the count, with
// the steps of waiter_view.
class waiter {
public:
    mutex& guard() const noexcept QEN_KELVO_RETURN_CAPABILITY(mutex_) { return mutex_; }

    template <class Done>
    void wait(Done done) const {
        view().wait(done);
    }

    template <class Clock, class Duration, class Done>
    bool wait_until(const std::chrono::time_point<Clock, Duration>& tp, Done done) const {
        return view().wait_until(tp, done);
    }

    std::ptrdiff_t waiting() const noexcept { return view().waiting(); }
    void notify(std::ptrdiff_t n) const { view().notify(n); }
    void wake(std::ptrdiff_t n) const { view().wake(n); }

private:
    waiter_view view() const noexcept { return waiter_view(mutex_, cond_, count_); }

    mutable mutex mutex_;
    mutable condition_variable cond_;
    mutable detail::atomic<std::ptrdiff_t> count_{0};
};

}  // namespace detail
}  // namespace qen_kelvo

#endif
