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
#include "diagnostics_engine.hpp"
#include <qen_kelvo/thread_handle.hpp>

#include "interruptible_wait.hpp"
#include "record_transitions.hpp"

#include <cerrno>
#include <pthread.h>

namespace qen_kelvo {
namespace {

using detail::thread_data_base;
using detail::deadline;

// True when the calling thread's waits on `record` are interruption points.
bool waits_are_interruption_points(const thread_data_base& record) {
    const thread_data_base* const self = detail::get_current_thread_data();
    return self != nullptr && self != &record && self->interrupt_allowed;
}

// The joined record's state_mutex as the lock a join's wait gives up. The
// joiner's own state_mutex is taken in the order of the two addresses: when
// the own one comes first, the record's is given up and taken again, after
// which the awaited change may have come (the wait is then needless).
class joined_record_lock final : public detail::wait_caller {
public:
    joined_record_lock(thread_data_base& record, unique_lock<mutex>& lock, bool (*done)(const thread_data_base&))
        : record_(record), lock_(lock), done_(done) {}

    // Not analysed: `own` and the caller's lock are references to locks held
    // across the calls of interruptible_wait().
    own_state take_own_state(thread_data_base& self, unique_lock<mutex>& own) override
        QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS {
        if (&self == &record_) return own_state::not_armed;
        if (&self.state_mutex < &record_.state_mutex) {
            lock_.unlock();
            own.lock();
            lock_.lock();
            if (done_(record_)) {
                own.unlock();
                return own_state::needless;
            }
        } else {
            own.lock();
        }
        return own_state::taken;
    }

    // Not analysed: the caller's lock is taken again by await().
    void give_up_lock() override QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS { lock_.unlock(); }

private:
    thread_data_base& record_;
    unique_lock<mutex>& lock_;
    bool (*done_)(const thread_data_base&);
};

// Waits on the joined record's finish_condition until done(record) is true
// (returns true) or the deadline passes on its own clock (returns false;
// `done` is not looked at again after a wait that timed out). `lock` holds the record's
// state_mutex on entry and on every return; when an exception leaves, it
// may not. While the calling thread's waits are interruption points, a
// request pending before a wait, or made during it, is delivered as
// thread_interrupted (winning over a timeout and over a failed wait); a
// `done` that is true at the first look needs no wait and so is no
// interruption point.
// Not analysed: `lock` is given up inside interruptible_wait() and taken
// again here.
bool await(thread_data_base& record, unique_lock<mutex>& lock, bool (*done)(const thread_data_base&),
           const deadline* deadline) QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS {
    for (;;) {
        if (done(record)) return true;
        joined_record_lock caller(record, lock, done);
        const int r = detail::interruptible_wait(record.finish_condition, caller, deadline);
        if (r == detail::wait_needless) return true;
        lock.lock();
        if (r == ETIMEDOUT) return false;
    }
}

// Waits (untimed) until the join is taken in charge; returns true when the
// calling thread claimed it and must reap the native thread itself.
bool claim_or_await_join(thread_data_base& record, unique_lock<mutex>& lock)
    QEN_KELVO_REQUIRES(record.state_mutex) {
    if (detail::claim_join(record, lock)) return true;
    (void)await(record, lock, detail::is_join_completed, detail::untimed_wait);
    return false;
}

void reap(thread_data_base& record) {
    void* exit_value = nullptr;
    (void)pthread_join(record.native_thread, &exit_value);
    detail::complete_join(record);
}

// The join with or without a deadline; false when the handle was empty.
bool join_until(thread& handle, std::shared_ptr<thread_data_base>& thread_info, const deadline* deadline,
                bool& joined) {
    const std::shared_ptr<thread_data_base> local = handle.get_thread_info();
    if (!local) return false;
    // The thread report shows the join; in checked mode a join that would
    // close a cycle of joins is refused here.
    const detail::diag::join_scope shown(local.get());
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
        if (deadline == nullptr && detail::get_current_thread_data() != local.get() &&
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
    return join_until(*this, thread_info, detail::untimed_wait, joined);
}

// The real-time deadline as the caller gave it.
bool thread::do_try_join_until_noexcept(const timespec& deadline, bool& joined) {
    const detail::deadline d = detail::deadline::realtime(deadline);
    return join_until(*this, thread_info, &d, joined);
}

bool thread::do_try_join_until_noexcept(const detail::deadline& deadline, bool& joined) {
    return join_until(*this, thread_info, &deadline, joined);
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
