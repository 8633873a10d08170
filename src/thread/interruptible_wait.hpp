// The one interruptible wait of the library: a single native wait on a
// condition_variable's native objects, made interruptible by thread::
// interrupt(). The condition waits, the joins and (through the condition
// waits) the sleeps all wait through interruptible_wait(); it alone
// publishes and withdraws a thread's `wait_mutex`/`wait_cond`, runs the
// interruption checks around a native wait, and turns a failed native wait
// into its condition_error and text.
//
// Lock order. The caller holds its own lock (the waiters' mutex of a
// condition wait, the joined record's state_mutex for a join). When the
// wait is an interruption point the calling thread's own state_mutex comes
// next (taken by wait_caller::take_own_state, which a join overrides to take
// the two state mutexes in address order), then the condition's inner
// mutex. The own state_mutex is released while the inner mutex is held,
// then the caller's lock; the inner mutex is held until the native wait
// releases it. On the way out the inner mutex is released before the own
// state_mutex is taken again, and the caller's lock is taken again (by the
// caller) only after both. thread::interrupt() takes the target's
// state_mutex and then the published inner mutex, which agrees.
#ifndef QEN_KELVO_SRC_THREAD_INTERRUPTIBLE_WAIT_HPP
#define QEN_KELVO_SRC_THREAD_INTERRUPTIBLE_WAIT_HPP

#include <qen_kelvo/condition_variable.hpp>
#include <qen_kelvo/config.hpp>
#include <qen_kelvo/internal/thread_data.hpp>
#include <qen_kelvo/detail/timespec.hpp>
#include <qen_kelvo/mutex.hpp>

#include <ctime>
#include <pthread.h>

namespace qen_kelvo {
namespace detail {

// The deadline of an untimed wait.
constexpr const deadline* untimed_wait = nullptr;

// The caller's side of a wait: how it gives up its own lock, and how the
// calling thread's state_mutex is taken while that lock is held.
class wait_caller {
public:
    enum class own_state { taken, not_armed, needless };

    // Takes `own` (the calling thread's state_mutex, deferred) while the
    // caller's lock is held. `not_armed`: the wait is no interruption point
    // (`own` left free); `needless`: the wait need not be made at all (`own`
    // left free, the caller's lock held).
    virtual own_state take_own_state(thread_data_base& self, unique_lock<mutex>& own);

    // Gives up the caller's lock; runs while the inner mutex is held. If it
    // throws, the caller's lock must be as it was.
    virtual void give_up_lock() = 0;

protected:
    ~wait_caller() = default;
};

// What interruptible_wait() returns besides a native result: the wait was
// needless (wait_caller::take_own_state said so), nothing waited.
constexpr int wait_needless = -1;

// One wait on `cond` until `*deadline` (for ever when null), interruptible
// while the calling thread's interruption is enabled: a native wait that
// timed out before the deadline's own clock has reached it (a deadline of a
// user's clock) is made again at once, the inner mutex held throughout, so
// that no notification is missed between the two. Returns 0 (woken),
// ETIMEDOUT (the deadline has passed), or wait_needless; the caller's lock is then given up (except for
// wait_needless) and is the caller's to take again. Throws
// thread_interrupted for a request pending before the wait (the caller's
// lock still held) or made during it, having passed one notify_one() on to
// the other waiters; a request wins over a timeout and over a failure. A
// failed native wait throws condition_error with its fixed text (EINTR of
// a timed wait included; an untimed wait retries on EINTR).
int interruptible_wait(condition_variable& cond, wait_caller& caller, const deadline* deadline);

// The exported set-up and tear-down of an interruptible wait, kept for
// programs built against earlier headers: while it lives it holds the
// inner mutex `cond_mutex` and, when interruption was enabled at set-up,
// has (`cond_mutex`, `cond`) published in the calling thread's record. The
// library's own waits use interruptible_wait(), which shares its steps.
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
