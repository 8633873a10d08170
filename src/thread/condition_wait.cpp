// The interruptible condition waits.
//
// Lock order on entry: the caller's mutex (held), then the calling thread's
// own state_mutex (only when interruption is enabled), then the condition's
// inner mutex. state_mutex is released while the inner mutex is held, then
// the caller's mutex is released. On the way out the inner mutex is released
// before state_mutex is taken, and the caller's mutex is taken again only
// after both. thread::interrupt() takes the target's state_mutex and then
// the published inner mutex, which agrees with this order.
//
// Each wait counts itself inside the condition from before its set-up until
// it has withdrawn the published pointers and passed on any notification;
// the condition's destructor waits for that count to drop to zero. So a
// condition may be destroyed once its waiters are notified: none of them
// touches it again, and they take the caller's lock only afterwards.
#include <qen_kelvo/condition_variable.hpp>
#include <qen_kelvo/detail/thread_data.hpp>
#include <qen_kelvo/this_thread.hpp>

#include "condition_native.hpp"

#include <cerrno>
#include <exception>
#include <pthread.h>

namespace qen_kelvo {
namespace detail {

interruption_checker::interruption_checker(pthread_mutex_t* cond_mutex, pthread_cond_t* cond)
    : thread_record(get_current_thread_data()), held_mutex(cond_mutex), armed(false) {
    if (thread_record != nullptr && thread_record->interrupt_allowed) {
        armed = true;
        unique_lock<mutex> state(thread_record->state_mutex);
        if (thread_record->interrupt_pending) {
            thread_record->interrupt_pending = false;
            throw thread_interrupted();
        }
        thread_record->wait_mutex = held_mutex;
        thread_record->wait_cond = cond;
        (void)pthread_mutex_lock(held_mutex);
        try {
            state.unlock();
        } catch (...) {
            // Nothing of the set-up survives a failed unlock: the inner mutex
            // is free and nothing is published. The state of state_mutex is
            // unknown after the failure; it is not unlocked again.
            (void)pthread_mutex_unlock(held_mutex);
            thread_record->wait_mutex = nullptr;
            thread_record->wait_cond = nullptr;
            state.release();
            throw;
        }
    } else {
        (void)pthread_mutex_lock(held_mutex);
    }
}

interruption_checker::~interruption_checker() noexcept(false) {
    (void)pthread_mutex_unlock(held_mutex);
    if (armed) {
        // The pointers are withdrawn even when state_mutex cannot be locked,
        // so that no later interrupt() reaches a condition that may be gone.
        try {
            thread_record->state_mutex.lock();
        } catch (...) {
            thread_record->wait_mutex = nullptr;
            thread_record->wait_cond = nullptr;
            throw;
        }
        thread_record->wait_mutex = nullptr;
        thread_record->wait_cond = nullptr;
        thread_record->state_mutex.unlock();
    }
}

namespace {

// Relocks the caller's lock when an exception leaves a wait after the lock
// was given up and before the normal path took it again. It runs only while
// an exception is leaving, where a second one cannot be passed on: a failure
// to restore the caller's lock ends the process, as with the standard waits.
class relock_on_unwind {
public:
    explicit relock_on_unwind(unique_lock<mutex>& lock) noexcept : lock_(lock) {}
    ~relock_on_unwind() {
        if (!armed_) return;
        try {
            lock_.lock();
        } catch (...) {
            std::terminate();
        }
    }
    relock_on_unwind(const relock_on_unwind&) = delete;
    relock_on_unwind& operator=(const relock_on_unwind&) = delete;

