// At-thread-exit hooks: exit callbacks (run by the thread-end drain), and
// exit notifications and ready states (fired when the record is destroyed).
// All three work on the calling thread's own record without a lock.
#include "thread/diagnostics_engine.hpp"
#include <qen_kelvo/internal/thread_data.hpp>

namespace qen_kelvo {
namespace detail {

void add_thread_exit_function(thread_exit_function_base* func) {
    thread_data_base* const record = get_or_make_current_thread_data();
    record->exit_callbacks = new exit_callback_node(func, record->exit_callbacks);
}

void make_ready_qen_kelvoat_thread_exit(std::shared_ptr<shared_state_base> state) {
    thread_data_base* const record = get_current_thread_data();
    if (record != nullptr) record->exit_ready_states.push_back(std::move(state));
}

}  // namespace detail

// Room for the pair is made before the mutex leaves the lock, so that a
// failure to grow the list leaves `lock` owning its mutex and nothing
// scheduled.
void notify_all_qen_kelvoat_thread_exit(condition_variable& cond, unique_lock<mutex> lock) {
    detail::thread_data_base* const record = detail::get_current_thread_data();
    if (record == nullptr) return;
    auto& notifications = record->exit_notifications;
    if (notifications.size() == notifications.capacity()) {
        notifications.reserve(notifications.empty() ? 4 : 2 * notifications.size());
    }
    mutex* const m = lock.release();
    // The record unlocks the mutex when it is destroyed, on whichever
    // thread that is: in checked mode the hold is no longer this thread's.
    detail::diag::lock_handed_over(m);
    record->notify_all_qen_kelvoat_thread_exit(&cond, m);
}

}  // namespace qen_kelvo
