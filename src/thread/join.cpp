// Joining and detaching. The join flags settle who reaps the native thread:
// exactly one caller ever calls pthread_join or pthread_detach for a record,
// however many joins and detaches meet, and every joiner returns only after
// the native thread has been joined or detached. All flag changes are made
// under the record's state_mutex; pthread_join is called without it.
//
// Lock order of a join. A joiner's wait needs the joined record's
// state_mutex (it guards the flags waited for) and, when the joiner's
// waits are interruption points, its own record's state_mutex (to look for
// a request and publish the condition for thread::interrupt). It takes the
// two in the order of their addresses, and then the inner mutex of the
// joined record's finish_condition. So a cycle of joins (A joins B while B
// joins A, or longer cycles) never takes two state mutexes in both orders:
// it is the program's deadlock, which interrupt() breaks, since no joiner
// holds a state_mutex while it is blocked. thread::interrupt takes one
// record's state_mutex and then the published inner mutex, which agrees.
#include <qen_kelvo/thread_handle.hpp>

#include "condition_native.hpp"
#include "record_transitions.hpp"

#include <cerrno>
#include <pthread.h>
#include <time.h>

namespace qen_kelvo {
namespace {

using detail::condition_native;
using detail::thread_data_base;

// A deadline for a join's wait: none, or one on the given clock.
struct join_deadline {
    const timespec* when;
    clockid_t clock;
};

constexpr join_deadline no_deadline{nullptr, CLOCK_REALTIME};

int native_wait(pthread_cond_t* cond, pthread_mutex_t* inner, join_deadline deadline) {
    if (deadline.when == nullptr) {
        int r;
        do {
            r = pthread_cond_wait(cond, inner);
        } while (r == EINTR);
        return r;
    }
    if (deadline.clock == CLOCK_REALTIME) return pthread_cond_timedwait(cond, inner, deadline.when);
    return pthread_cond_clockwait(cond, inner, deadline.clock, deadline.when);
}

[[noreturn]] void throw_wait_failure(int r, join_deadline deadline) {
    const char* text = deadline.when == nullptr
                           ? "qen_kelvo::condition_variable::wait failed in pthread_cond_wait"
                       : deadline.clock == CLOCK_REALTIME
                           ? "qen_kelvo::condition_variable::do_wait_until failed in pthread_cond_timedwait"
                           : "qen_kelvo::condition_variable::do_wait_until_monotonic failed in "
                             "pthread_cond_clockwait";
    throw_exception(condition_error(r, text));
}

// Waits on the joined record's finish_condition until done(record) is true
// (returns true) or the deadline passes (returns false; `done` is not looked
// at again after a wait that timed out). `lock` holds the record's
// state_mutex on entry and on every return; when an exception leaves, it
// does not. While the calling thread's waits are interruption points, a
// request pending before a wait, or made during it, is delivered as
// thread_interrupted (winning over a timeout and over a failed wait); a
// `done` that is true at the first look needs no wait and so is no
// interruption point.
// True when the calling thread's waits on `record` are interruption points.
bool waits_are_interruption_points(const thread_data_base& record) {
    const thread_data_base* const self = detail::get_current_thread_data();
    return self != nullptr && self != &record && self->interrupt_allowed;
}

template <class Done>
bool await(thread_data_base& record, unique_lock<mutex>& lock, Done done, join_deadline deadline) {
    thread_data_base* const self = detail::get_current_thread_data();
    const bool armed = waits_are_interruption_points(record);
    pthread_mutex_t* const inner = condition_native::inner_mutex(record.finish_condition);
    pthread_cond_t* const cond = condition_native::native_cond(record.finish_condition);
    for (;;) {
        if (done(record)) return true;
        unique_lock<mutex> own = armed ? unique_lock<mutex>(self->state_mutex, defer_lock) : unique_lock<mutex>();
        if (armed) {
            // Both state mutexes, in the order of their addresses.
            if (&self->state_mutex < &record.state_mutex) {
                lock.unlock();
                own.lock();
                lock.lock();
                if (done(record)) return true;
            } else {
                own.lock();
            }
            if (self->interrupt_pending) {
                self->interrupt_pending = false;
                own.unlock();
                lock.unlock();
                throw thread_interrupted();
            }
            self->wait_mutex = inner;
            self->wait_cond = cond;
        }
        // The inner mutex is held from before the record's state_mutex is
        // given up until the native wait releases it: neither the finishing
        // thread's notification nor interrupt()'s broadcast can be missed.
        (void)pthread_mutex_lock(inner);
        try {
            if (armed) own.unlock();
            lock.unlock();
        } catch (...) {
            // Nothing of the wait survives a failed unlock: the inner mutex
            // is free and nothing is published. A state_mutex whose unlock
            // failed is in an unknown state and is not unlocked again.
            (void)pthread_mutex_unlock(inner);
            if (armed) {
                if (own.owns_lock()) {
                    own.release();
                } else {
                    own.lock();
                }
                self->wait_mutex = nullptr;
                self->wait_cond = nullptr;
                if (own.owns_lock()) own.unlock();
            }
            throw;
        }
        const int r = native_wait(cond, inner, deadline);
        (void)pthread_mutex_unlock(inner);
        if (armed) {
            // The pointers are withdrawn even when state_mutex cannot be
            // locked, so that no later interrupt() reaches this condition.
            try {
                own.lock();
            } catch (...) {
                self->wait_mutex = nullptr;
                self->wait_cond = nullptr;
                throw;
            }
            self->wait_mutex = nullptr;
            self->wait_cond = nullptr;
            const bool interrupted = self->interrupt_pending;
            self->interrupt_pending = false;
            own.unlock();
            if (interrupted) throw thread_interrupted();
        }
        if (r != 0 && r != ETIMEDOUT) throw_wait_failure(r, deadline);
        lock.lock();
        if (r == ETIMEDOUT) return false;
    }
}

// Waits (untimed) until the join is taken in charge; returns true when the
// calling thread claimed it and must reap the native thread itself.
bool claim_or_await_join(thread_data_base& record, unique_lock<mutex>& lock) {
    if (detail::claim_join(record, lock)) return true;
    (void)await(record, lock, detail::is_join_completed, no_deadline);
    return false;
}

void reap(thread_data_base& record) {
    void* exit_value = nullptr;
    (void)pthread_join(record.native_thread, &exit_value);
    detail::complete_join(record);
}

// The join with or without a deadline; false when the handle was empty.
bool join_until(thread& handle, std::shared_ptr<thread_data_base>& thread_info, join_deadline deadline,
                bool& joined) {
    const std::shared_ptr<thread_data_base> local = handle.get_thread_info();
    if (!local) return false;
    bool joiner;
    {
        unique_lock<mutex> lock(local->state_mutex);
        // An untimed join whose wait would be no interruption point (a
        // caller without a record, or with interruption disabled) has
        // nothing to wait for on finish_condition: it claims an unclaimed
        // join at once and blocks in pthread_join alone, which the ending
        // thread wakes by its exit, so that such a join blocks once, as a
        // std::thread join does, instead of once on the condition and again
        // in pthread_join. A thread's join of itself never takes this path.
        if (deadline.when == nullptr && detail::get_current_thread_data() != local.get() &&
            !waits_are_interruption_points(*local) && detail::claim_join(*local, lock)) {
            lock.unlock();
            reap(*local);
            if (thread_info == local) thread_info.reset();
            joined = true;
            return true;
        }
        if (!await(*local, lock, detail::is_finished, deadline)) {
            joined = false;
            return true;
        }
        // Another joiner at work is waited for without regard to the deadline.
        joiner = claim_or_await_join(*local, lock);
    }
    if (joiner) reap(*local);
    if (thread_info == local) thread_info.reset();
    joined = true;
    return true;
}

}  // namespace

bool thread::join_noexcept() {
    bool joined = false;
    return join_until(*this, thread_info, no_deadline, joined);
}

bool thread::do_try_join_until_noexcept(const timespec& deadline, bool& joined) {
    return join_until(*this, thread_info, join_deadline{&deadline, CLOCK_REALTIME}, joined);
}

bool thread::do_try_join_until_monotonic_noexcept(const timespec& deadline, bool& joined) {
    return join_until(*this, thread_info, join_deadline{&deadline, CLOCK_MONOTONIC}, joined);
}

void thread::detach() {
    std::shared_ptr<detail::thread_data_base> local = std::move(thread_info);
    thread_info.reset();
    if (!local) return;
    detail::detach_record(*local);
}

pthread_t thread::native_handle() {
    const std::shared_ptr<detail::thread_data_base> local = get_thread_info();
    if (!local) return 0;
    return detail::read_native_thread(*local);
}

}  // namespace qen_kelvo
