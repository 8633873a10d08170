// Starting threads: the hand-over of a record to its new native thread
// through `keep_alive`, and the entry routine that runs the body, drains the
// thread's exit work and marks the record finished.
#include "thread/diagnostics_engine.hpp"
#include "thread/record_transitions.hpp"
#include "thread/registry.hpp"

#include <qen_kelvo/thread_handle.hpp>

#include <cxxabi.h>
#include <pthread.h>

// The entry routine of every thread the library starts (below). C linkage,
// as pthread_create calls it; internal, so that a static link adds no global
// name that could meet a user's own.
extern "C" {
static void* thread_proxy(void* param);
}

namespace qen_kelvo {
namespace {

// Steps 4 to 6 of the entry routine: the thread-end drain, the end of the
// registration, and the finish that wakes the joiners.
void finish_thread(detail::thread_data_base* data) {
    detail::drain_thread_exit_work(data);
    detail::set_current_thread_data(nullptr);
    detail::diag::thread_detached();
    detail::mark_finished(*data);
}

}  // namespace
}  // namespace qen_kelvo

extern "C" {
static void* thread_proxy(void* param) {
    using namespace qen_kelvo;
    detail::thread_data_base* const data = static_cast<detail::thread_data_base*>(param);
    // 1. Take the reference over from keep_alive; it keeps the record alive
    //    until the end of this routine.
    std::shared_ptr<detail::thread_data_base> self = detail::take_self_reference(*data);
    // 2. Register the record as the current thread's, and the thread for
    //    the thread report.
    detail::set_current_thread_data(data);
    detail::diag::thread_attached(data);
    // 3. Run the body; an interruption that leaves it is a normal end. Any
    //    other exception leaves the thread's entry function and ends the
    //    process.
    //    A body that ends the thread by pthread_exit or cancellation unwinds
    //    through here: the thread is finished as after a return, so that its
    //    joiners wake and the key no longer names a record that the release
    //    of `self` may destroy, and the unwinding goes on.
    try {
        data->run();
    } catch (const thread_interrupted&) {
    } catch (abi::__forced_unwind&) {
        finish_thread(data);
        throw;
    }
    // 4. Exit callbacks and storage cleanups, before the record is finished.
    // 5. The thread has no current record any more.
    // 6. Finished: joiners that saw `finished` false under state_mutex wait
    //    on finish_condition and are woken.
    finish_thread(data);
    // 7. The last reference may go here; the record is then destroyed on this
    //    thread and its exit notifications fire.
    self.reset();
    return nullptr;
}
}

namespace qen_kelvo {
namespace {

// Hands the record over and creates its native thread, with `attributes`
// (null: the defaults). False when no thread was created; the record is
// then back as it was.
bool create_native_thread(const std::shared_ptr<detail::thread_data_base>& record,
                          const pthread_attr_t* attributes) {
    detail::hand_over(record);
    const int r = pthread_create(&record->native_thread, attributes, &thread_proxy, record.get());
    if (r != 0) {
        detail::withdraw_hand_over(*record);
        return false;
    }
    return true;
}

}  // namespace

thread::thread() noexcept {}

std::shared_ptr<detail::thread_data_base> thread::get_thread_info() const { return thread_info; }

bool thread::joinable() const noexcept { return static_cast<bool>(thread_info); }

bool thread::start_thread_noexcept() { return create_native_thread(thread_info, nullptr); }

// The detach state is read before the thread is created, so that a false
// result always means that no native thread exists.
bool thread::start_thread_noexcept(const thread_attributes& attributes) {
    const pthread_attr_t* const native = reinterpret_cast<const pthread_attr_t*>(&attributes);
    int detach_state = PTHREAD_CREATE_JOINABLE;
    if (pthread_attr_getdetachstate(native, &detach_state) != 0) return false;
    if (!create_native_thread(thread_info, native)) return false;
    if (detach_state == PTHREAD_CREATE_DETACHED) {
        std::shared_ptr<detail::thread_data_base> local = std::move(thread_info);
        detail::mark_detached_at_start(*local);
    }
    return true;
}

}  // namespace qen_kelvo
