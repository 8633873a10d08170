// Sleeping and yielding.
//
// The interruptible sleeps wait on the thread's own pause_condition, which
// nothing notifies, so they end at their deadline, or early by
// thread::interrupt(); a spurious wake-up just waits again for the same
// deadline. A thread without a record sleeps the plain way. The sleeps for a
// duration of this_thread.hpp measure on the steady clock
// (sleep_for_monotonic); hiden::sleep_for keeps its real-time deadline for
// the programs that call it by name.
#include "diagnostics_engine.hpp"
#include <qen_kelvo/detail/thread_data.hpp>
#include <qen_kelvo/detail/timespec.hpp>
#include <qen_kelvo/this_thread.hpp>

#include <chrono>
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

// Waits on the record's pause_condition until the timed wait reports that
// `deadline` has passed.
void pause_until(detail::thread_data_base& record, const timespec& deadline) {
    const detail::diag::wait_scope shown(deadline);
    unique_lock<mutex> lock(record.pause_mutex);
    while (record.pause_condition.do_wait_until(lock, deadline)) {
    }
}

// The same for a deadline on CLOCK_MONOTONIC; the thread report shows
// `shown`, the wall-clock time at which it lies as the sleep begins.
void pause_until_monotonic(detail::thread_data_base& record, const timespec& deadline, const timespec& shown) {
    const detail::diag::wait_scope shown_scope(shown);
    unique_lock<mutex> lock(record.pause_mutex);
    while (record.pause_condition.do_wait_until_monotonic(lock, deadline)) {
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
    pause_until(*record, d);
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
    const std::int64_t until = detail::saturating_add(realtime_now(), detail::to_nanoseconds(t));
    pause_until(*record, detail::deadline_from_nanoseconds(until));
}

// One deadline on the steady clock, as every relative wait of the library
// has; the native wait measures it on CLOCK_MONOTONIC.
void sleep_for_monotonic(const timespec& t) {
    detail::thread_data_base* const record = detail::get_current_thread_data();
    if (record == nullptr) {
        no_interruption_point::hiden::sleep_for(t);
        return;
    }
    const std::int64_t duration = detail::to_nanoseconds(t);
    const detail::deadline d(detail::steady_deadline(std::chrono::nanoseconds(duration)));
    pause_until_monotonic(*record, d.when(),
                          detail::deadline_from_nanoseconds(detail::saturating_add(realtime_now(), duration)));
}

}  // namespace hiden
}  // namespace this_thread
}  // namespace qen_kelvo
