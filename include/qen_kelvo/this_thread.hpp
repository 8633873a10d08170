// qen_kelvo/this_thread.hpp
//
// Operations on the calling thread: interruption state and points, the
// interruption guards, sleeping, yielding and the thread's id.
//
// Interruption model. A request made through a thread's handle
// (thread::interrupt) sets a flag on the target's record; it is delivered as
// thread_interrupted when the target reaches an interruption point while
// interruption is enabled for it. The interruption points are
// interruption_point(), every condition wait, the joins, and the sleeps of
// this namespace (not those of this_thread::no_interruption_point). A request
// also wakes the target when it is blocked in one of those waits. The flag is
// not a count: several requests before a delivery are delivered once.
//
// Threads started by the library begin with interruption enabled. Any other
// thread has interruption disabled and never sees thread_interrupted.
//
// disable_interruption switches interruption off for its scope and restores
// the value it found; restore_interruption, made from a disable_interruption,
// switches it back on for its own scope when that guard had found it on.
// Neither looks at the flag: a request made while interruption is disabled
// stays pending and is delivered at the first interruption point after it is
// enabled again.
#ifndef QEN_KELVO_THIS_THREAD_HPP
#define QEN_KELVO_THIS_THREAD_HPP

#include <qen_kelvo/config.hpp>
#include <qen_kelvo/detail/timespec.hpp>
#include <qen_kelvo/thread_id.hpp>

#include <chrono>
#include <ctime>
#include <pthread.h>

namespace qen_kelvo {

// The sleeps' entry points for a deadline built by the templates below; the
// library's runtime, never named by user code.
namespace runtime {
// Interruptible sleep until `d`, of any clock, has passed on its own clock
// (detail/timespec.hpp): a steady-clock deadline is measured on
// CLOCK_MONOTONIC, so no change of the system clock moves it. Without a
// record, plain_sleep_until(d).
QEN_KELVO_API void sleep_until(const detail::deadline& d);
// Plain sleep until `d`, of any clock, has passed on its own clock, through
// any number of signals.
QEN_KELVO_API void plain_sleep_until(const detail::deadline& d);
}  // namespace runtime

namespace this_thread {

// Throws thread_interrupted when a request is pending and interruption is
// enabled; clears the request. Otherwise returns.
QEN_KELVO_API void interruption_point();

// Whether a request is pending for the calling thread (read under the
// record's lock); does not clear it. False without a record.
QEN_KELVO_API bool interruption_requested();

// Whether interruption is enabled for the calling thread. False without a
// record.
QEN_KELVO_API bool interruption_enabled();

class QEN_KELVO_API disable_interruption {
public:
    disable_interruption();
    ~disable_interruption();
    disable_interruption(const disable_interruption&) = delete;
    disable_interruption& operator=(const disable_interruption&) = delete;

private:
    bool saved_allowed;
    friend class restore_interruption;
};

class QEN_KELVO_API restore_interruption {
public:
    explicit restore_interruption(disable_interruption& d);
    ~restore_interruption();
    restore_interruption(const restore_interruption&) = delete;
    restore_interruption& operator=(const restore_interruption&) = delete;
};

// Gives up the processor (sched_yield).
QEN_KELVO_API void yield() noexcept;

// The id of the calling thread.
inline thread_id get_id() noexcept { return thread_id(pthread_self()); }

namespace hiden {
// Interruptible sleep until the real-time deadline `d`.
QEN_KELVO_API void sleep_until(const timespec& d);
// Interruptible sleep for the duration `t`, from a deadline on the real-time
// clock (so a change of the system clock during the sleep moves its end).
QEN_KELVO_API void sleep_for(const timespec& t);
}  // namespace hiden

namespace no_interruption_point {
namespace hiden {
// Plain sleep until the real-time deadline `d`: at most five nanosleep calls.
QEN_KELVO_API void sleep_until(const timespec& d);
// Plain sleep for the duration `t`: one nanosleep call (none when negative).
QEN_KELVO_API void sleep_for(const timespec& t);
}  // namespace hiden
}  // namespace no_interruption_point

// Interruptible sleep until Clock has reached `tp`, on every thread and
// through any number of signals; an interruption point even when `tp` has
// passed. A change of the system clock moves only a system-clock time
// point; on the steady clock (and any other, by the clock rule of
// detail::deadline) the sleep measures on CLOCK_MONOTONIC.
template <class Clock, class Duration>
void sleep_until(const std::chrono::time_point<Clock, Duration>& tp) {
    runtime::sleep_until(detail::deadline(tp));
}

// Interruptible sleep for at least `d` (measured on the steady clock), on
// every thread and through any number of signals.
template <class Rep, class Period>
void sleep_for(const std::chrono::duration<Rep, Period>& d) {
    runtime::sleep_until(detail::deadline(detail::steady_deadline(d)));
}

namespace no_interruption_point {

// Plain sleep until Clock has reached `tp`; never an interruption point.
template <class Clock, class Duration>
void sleep_until(const std::chrono::time_point<Clock, Duration>& tp) {
    runtime::plain_sleep_until(detail::deadline(tp));
}

// Plain sleep for at least `d` (steady clock); never an interruption point.
template <class Rep, class Period>
void sleep_for(const std::chrono::duration<Rep, Period>& d) {
    runtime::plain_sleep_until(detail::deadline(detail::steady_deadline(d)));
}

}  // namespace no_interruption_point

}  // namespace this_thread
}  // namespace qen_kelvo

#endif
