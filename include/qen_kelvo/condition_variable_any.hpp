// qen_kelvo/condition_variable_any.hpp
//
// `condition_variable_any`: a condition whose waits take any lock with
// lock() and unlock() (a unique_lock<M> of any mutex, a shared_lock<M>, a
// user's own type), with the interruption of condition_variable.
//
// Built on the library's own primitives: a shared state made of a `mutex`
// (the any-mutex) and a `condition_variable`. A wait takes the any-mutex,
// gives up the caller's lock, and waits on the condition with the
// any-mutex; notifications take the any-mutex around the condition's own
// notification. Because the any-mutex is held from before the caller's lock
// is given up until the condition's wait has released it (itself holding
// the condition's inner mutex until the native wait), a notification made
// after the caller's lock was given up is never lost.
//
// Each wait counts itself as a waiter under the any-mutex, from after it
// gave up the caller's lock until it takes the any-mutex back; a
// notification that finds no waiter counted, with the any-mutex held, has
// no one to wake and skips the condition (and its inner mutex). A waiter
// that could miss the notification is always counted by then, since it
// holds the any-mutex from the moment it gave up the caller's lock.
//
// Lifetime: as the standard allows, the condition may be destroyed as soon
// as every thread waiting on it has been notified, even before those threads
// have returned: each wait holds a counted reference to the state for its
// whole length.
//
// Every wait is an interruption point, exactly as the waits of
// condition_variable: with interruption enabled, a request pending on entry
// or made during the wait ends it with thread_interrupted; a waiter that is
// notified by notify_one() and interrupted passes the notification on to
// another waiter, so none is swallowed. On every return, normal or by an
// exception of the wait, the caller's lock is held again. Wake-ups may be
// spurious; the predicate forms loop.
//
// Timed waits: wait_until(tp) is condition_variable's wait_until, with its
// clock rule; wait_for(d) measures on the steady clock; both saturate
// instead of overflowing.
//
// Lock order: the caller's lock, then the any-mutex, then what the
// condition's wait takes (the calling thread's own state_mutex, then the
// condition's inner mutex). The caller's lock is taken again only after the
// any-mutex has been released. notify_one() / notify_all() take the
// any-mutex, then the condition's inner mutex; they may be called with or
// without the caller's lock held.
//
// Failures: waits throw thread_interrupted, the errors of the caller's own
// lock() and unlock(), and those of condition_variable's waits
// (condition_error, lock_error). If re-taking the caller's lock throws while
// an exception is already leaving the wait, the program ends
// (std::terminate), as with the standard's condition_variable_any.
// Construction throws std::bad_alloc or the thread_resource_error of the
// condition or mutex; notifications never throw.
#ifndef QEN_KELVO_CONDITION_VARIABLE_ANY_HPP
#define QEN_KELVO_CONDITION_VARIABLE_ANY_HPP

#include <qen_kelvo/condition_variable.hpp>
#include <qen_kelvo/config.hpp>
#include <qen_kelvo/detail/timespec.hpp>
#include <qen_kelvo/diagnostics.hpp>
#include <qen_kelvo/mutex.hpp>

#include <qen_kelvo/detail/atomic.hpp>

#include <atomic>
#include <chrono>
#include <utility>
#include <version>
#if defined(__cpp_lib_jthread)
#include <stop_token>
#endif

