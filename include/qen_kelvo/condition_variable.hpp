// qen_kelvo/condition_variable.hpp
//
// `condition_variable`: a POSIX condition paired with a POSIX mutex of its
// own, the inner mutex. Waiters take the inner mutex before they give up the
// caller's unique_lock<mutex> and keep it until the native wait releases it;
// a notification takes the inner mutex around its native call whenever a
// wait is counted. Hence a notification made after a waiter gave up the
// caller's lock cannot be lost, and thread::interrupt() can wake a waiter
// without knowing the caller's mutex.
//
// notify_one() wakes at least one waiter, notify_all() every waiter. A waiter
// that is both notified and interrupted never swallows a notification: when
// it leaves its wait by thread_interrupted after having waited, it passes a
// notify_one() on to the other waiters first (so another waiter, if any, is
// woken; at worst one spuriously). A waiter that returns normally leaves its
// interruption request pending for its next interruption point.
//
// Every wait is an interruption point. While interruption is enabled for the
// calling thread, a request pending on entry is delivered at once as
// thread_interrupted, and a request made during the wait wakes the thread
// and is delivered after it; a delivered interruption wins over a timeout
// and over an error of the native wait. On every normal return and on
// thread_interrupted the caller's lock holds its mutex again.
//
// Timed waits take a deadline on any clock and never lose a notification.
// The time point becomes one detail::deadline, handed whole to the one
// out-of-line wait: deadlines on the system clock are waited for natively on
// the real-time clock, those on the steady clock on CLOCK_MONOTONIC, so that
// changes of the system clock do not move them; any other clock follows the
// library's one rule for such clocks (detail::deadline, described in the
// guide's "How waiting works"), its wait counted again, without leaving the
// condition, until that clock has reached the deadline. A timed wait reports
// cv_status::timeout only when the deadline's own clock has reached it; a
// wake-up before may be spurious, so every predicate loop looks at its
// predicate after each wait. wait_for measures on the steady clock.
//
// Lifetime. As for the standard's conditions, a condition may be destroyed
// as soon as every thread blocked on it has been notified, even while those
// threads have not yet left their waits: the destructor waits until every
// woken waiter has stopped using the condition (which a woken waiter does
// before it takes the caller's lock again, so the destroying thread may hold
// that lock). It spins briefly and then blocks, so a waiter held up on its
// way out costs the destroying thread no processor time. Destroying a
// condition on which a thread still waits unnotified is an error, as for
// the standard's conditions: the destructor waits for such a waiter for at
// most ten seconds, then prints what it found (in checked mode, a finding
// that names the threads shown waiting on it) and ends the program with
// abort(), rather than hang.
#ifndef QEN_KELVO_CONDITION_VARIABLE_HPP
#define QEN_KELVO_CONDITION_VARIABLE_HPP

#include <qen_kelvo/config.hpp>
#include <qen_kelvo/detail/timespec.hpp>
#include <qen_kelvo/thread_exceptions.hpp>
#include <qen_kelvo/mutex.hpp>
#include <qen_kelvo/thread_safety.hpp>

#include <qen_kelvo/detail/atomic.hpp>

#include <atomic>
#include <chrono>
#include <ctime>
#include <pthread.h>
#include <utility>

namespace qen_kelvo {

namespace detail {
struct condition_native;
}

// What a timed wait without a predicate ended by.
enum class cv_status { no_timeout, timeout };

class QEN_KELVO_API condition_variable {
public:
    // Throws thread_resource_error carrying the result of pthread_mutex_init
    // or pthread_cond_init; neither is retried, and a failed
    // pthread_cond_init leaves no initialised inner mutex behind.
    condition_variable() {
        int r = pthread_mutex_init(&inner_mutex, nullptr);
        if (r != 0) {
            throw_exception(thread_resource_error(
                r,
                "qen_kelvo::condition_variable::condition_variable() constructor failed in "
                "pthread_mutex_init"));
        }
        r = pthread_cond_init(&native_cond, nullptr);
        if (r != 0) {
            (void)pthread_mutex_destroy(&inner_mutex);
            throw_exception(thread_resource_error(
                r,
                "qen_kelvo::condition_variable::condition_variable() constructor failed in "
                "pthread_cond_init"));
        }
    }

    // Waits until every woken waiter has left the condition (a brief spin,
    // then blocked, using no processor), then destroys the inner mutex and
    // the native condition; never throws. Waits still inside after ten
    // seconds end the program (see the header).
    ~condition_variable();

    condition_variable(const condition_variable&) = delete;
    condition_variable& operator=(const condition_variable&) = delete;

    // Wakes every thread waiting on this condition at this moment. The
    // caller need not hold the waiters' mutex. Never throws. With no wait
    // counted it returns at once, by the rule of notify_one() below.
    void notify_all() noexcept {
        if (waiters_inside.load(std::memory_order_relaxed) == 0) return;
        (void)pthread_mutex_lock(&inner_mutex);
        (void)pthread_cond_broadcast(&native_cond);
        (void)pthread_mutex_unlock(&inner_mutex);
    }

