// Interruption requests, queries, points and guards.
//
// `interrupt_pending` is written only under the record's state_mutex; the
// queries and interruption_point() first look at it without the lock (it
// is an atomic), so that a point with no request pending takes no lock and
// a request is still taken under the lock, exactly once. `interrupt_allowed` is written only by the record's own
// thread, without a lock, as a relaxed atomic store, so that the thread
// report (qen_kelvo/diagnostics.hpp) may read it from any thread. A thread without a record has interruption off: nothing here makes a
// record, sets a flag or throws for it.
#include "parking.hpp"
#include "stop_token_bridge.hpp"

#include <qen_kelvo/stop_token.hpp>
#include <qen_kelvo/this_thread.hpp>
#include <qen_kelvo/thread_handle.hpp>

#include <pthread.h>

namespace qen_kelvo {

namespace runtime {

// The one way an interruption request is made, through a handle or from a
// stop callback that has only the record.
void interrupt_record(detail::thread_data_base& record) {
    detail::interruption_forwarder to_stop_token(&record);  // after the guard: tells a stop token
    lock_guard<mutex> guard(record.state_mutex);
    record.interrupt_pending = true;
    // A published wait is woken through the inner mutex of its condition,
    // which the waiter holds until the native wait has released it: the
    // broadcast cannot fall between the waiter's check and its wait.
    if (record.wait_cond != nullptr) {
        (void)pthread_mutex_lock(record.wait_mutex);
        (void)pthread_cond_broadcast(record.wait_cond);
        (void)pthread_mutex_unlock(record.wait_mutex);
    }
    // A park is woken by advancing its word, which the parked thread
    // published after it looked at the request under this lock.
    if (record.park_word != nullptr) detail::park_word::wake_published(*record.park_word);
}

}  // namespace runtime

void thread::interrupt() {
    const std::shared_ptr<detail::thread_data_base> local = get_thread_info();
    if (local) runtime::interrupt_record(*local);
}

bool thread::interruption_requested() const {
    const std::shared_ptr<detail::thread_data_base> local = get_thread_info();
    return local && local->interrupt_maybe_pending();
}

namespace this_thread {
namespace {

void set_allowed(detail::thread_data_base& record, bool allowed) noexcept {
    __atomic_store_n(&record.interrupt_allowed, allowed, __ATOMIC_RELAXED);
}

}  // namespace

void interruption_point() {
    detail::thread_data_base* const record = detail::get_current_thread_data();
    if (record == nullptr || !record->interrupt_allowed) return;
    if (!record->interrupt_maybe_pending()) return;
    unique_lock<mutex> lock(record->state_mutex);
    if (!record->interrupt_pending) return;
    record->interrupt_pending = false;
    throw thread_interrupted();
}

bool interruption_requested() {
    detail::thread_data_base* const record = detail::get_current_thread_data();
    return record != nullptr && record->interrupt_maybe_pending();
}

bool interruption_enabled() {
    const detail::thread_data_base* const record = detail::get_current_thread_data();
    return record != nullptr && record->interrupt_allowed;
}

disable_interruption::disable_interruption() : saved_allowed(interruption_enabled()) {
    if (saved_allowed) set_allowed(*detail::get_current_thread_data(), false);
}

disable_interruption::~disable_interruption() {
    detail::thread_data_base* const record = detail::get_current_thread_data();
    if (record != nullptr) set_allowed(*record, saved_allowed);
}

restore_interruption::restore_interruption(disable_interruption& d) {
    if (d.saved_allowed) set_allowed(*detail::get_current_thread_data(), true);
}

restore_interruption::~restore_interruption() {
    detail::thread_data_base* const record = detail::get_current_thread_data();
    if (record != nullptr) set_allowed(*record, false);
}

}  // namespace this_thread

namespace runtime {

// Only a record of a thread the library did not start has interruption off
// for that reason; a library thread's own guards are left as they are.
std::shared_ptr<detail::thread_data_base> begin_interruption_link(bool& turned_on) {
    detail::thread_data_base* const record = detail::get_or_make_current_thread_data();
    if (record == nullptr) return nullptr;
    if (!record->interrupt_allowed && dynamic_cast<detail::externally_launched_thread*>(record) != nullptr) {
        this_thread::set_allowed(*record, true);
        turned_on = true;
    }
    return record->shared_from_this();
}

void end_interruption_link() noexcept {
    if (detail::thread_data_base* const record = detail::get_current_thread_data()) {
        this_thread::set_allowed(*record, false);
    }
}

}  // namespace runtime
}  // namespace qen_kelvo