namespace qen_kelvo {
namespace detail {

// What a condition_variable_any shares with its waiters.
struct condition_any_state {
    mutex any_mutex;          // guards the hand-over from the caller's lock to the wait
    condition_variable cond;  // waited on with any_mutex
    // The waits between giving up the caller's lock and taking the
    // any-mutex back; raised under any_mutex, read by notifications under
    // any_mutex. Atomic because a wait whose condition wait left without
    // the any-mutex lowers it without that lock.
    detail::atomic<unsigned> waiters{0};
    // The holders of the state: its condition_variable_any and every wait
    // in progress. The last one to let go deletes it.
    detail::atomic<unsigned> holders{1};
};

// A counted reference to a condition_any_state. The condition holds one and
// each wait holds one for its length, so that the state outlives a condition
// destroyed while woken waiters are still leaving it.
class any_state_ref {
public:
    // A new state, held by this reference alone.
    any_state_ref() : state_(new condition_any_state) {}
    any_state_ref(const any_state_ref& other) noexcept : state_(other.state_) {
        state_->holders.fetch_add(1, std::memory_order_relaxed);
    }
    any_state_ref& operator=(const any_state_ref&) = delete;
    // Acquire-release, so that whatever a holder did with the state happens
    // before its deletion by the last one.
    ~any_state_ref() {
        if (state_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete state_;
    }

    condition_any_state& operator*() const noexcept { return *state_; }
    condition_any_state* operator->() const noexcept { return state_; }

private:
    condition_any_state* state_;
};

// Gives up the caller's lock on construction and counts the wait; on
// destruction uncounts it, releases the any-mutex first and then takes the
// caller's lock again, so that the caller's lock is never taken while the
// any-mutex is held.
template <class Lock>
class any_lock_swap {
public:
    any_lock_swap(Lock& caller, unique_lock<mutex>& any, condition_any_state& state)
        : caller_(caller), any_(any), state_(state) {
        caller_.unlock();
        state_.waiters.fetch_add(1, std::memory_order_relaxed);
    }
    ~any_lock_swap() noexcept(false) {
        state_.waiters.fetch_sub(1, std::memory_order_relaxed);
        if (any_.owns_lock()) any_.unlock();
        caller_.lock();
    }
    any_lock_swap(const any_lock_swap&) = delete;
    any_lock_swap& operator=(const any_lock_swap&) = delete;

private:
    Lock& caller_;
    unique_lock<mutex>& any_;
    condition_any_state& state_;
};

// Shows the calling thread in the thread report as waiting on the user's
// condition_variable_any, not on the condition inside it, for the wait on
// that condition alone: the hand-overs before and after show as what they
// are (the caller's lock taken again is a wait for its mutex).
class any_wait_shown {
public:
    explicit any_wait_shown(const void* cond) noexcept : shown_(runtime::show_condition_wait(cond)) {}
    ~any_wait_shown() {
        if (shown_) runtime::end_shown_wait();
    }
    any_wait_shown(const any_wait_shown&) = delete;
    any_wait_shown& operator=(const any_wait_shown&) = delete;

private:
    bool shown_;
};

}  // namespace detail

class condition_variable_any {
public:
    condition_variable_any() = default;

    condition_variable_any(const condition_variable_any&) = delete;
    condition_variable_any& operator=(const condition_variable_any&) = delete;

    // Wakes at least one waiter, if there is one. Never throws.
    void notify_one() noexcept {
        detail::condition_any_state& s = *state;
        notify(s, [&s] { s.cond.notify_one(); });
    }

    // Wakes every waiter. Never throws.
    void notify_all() noexcept {
        detail::condition_any_state& s = *state;
        notify(s, [&s] { s.cond.notify_all(); });
    }

    // Waits until woken; `lock` must be held. An interruption point.
    template <class Lock>
    void wait(Lock& lock) {
        const detail::any_state_ref s = state;
        unique_lock<mutex> any(s->any_mutex);
        detail::any_lock_swap<Lock> swap(lock, any, *s);
        const detail::any_wait_shown shown(this);
        s->cond.wait(any);
    }

    // Waits until pred() is true.
    template <class Lock, class Predicate>
    void wait(Lock& lock, Predicate pred) {
        while (!pred()) wait(lock);
    }

    // Waits until woken or until `tp`.
    template <class Lock, class Clock, class Duration>
    cv_status wait_until(Lock& lock, const std::chrono::time_point<Clock, Duration>& tp) {
        return wait_until_deadline(lock, detail::deadline(tp)) ? cv_status::no_timeout : cv_status::timeout;
    }

    // Waits until pred() is true or `tp` passed; returns pred().
    template <class Lock, class Clock, class Duration, class Predicate>
    bool wait_until(Lock& lock, const std::chrono::time_point<Clock, Duration>& tp, Predicate pred) {
        const detail::deadline d(tp);
        while (!pred()) {
            if (!wait_until_deadline(lock, d)) return pred();
        }
        return true;
    }