    void arm() noexcept { armed_ = true; }
    void disarm() noexcept { armed_ = false; }

private:
    unique_lock<mutex>& lock_;
    bool armed_ = false;
};

// The interruption point after a native wait. The waiter cannot tell whether
// it was woken by a notify_one() or by the interruption's broadcast, so a
// waiter that leaves by thread_interrupted passes one notification on before
// it goes: a notify_one() that chose it then still wakes another waiter.
void deliver_interruption(condition_variable& cond) {
    try {
        this_thread::interruption_point();
    } catch (thread_interrupted&) {
        cond.notify_one();
        throw;
    }
}

// Counts one wait as inside the condition for its whole use of it: the
// checker's set-up and tear-down (which publish and withdraw the condition
// for thread::interrupt), the native wait and the passing on of a
// notification. It ends before the caller's lock is taken again, so that a
// thread that notified while holding that lock may destroy the condition.
class inside_condition {
public:
    explicit inside_condition(condition_variable& cond) noexcept : cond_(cond) {
        condition_native::enter(cond_);
    }
    ~inside_condition() { condition_native::leave(cond_); }
    inside_condition(const inside_condition&) = delete;
    inside_condition& operator=(const inside_condition&) = delete;

private:
    condition_variable& cond_;
};

// What every wait does between giving up the caller's lock and taking it
// again: it counts itself inside the condition, publishes the condition for
// thread::interrupt (the checker's set-up), gives up the caller's lock (a
// refusal there tears the checker down and leaves `lock` as it was), makes
// the one native wait `native_wait()`, withdraws what it published (the
// tear-down) and passes the interruption point, which comes before the
// caller's lock is taken again since the wait must have left the condition
// first. Between set-up and tear-down the inner mutex is held, except inside
// the native wait, which releases it atomically. Returns the native wait's
// result with `relock` armed: the caller's lock is taken again by the
// caller, or by `relock` while an exception leaves.
template <class NativeWait>
int wait_natively(condition_variable& cond, unique_lock<mutex>& lock, relock_on_unwind& relock,
                  NativeWait native_wait) {
    int r;
    inside_condition inside(cond);
    {
        interruption_checker checker(condition_native::inner_mutex(cond),
                                     condition_native::native_cond(cond));
        lock.unlock();
        relock.arm();
        r = native_wait();
    }  // tear-down
    deliver_interruption(cond);
    return r;
}

// The timed waits: the native timed wait's result is reported (EINTR
// included), before the caller's lock is taken again, which then happens
// while the exception leaves.
template <class NativeWait>
bool timed_wait(condition_variable& cond, unique_lock<mutex>& lock, NativeWait native_wait,
                const char* failure_text) {
    relock_on_unwind relock(lock);
    const int r = wait_natively(cond, lock, relock, native_wait);
    if (r != 0 && r != ETIMEDOUT) throw_exception(condition_error(r, failure_text));
    relock.disarm();
    lock.lock();
    return r == 0;
}

}  // namespace
}  // namespace detail

// The untimed wait retries the native wait while it returns EINTR, and
// takes the caller's lock again before it reports a failure.
void condition_variable::wait(unique_lock<mutex>& lock) {
    detail::relock_on_unwind relock(lock);
    const int r = detail::wait_natively(*this, lock, relock, [this] {
        int result;
        do {
            result = pthread_cond_wait(&native_cond, &inner_mutex);
        } while (result == EINTR);
        return result;
    });
    relock.disarm();
    lock.lock();
    if (r != 0) {
        throw_exception(condition_error(r, "qen_kelvo::condition_variable::wait failed in pthread_cond_wait"));
    }
}

bool condition_variable::do_wait_until(unique_lock<mutex>& lock, const timespec& deadline) {
    return detail::timed_wait(
        *this, lock, [&] { return pthread_cond_timedwait(&native_cond, &inner_mutex, &deadline); },
        "qen_kelvo::condition_variable::do_wait_until failed in pthread_cond_timedwait");
}

// Waits on CLOCK_MONOTONIC natively, so that a steady-clock deadline is
// neither moved by changes of the system clock nor cut into slices between
// which a notification could be missed.
bool condition_variable::do_wait_until_monotonic(unique_lock<mutex>& lock, const timespec& deadline) {
    return detail::timed_wait(
        *this, lock,
        [&] { return pthread_cond_clockwait(&native_cond, &inner_mutex, CLOCK_MONOTONIC, &deadline); },
        "qen_kelvo::condition_variable::do_wait_until_monotonic failed in pthread_cond_clockwait");
}

}  // namespace qen_kelvo
