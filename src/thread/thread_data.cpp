// The per-thread record: construction, the firing of its exit work, and
// destruction.
#include <qen_kelvo/internal/make_ready_locked.hpp>
#include <qen_kelvo/internal/thread_data.hpp>

namespace qen_kelvo {
namespace detail {

// Members are built in declaration order; when a mutex or condition throws,
// the members already built are destroyed in reverse order by the language,
// with the destroy loops of their own destructors.
thread_data_base::thread_data_base()
    : native_thread(0),
      finished(false),
      join_claimed(false),
      join_completed(false),
      exit_callbacks(nullptr),
      wait_mutex(nullptr),
      wait_cond(nullptr),
      interrupt_allowed(true),
      interrupt_pending(false) {}

// Runs on whichever thread released the last reference; no other thread can
// reach the record any more, so no lock of the record is taken.
//
// 1. Each exit notification, first registered first: unlock the handed-over
//    mutex, then notify all on its condition.
// 2. Each registered future state, first registered first: under its
//    ready_mutex set `ready`, notify `ready_waiters`, then every condition of
//    `extra_waiters` in list order; then, without the lock, its ready
//    callbacks.
// 3. The members are destroyed in reverse declaration order.
//
// A lock_error from the mutexes of steps 1 and 2 stops the firing at that
// entry; the record is released through a shared pointer whose deleter must
// not throw, so the error is swallowed here and step 3 runs in full.
thread_data_base::~thread_data_base() {
    try {
        for (const auto& notification : exit_notifications) {
            notification.second->unlock();
            notification.first->notify_all();
        }
        for (const auto& state : exit_ready_states) {
            unique_lock<mutex> lock(state->ready_mutex);
            make_ready_and_run_callbacks(*state, lock);
        }
    } catch (const lock_error&) {
        // The firing ends at the entry that failed.
    }
}

void thread_data_base::notify_all_qen_kelvoat_thread_exit(condition_variable* cond, mutex* m) {
    exit_notifications.emplace_back(cond, m);
}

externally_launched_thread::externally_launched_thread() { interrupt_allowed = false; }

// Nothing of its own: the exit notifications and ready states registered on a
// thread that the library did not start fire in the base destructor, exactly
// as for a library-started thread, so that no handed-over mutex stays locked
// and no future state is dropped without becoming ready.
externally_launched_thread::~externally_launched_thread() {}

void externally_launched_thread::run() {}

// Recorded as the base operation does, to be fired when this thread's record
// is destroyed at the thread's exit.
void externally_launched_thread::notify_all_qen_kelvoat_thread_exit(condition_variable* cond, mutex* m) {
    thread_data_base::notify_all_qen_kelvoat_thread_exit(cond, m);
}

}  // namespace detail
}  // namespace qen_kelvo