    // Waits until woken or until `d` has passed on the steady clock.
    template <class Lock, class Rep, class Period>
    cv_status wait_for(Lock& lock, const std::chrono::duration<Rep, Period>& d) {
        return wait_until(lock, detail::steady_deadline(d));
    }

    // Waits until pred() is true or `d` has passed; returns pred().
    template <class Lock, class Rep, class Period, class Predicate>
    bool wait_for(Lock& lock, const std::chrono::duration<Rep, Period>& d, Predicate pred) {
        return wait_until(lock, detail::steady_deadline(d), std::move(pred));
    }

#if defined(__cpp_lib_jthread)
    // C++20's waits with a stop token, with the standard's semantics: they
    // wait until pred() is true or `stoken` gets a stop request (or the
    // deadline passes) and return pred(); a stop request wakes the waiter
    // through a std::stop_callback that notifies this condition, and is
    // looked at under the any-mutex before each wait, so none is missed.
    // They stay interruption points as the other waits are. Code built as
    // C++17 does not see them.
    template <class Lock, class Predicate>
    bool wait(Lock& lock, std::stop_token stoken, Predicate pred) {
        return wait_until_stopped(lock, stoken, nullptr, std::move(pred));
    }

    template <class Lock, class Clock, class Duration, class Predicate>
    bool wait_until(Lock& lock, std::stop_token stoken, const std::chrono::time_point<Clock, Duration>& tp,
                    Predicate pred) {
        const detail::deadline d(tp);
        return wait_until_stopped(lock, stoken, &d, std::move(pred));
    }

    template <class Lock, class Rep, class Period, class Predicate>
    bool wait_for(Lock& lock, std::stop_token stoken, const std::chrono::duration<Rep, Period>& d, Predicate pred) {
        return wait_until(lock, std::move(stoken), detail::steady_deadline(d), std::move(pred));
    }

private:
    // One stop-token wait; no deadline when `d` is null.
    template <class Lock, class Predicate>
    bool wait_until_stopped(Lock& lock, const std::stop_token& stoken, const detail::deadline* d, Predicate pred) {
        const detail::any_state_ref s = state;
        auto wake = [s] { notify(*s, [&s] { s->cond.notify_all(); }); };
        std::stop_callback<decltype(wake)> on_stop(stoken, wake);
        while (!pred()) {
            bool timed_out = false;
            {
                unique_lock<mutex> any(s->any_mutex);
                // A stop request made after this look finds this wait
                // counted and wakes it: its callback needs the any-mutex.
                if (stoken.stop_requested()) break;
                detail::any_lock_swap<Lock> swap(lock, any, *s);
                const detail::any_wait_shown shown(this);
                if (d == nullptr) {
                    s->cond.wait(any);
                } else {
                    timed_out = !s->cond.do_wait_until(any, *d);
                }
            }
            if (timed_out) break;
        }
        return pred();
    }

public:
#endif

private:
    // One wait until woken or until `d` has passed on its own clock; false
    // when it has.
    template <class Lock>
    bool wait_until_deadline(Lock& lock, const detail::deadline& d) {
        const detail::any_state_ref s = state;
        unique_lock<mutex> any(s->any_mutex);
        detail::any_lock_swap<Lock> swap(lock, any, *s);
        const detail::any_wait_shown shown(this);
        return s->cond.do_wait_until(any, d);
    }

    // The any-mutex around the condition's notification, made only when a
    // wait is counted. A failure of the any-mutex (which a working system
    // never reports for a normal mutex) degrades to a notification made
    // without it, rather than to none.
    template <class Notify>
    static void notify(detail::condition_any_state& s, Notify&& n) noexcept {
        try {
            lock_guard<mutex> hold(s.any_mutex);
            if (s.waiters.load(std::memory_order_relaxed) != 0) n();
        } catch (...) {
            n();
        }
    }

    detail::any_state_ref state;
};

}  // namespace qen_kelvo

#endif