    // Wakes at least one thread waiting on this condition at this moment, if
    // there is one. The caller need not hold the waiters' mutex. Never throws.
    //
    // With no wait counted it returns at once, without the inner mutex or a
    // native call, and loses no notification owed to a waiter: a wait is
    // counted (waiters_inside) before it gives up the caller's lock, and
    // stays counted until it has left the native wait. A notification is
    // owed to a waiter only when it is made after that waiter gave up the
    // caller's lock, that is after a thread took that lock in turn (or
    // learnt of the wait through it); the count was raised before the lock
    // was released, so the release and the acquisition order the raise
    // before this load, which therefore sees the wait counted. A count that
    // is read as zero belongs to a moment at which no waiter could still be
    // owed this notification.
    void notify_one() noexcept {
        if (waiters_inside.load(std::memory_order_relaxed) == 0) return;
        (void)pthread_mutex_lock(&inner_mutex);
        (void)pthread_cond_signal(&native_cond);
        (void)pthread_mutex_unlock(&inner_mutex);
    }

    // Waits until woken; wake-ups may be spurious. `lock` must own its mutex.
    // Throws thread_interrupted, lock_error, and condition_error
    // "qen_kelvo::condition_variable::wait failed in pthread_cond_wait".
    void wait(unique_lock<mutex>& lock);

    // Waits until woken or until the real-time `deadline`. Returns false when
    // the deadline passed, true when woken before it. Throws as wait(), with
    // condition_error "qen_kelvo::condition_variable::do_wait_until failed in
    // pthread_cond_timedwait" (EINTR and an invalid deadline included).
    bool do_wait_until(unique_lock<mutex>& lock, const timespec& deadline);

    // The same until `deadline`, of any clock (detail/timespec.hpp): false
    // only once the deadline has passed on its own clock, a wait for a
    // steady-clock deadline measured on CLOCK_MONOTONIC natively. A failed
    // wait on CLOCK_MONOTONIC throws condition_error
    // "qen_kelvo::condition_variable::do_wait_until failed in
    // pthread_cond_clockwait".
    bool do_wait_until(unique_lock<mutex>& lock, const detail::deadline& deadline);

    // Waits until pred() is true. (The predicate forms are left out of
    // Clang's thread-safety analysis: pred() runs with the caller's lock
    // held, which the analysis cannot see through `lock`; a predicate that
    // reads guarded fields says so itself, QEN_KELVO_REQUIRES on the lambda.)
    template <class Predicate>
    void wait(unique_lock<mutex>& lock, Predicate pred) QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS {
        while (!pred()) wait(lock);
    }

    // Waits until woken or until `tp`. Returns timeout only when Clock has
    // reached `tp` (the clock rule of detail/timespec.hpp's deadline);
    // otherwise no_timeout, a wake-up that may be spurious.
    template <class Clock, class Duration>
    cv_status wait_until(unique_lock<mutex>& lock,
                         const std::chrono::time_point<Clock, Duration>& tp) {
        return do_wait_until(lock, detail::deadline(tp)) ? cv_status::no_timeout : cv_status::timeout;
    }

    // Waits until pred() is true or `tp` passed; returns pred().
    template <class Clock, class Duration, class Predicate>
    bool wait_until(unique_lock<mutex>& lock, const std::chrono::time_point<Clock, Duration>& tp,
                    Predicate pred) QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS {
        const detail::deadline d(tp);
        while (!pred()) {
            if (!do_wait_until(lock, d)) return pred();
        }
        return true;
    }

    // Waits until woken or until `d` has passed, measured on the steady clock.
    template <class Rep, class Period>
    cv_status wait_for(unique_lock<mutex>& lock, const std::chrono::duration<Rep, Period>& d) {
        return wait_until(lock, detail::steady_deadline(d));
    }

    // Waits until pred() is true or `d` has passed; returns pred().
    template <class Rep, class Period, class Predicate>
    bool wait_for(unique_lock<mutex>& lock, const std::chrono::duration<Rep, Period>& d,
                  Predicate pred) {
        return wait_until(lock, detail::steady_deadline(d), std::move(pred));
    }

private:
    friend struct detail::condition_native;

    pthread_mutex_t inner_mutex;
    pthread_cond_t native_cond;
    // Waits that have begun and not yet stopped using this condition: raised
    // before a wait gives up the caller's lock, lowered after its last use
    // of the condition. The destructor waits for it to drop to zero (its
    // high bit, set only by a destructor that blocks, makes the last
    // leavers wake it); both notifications skip the native call while it is
    // zero.
    detail::atomic<unsigned> waiters_inside{0};
};

}  // namespace qen_kelvo

#endif
