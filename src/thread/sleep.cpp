// Sleeping and yielding.
//
// The interruptible sleeps wait on the thread's own pause_condition, which
// nothing notifies, so they end at their deadline, or early by
// thread::interrupt(); a spurious wake-up just waits again for the same
// deadline. A thread without a record sleeps the plain way. The sleeps of
// this_thread.hpp pass their deadline whole (a duration's on the steady
// clock) to runtime::sleep_until and runtime::plain_sleep_until;
// hiden::sleep_for keeps its real-time deadline for the programs that call
// it by name.
#include "diagnostics_engine.hpp"
#include <qen_kelvo/internal/thread_data.hpp>
#include <qen_kelvo/detail/timespec.hpp>
#include <qen_kelvo/this_thread.hpp>

#include <chrono>
#include <cerrno>
#include <cstdint>
#include <sched.h>
#include <time.h>

namespace qen_kelvo {
namespace this_thread {
namespace {

std::int64_t realtime_now() {
    timespec now{};
    (void)clock_gettime(CLOCK_REALTIME, &now);
    return detail::to_nanoseconds(now);
}

// Waits on the record's pause_condition until the wait reports that `d` has
// passed; the thread report shows `shown`, the wall-clock time at which `d`
// lies as the sleep begins.
void pause_until(detail::thread_data_base& record, const detail::deadline& d, const timespec& shown) {
    const detail::diag::wait_scope shown_scope(shown);
    unique_lock<mutex> lock(record.pause_mutex);
    while (record.pause_condition.do_wait_until(lock, d)) {
    }
}

}  // namespace

void yield() noexcept { (void)sched_yield(); }

namespace no_interruption_point {
namespace hiden {

// Every sleep lasts from the latest clock reading to the deadline: a sleep
// cut short by a signal is followed by one for the rest, five in all.
void sleep_until(const timespec& d) {
    const std::int64_t deadline = detail::to_nanoseconds(d);
    std::int64_t now = realtime_now();
    if (deadline <= now) return;
    for (int sleeps = 0; sleeps < 5; ++sleeps) {
        const timespec rest = detail::to_timespec(detail::saturating_sub(deadline, now));
        (void)nanosleep(&rest, nullptr);
        now = realtime_now();
        if (now >= deadline) return;
    }
}

// One nanosleep with the caller's duration; a sleep cut short by a signal is
// not resumed, and a negative duration does not sleep at all.
void sleep_for(const timespec& t) {
    if (detail::to_nanoseconds(t) < 0) return;
    (void)nanosleep(&t, nullptr);
}

}  // namespace hiden
}  // namespace no_interruption_point

namespace hiden {

void sleep_until(const timespec& d) {
    detail::thread_data_base* const record = detail::get_current_thread_data();
    if (record == nullptr) {
        no_interruption_point::hiden::sleep_until(d);
        return;
    }
    pause_until(*record, detail::deadline::realtime(d), d);
}

// The clock is read once and one deadline is computed, so that a spurious
// wake-up does not start the whole duration again. The sum saturates, and a
// deadline before the epoch becomes the epoch, which has passed.
void sleep_for(const timespec& t) {
    detail::thread_data_base* const record = detail::get_current_thread_data();
    if (record == nullptr) {
        no_interruption_point::hiden::sleep_for(t);
        return;
    }
    const timespec until =
        detail::deadline_from_nanoseconds(detail::saturating_add(realtime_now(), detail::to_nanoseconds(t)));
    pause_until(*record, detail::deadline::realtime(until), until);
}

}  // namespace hiden
}  // namespace this_thread

namespace runtime {

// Absolute sleeps on the deadline's native clock, each resumed after a
// signal, until the deadline has passed on its own clock.
void plain_sleep_until(const detail::deadline& d) {
    (void)detail::block_until(d, true, [](const detail::native_time& t) {
        while (clock_nanosleep(t.clock, TIMER_ABSTIME, &t.when, nullptr) == EINTR) {
        }
        return false;
    });
}

void sleep_until(const detail::deadline& d) {
    detail::thread_data_base* const record = detail::get_current_thread_data();
    if (record == nullptr) {
        plain_sleep_until(d);
        return;
    }
    this_thread::pause_until(*record, d, d.realtime_when());
}

}  // namespace runtime
}  // namespace qen_kelvo
