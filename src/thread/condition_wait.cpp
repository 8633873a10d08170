// The condition waits: each is one interruptible_wait() with the caller's
// unique_lock<mutex> as the lock given up, taken again after the wait, or
// while an exception leaves it.
#include "diagnostics_engine.hpp"
#include <qen_kelvo/condition_variable.hpp>

#include "interruptible_wait.hpp"

#include <exception>

namespace qen_kelvo {
namespace detail {
namespace {

// The caller's lock of a condition wait. Once given up it is taken again
// when the wait returns (relock()), or, while an exception leaves the wait,
// by the destructor. A failure to take it again there cannot be passed on
// beside the exception that is leaving: it ends the process, as with the
// standard waits.
class caller_lock final : public wait_caller {
public:
    explicit caller_lock(unique_lock<mutex>& lock) noexcept : lock_(lock) {}
    ~caller_lock() {
        if (!given_up_) return;
        try {
            lock_.lock();
        } catch (...) {
            std::terminate();
        }
    }
    caller_lock(const caller_lock&) = delete;
    caller_lock& operator=(const caller_lock&) = delete;

    // Not analysed (nor relock()): the caller's lock is given up here and
    // taken again in relock() or the destructor.
    void give_up_lock() override QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS {
        lock_.unlock();
        given_up_ = true;
    }

    void relock() QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS {
        given_up_ = false;
        lock_.lock();
    }

private:
    unique_lock<mutex>& lock_;
    bool given_up_ = false;
};

// One wait on `cond` with the caller's `lock`; true when woken before the
// deadline.
bool wait_with(condition_variable& cond, unique_lock<mutex>& lock, const deadline* deadline) {
    // A lock that does not own its mutex is refused by its own unlock; one
    // that owns a mutex the thread does not hold is the checked mode's.
    if (lock_checks_on() && lock.owns_lock()) diag::condition_wait_check(&cond, lock.mutex());
    caller_lock caller(lock);
    const int r = interruptible_wait(cond, caller, deadline);
    caller.relock();
    return r == 0;
}

}  // namespace
}  // namespace detail

void condition_variable::wait(unique_lock<mutex>& lock) { (void)detail::wait_with(*this, lock, detail::untimed_wait); }

// The real-time deadline as the caller gave it, so that the native timed
// wait sees (and may reject) that very timespec.
bool condition_variable::do_wait_until(unique_lock<mutex>& lock, const timespec& deadline) {
    const detail::deadline d = detail::deadline::realtime(deadline);
    return detail::wait_with(*this, lock, &d);
}

// A steady-clock deadline is waited on CLOCK_MONOTONIC natively, so that it
// is neither moved by changes of the system clock nor cut into slices
// between which a notification could be missed.
bool condition_variable::do_wait_until(unique_lock<mutex>& lock, const detail::deadline& deadline) {
    return detail::wait_with(*this, lock, &deadline);
}

}  // namespace qen_kelvo
