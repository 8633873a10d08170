// qen_kelvo/condition_variable.hpp
//
// `condition_variable`: a POSIX condition paired with a POSIX mutex of its
// own, the inner mutex. Waiters take the inner mutex before they give up the
// caller's unique_lock<mutex> and keep it until the native wait releases it;
// notify_all() takes the inner mutex around its broadcast. Hence a
// notification made after a waiter gave up the caller's lock cannot be lost,
// and thread::interrupt() can wake a waiter without knowing the caller's
// mutex.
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
// Deadlines on the system clock are waited for natively on the real-time
// clock (do_wait_until), those on the steady clock on CLOCK_MONOTONIC
// (do_wait_until_monotonic), so that changes of the system clock do not move
// them. A deadline on any other clock is converted once to the steady clock
// and waited for once; the wait reports cv_status::timeout only when that
// clock has reached the deadline, and cv_status::no_timeout (a spurious
// wake-up) otherwise, so every predicate loop looks at its predicate after
// each native wait. wait_for measures on the steady clock.
//
// Lifetime. As for the standard's conditions, a condition may be destroyed
// as soon as every thread blocked on it has been notified, even while those
// threads have not yet left their waits: the destructor waits until every
// woken waiter has stopped using the condition (which a woken waiter does
// before it takes the caller's lock again, so the destroying thread may hold
// that lock). Destroying a condition on which a thread still waits
// unnotified is undefined, as for the standard's conditions.
#ifndef QEN_KELVO_CONDITION_VARIABLE_HPP
#define QEN_KELVO_CONDITION_VARIABLE_HPP

#include <qen_kelvo/config.hpp>
#include <qen_kelvo/detail/timespec.hpp>
#include <qen_kelvo/thread_exceptions.hpp>
#include <qen_kelvo/mutex.hpp>

#include <atomic>
#include <chrono>
#include <ctime>
#include <pthread.h>
#include <sched.h>
#include <type_traits>
#include <utility>

namespace qen_kelvo {

namespace detail {
class thread_data_base;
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

    // Waits until every woken waiter has left the condition, then destroys
    // the inner mutex and the native condition; never throws.
    ~condition_variable() {
        while (waiters_inside.load(std::memory_order_acquire) != 0) (void)sched_yield();
        int r;
        do {
            r = pthread_mutex_destroy(&inner_mutex);
        } while (r == EINTR);
        do {
            r = pthread_cond_destroy(&native_cond);
        } while (r == EINTR);
    }

    condition_variable(const condition_variable&) = delete;
    condition_variable& operator=(const condition_variable&) = delete;

    // Wakes every thread waiting on this condition at this moment. The
    // caller need not hold the waiters' mutex. Never throws.
    void notify_all() noexcept {
        (void)pthread_mutex_lock(&inner_mutex);
        (void)pthread_cond_broadcast(&native_cond);
        (void)pthread_mutex_unlock(&inner_mutex);
    }

    // Wakes at least one thread waiting on this condition at this moment, if
    // there is one. The caller need not hold the waiters' mutex. Never throws.
    void notify_one() noexcept {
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

    // The same with `deadline` on CLOCK_MONOTONIC (the steady clock), with
    // condition_error "qen_kelvo::condition_variable::do_wait_until_monotonic
    // failed in pthread_cond_clockwait".
    bool do_wait_until_monotonic(unique_lock<mutex>& lock, const timespec& deadline);

    // Waits until pred() is true.
    template <class Predicate>
    void wait(unique_lock<mutex>& lock, Predicate pred) {
        while (!pred()) wait(lock);
    }

    // Waits until woken or until `tp`: one native wait. Returns timeout only
    // when Clock has reached `tp`.
    template <class Clock, class Duration>
    cv_status wait_until(unique_lock<mutex>& lock,
                         const std::chrono::time_point<Clock, Duration>& tp) {
        if constexpr (std::is_same<Clock, std::chrono::system_clock>::value) {
            return do_wait_until(lock, detail::system_deadline(tp)) ? cv_status::no_timeout
                                                                   : cv_status::timeout;
        } else if constexpr (std::is_same<Clock, std::chrono::steady_clock>::value) {
            return do_wait_until_monotonic(lock, detail::monotonic_deadline(tp)) ? cv_status::no_timeout
                                                                                : cv_status::timeout;
        } else {
            (void)do_wait_until_monotonic(
                lock, detail::monotonic_deadline(detail::steady_deadline(
                          std::chrono::nanoseconds(detail::nanoseconds_until(tp)))));
            return detail::nanoseconds_until(tp) > 0 ? cv_status::no_timeout : cv_status::timeout;
        }
    }

    // Waits until pred() is true or `tp` passed; returns pred().
    template <class Clock, class Duration, class Predicate>
    bool wait_until(unique_lock<mutex>& lock, const std::chrono::time_point<Clock, Duration>& tp,
                    Predicate pred) {
        while (!pred()) {
            if (wait_until(lock, tp) == cv_status::timeout) return pred();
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
    // Waits that have begun and not yet stopped using this condition; the
    // destructor waits for it to drop to zero.
    std::atomic<unsigned> waiters_inside{0};
};

namespace detail {

// The link between a waiting thread and thread::interrupt(), alive for the
// length of one wait on the waiting thread's stack. While it lives it holds
// the condition's inner mutex and, when interruption was enabled at set-up
// (`armed`), has the condition published in the thread's record
// (`wait_mutex`, `wait_cond`).
//
// Set-up throws thread_interrupted when a request is pending and
// interruption is enabled; nothing has changed then. Tear-down releases the
// inner mutex before it takes the record's state_mutex to withdraw the
// published pointers.
class QEN_KELVO_API interruption_checker {
public:
    interruption_checker(pthread_mutex_t* cond_mutex, pthread_cond_t* cond);
    ~interruption_checker() noexcept(false);

    interruption_checker(const interruption_checker&) = delete;
    interruption_checker& operator=(const interruption_checker&) = delete;

private:
    thread_data_base* thread_record;
    pthread_mutex_t* held_mutex;
    bool armed;
};

}  // namespace detail

}  // namespace qen_kelvo

#endif
