// The interruptible wait (interruptible_wait.hpp). The steps that publish
// a wait for thread::interrupt() and withdraw it are written here once and
// shared by interruptible_wait() and the exported interruption_checker.
//
// Each wait counts itself inside the condition (condition_native::enter)
// from before its set-up until it has withdrawn what it published and
// passed on any notification; the condition's destructor waits for that
// count to drop to zero, and notify_one() skips the native call while it is
// zero. So a condition may be destroyed once its waiters are notified: none
// of them touches it again, and they take the caller's lock only
// afterwards.
#include "diagnostics_engine.hpp"
#include "interruptible_wait.hpp"

#include "condition_native.hpp"

#include <qen_kelvo/thread_exceptions.hpp>

#include <cerrno>
#include <pthread.h>

namespace qen_kelvo {
namespace detail {
namespace {

// Publishes the wait: called with `own` holding self's state_mutex and no
// request pending. Takes the inner mutex, then gives up `own`; if that
// fails nothing of the set-up survives (the inner mutex is free, nothing is
// published; the state of state_mutex is unknown and is not unlocked again).
// Not analysed: `own` was taken by the caller and is given up here.
void publish(thread_data_base& self, unique_lock<mutex>& own, pthread_mutex_t* inner, pthread_cond_t* cond)
    QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS {
    self.wait_mutex = inner;
    self.wait_cond = cond;
    (void)pthread_mutex_lock(inner);
    try {
        own.unlock();
    } catch (...) {
        (void)pthread_mutex_unlock(inner);
        self.wait_mutex = nullptr;
        self.wait_cond = nullptr;
        own.release();
        throw;
    }
}

// Withdraws the wait after the inner mutex was released. With
// `take_request`, returns whether a request is pending and clears it (the
// wait's interruption point); otherwise leaves it pending. The pointers are withdrawn even when
// state_mutex cannot be locked, so that no later interrupt() reaches a
// condition that may be gone. (Not analysed for that write without the lock.)
bool withdraw(thread_data_base& self, bool take_request) QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS {
    try {
        self.state_mutex.lock();
    } catch (...) {
        self.wait_mutex = nullptr;
        self.wait_cond = nullptr;
        throw;
    }
    self.wait_mutex = nullptr;
    self.wait_cond = nullptr;
    const bool pending = take_request && self.interrupt_pending;
    if (pending) self.interrupt_pending = false;
    self.state_mutex.unlock();
    return pending;
}

// Counts one wait inside the condition for its whole use of it.
class inside_condition {
public:
    explicit inside_condition(condition_variable& cond) noexcept : cond_(cond) { condition_native::enter(cond_); }
    ~inside_condition() { condition_native::leave(cond_); }
    inside_condition(const inside_condition&) = delete;
    inside_condition& operator=(const inside_condition&) = delete;

private:
    condition_variable& cond_;
};

// The native wait itself, the one place a wait of the library blocks on a
// condition; the untimed wait retries while it returns EINTR, a timed one
// waits through detail::block_until() until its deadline has passed.
// `timed_call` tells whether the last timed wait measured by pthread_cond_timedwait.
int native_wait(pthread_cond_t* cond, pthread_mutex_t* inner, const deadline* d, bool& timed_call) {
    if (d == nullptr) {
        int r;
        do {
            r = pthread_cond_wait(cond, inner);
        } while (r == EINTR);
        return r;
    }
    int r = ETIMEDOUT;
    (void)block_until(*d, true, [&](const native_time& t) {
        timed_call = by_timed_call(t);
        r = timed_call ? pthread_cond_timedwait(cond, inner, &t.when)
                       : pthread_cond_clockwait(cond, inner, t.clock, &t.when);
        return r != ETIMEDOUT;
    });
    return r;
}

[[noreturn]] void throw_wait_failure(int r, const deadline* d, bool timed_call) {
    const char* text = d == nullptr ? "qen_kelvo::condition_variable::wait failed in pthread_cond_wait"
                       : timed_call ? "qen_kelvo::condition_variable::do_wait_until failed in pthread_cond_timedwait"
                                    : "qen_kelvo::condition_variable::do_wait_until failed in pthread_cond_clockwait";
    throw_exception(condition_error(r, text));
}

}  // namespace

// Not analysed: `own` is taken here for interruptible_wait(), which gives it
// up in publish().
wait_caller::own_state wait_caller::take_own_state(thread_data_base&, unique_lock<mutex>& own)
    QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS {
    own.lock();
    return own_state::taken;
}

// Not analysed: the own state_mutex is taken by the caller's take_own_state()
// and given up in publish().
int interruptible_wait(condition_variable& cond, wait_caller& caller, const deadline* deadline)
    QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS {
    pthread_mutex_t* const inner = condition_native::inner_mutex(cond);
    pthread_cond_t* const native = condition_native::native_cond(cond);
    inside_condition inside(cond);
    // What the thread report shows meanwhile (unless a join or a sleep,
    // which wait here, shows itself).
    const diag::wait_scope shown(diag::wait_scope::condition, &cond, deadline != untimed_wait);

    // The wait begins: set-up. A pending request is delivered before
    // anything is published or given up.
    thread_data_base* const self = get_current_thread_data();
    bool armed = false;
    if (self != nullptr && self->interrupt_allowed) {
        unique_lock<mutex> own(self->state_mutex, defer_lock);
        switch (caller.take_own_state(*self, own)) {
            case wait_caller::own_state::needless:
                return wait_needless;
            case wait_caller::own_state::not_armed:
                break;
            case wait_caller::own_state::taken:
                if (self->interrupt_pending) {
                    self->interrupt_pending = false;
                    throw thread_interrupted();
                }
                armed = true;
                publish(*self, own, inner, native);
                break;
        }
    }
    if (!armed) (void)pthread_mutex_lock(inner);

    // The inner mutex is held from before the caller's lock is given up
    // until the native wait releases it: neither a notification made after
    // the caller's lock was given up nor interrupt()'s broadcast can be
    // missed.
    try {
        caller.give_up_lock();
    } catch (...) {
        (void)pthread_mutex_unlock(inner);
        if (armed) (void)withdraw(*self, false);
        throw;
    }
    bool timed_call = false;
    const int r = native_wait(native, inner, deadline, timed_call);
    (void)pthread_mutex_unlock(inner);

    // The wait ends: tear-down, then the interruption point. The waiter
    // cannot tell whether it was woken by a notify_one() or by the
    // interruption's broadcast, so a waiter that leaves by thread_interrupted
    // passes one notification on: a notify_one() that chose it still wakes
    // another waiter.
    if (armed && withdraw(*self, true)) {
        cond.notify_one();
        throw thread_interrupted();
    }
    if (r != 0 && r != ETIMEDOUT) throw_wait_failure(r, deadline, timed_call);
    return r;
}

interruption_checker::interruption_checker(pthread_mutex_t* cond_mutex, pthread_cond_t* cond)
    : thread_record(get_current_thread_data()), held_mutex(cond_mutex), armed(false) {
    if (thread_record != nullptr && thread_record->interrupt_allowed) {
        armed = true;
        unique_lock<mutex> state(thread_record->state_mutex);
        if (thread_record->interrupt_pending) {
            thread_record->interrupt_pending = false;
            throw thread_interrupted();
        }
        publish(*thread_record, state, held_mutex, cond);
    } else {
        (void)pthread_mutex_lock(held_mutex);
    }
}

// Withdraws without taking a request: the caller's interruption point that
// follows delivers it.
interruption_checker::~interruption_checker() noexcept(false) {
    (void)pthread_mutex_unlock(held_mutex);
    if (armed) (void)withdraw(*thread_record, false);
}

}  // namespace detail
}  // namespace qen_kelvo
