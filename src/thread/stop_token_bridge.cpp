// The stop-token bridge: for each thread that took a stop token, the
// listener that turns its interruption requests into stop requests, kept in
// one map for the process, beside the thread's record (whose fields stay as
// they are).
//
// The map and `listeners_exist` are guarded by `bridge_mutex`, a leaf lock in
// practice: under it a record's state_mutex is taken only at a listener's
// installation, and neither lock is held when a listener is called.
#include <qen_kelvo/mutex.hpp>
#include <qen_kelvo/stop_token.hpp>
#include <qen_kelvo/thread_exit.hpp>

#include <pthread.h>

#include <atomic>
#include <unordered_map>

namespace qen_kelvo {
namespace detail {
namespace {

struct bridge {
    mutex bridge_mutex;
    std::unordered_map<const thread_data_base*, std::shared_ptr<interrupt_listener>> listeners;  // guarded by bridge_mutex
};

// Made on first use and never destroyed, so that threads ending during the
// process's exit still find it.
bridge& the_bridge() {
    static bridge* const b = new bridge;
    return *b;
}

// Whether any listener was ever installed: interruption requests of a
// process that never took a stop token take no lock here.
std::atomic<bool> listeners_exist{false};

void remove_listener(const thread_data_base* record) noexcept {
    bridge& b = the_bridge();
    std::shared_ptr<interrupt_listener> gone;  // released after the lock
    lock_guard<mutex> guard(b.bridge_mutex);
    const auto it = b.listeners.find(record);
    if (it != b.listeners.end()) {
        gone = std::move(it->second);
        b.listeners.erase(it);
    }
}

}  // namespace

interrupt_listener::~interrupt_listener() {}

std::shared_ptr<interrupt_listener> current_interrupt_listener() {
    const thread_data_base* const record = get_current_thread_data();
    if (record == nullptr || !listeners_exist.load(std::memory_order_acquire)) return nullptr;
    bridge& b = the_bridge();
    lock_guard<mutex> guard(b.bridge_mutex);
    const auto it = b.listeners.find(record);
    return it != b.listeners.end() ? it->second : nullptr;
}

std::shared_ptr<interrupt_listener> install_interrupt_listener(std::shared_ptr<interrupt_listener> fresh) {
    thread_data_base* const record = get_current_thread_data();
    if (record == nullptr) return nullptr;
    if (std::shared_ptr<interrupt_listener> existing = current_interrupt_listener()) return existing;
    // Only this thread installs for its record, so nothing was installed
    // between the look-up above and here. The removal is registered first:
    // should the insertion fail, it finds nothing to remove.
    this_thread::at_thread_exit([record] { remove_listener(record); });
    bool pending = false;
    {
        bridge& b = the_bridge();
        lock_guard<mutex> guard(b.bridge_mutex);
        b.listeners.emplace(record, fresh);
        listeners_exist.store(true, std::memory_order_release);
        // Read under bridge_mutex: a request made before this read is seen
        // here; one made after it finds the listener in the map once its
        // requester takes bridge_mutex (forward_interruption).
        lock_guard<mutex> state(record->state_mutex);
        pending = record->interrupt_pending;
    }
    if (pending) fresh->on_interrupt();
    return fresh;
}

void forward_interruption(thread_data_base* record) noexcept {
    if (record == nullptr || !listeners_exist.load(std::memory_order_acquire)) return;
    std::shared_ptr<interrupt_listener> listener;
    {
        bridge& b = the_bridge();
        try {
            lock_guard<mutex> guard(b.bridge_mutex);
            const auto it = b.listeners.find(record);
            if (it == b.listeners.end()) return;
            listener = it->second;
        } catch (const lock_error&) {
            return;  // the request itself was made; only its echo is lost
        }
    }
    listener->on_interrupt();
}

void interrupt_record(thread_data_base& record) {
    // The steps of thread::interrupt(), for a record reached without a
    // handle (a stop callback's).
    interruption_forwarder forward(&record);
    lock_guard<mutex> guard(record.state_mutex);
    record.interrupt_pending = true;
    if (record.wait_cond != nullptr) {
        (void)pthread_mutex_lock(record.wait_mutex);
        (void)pthread_cond_broadcast(record.wait_cond);
        (void)pthread_mutex_unlock(record.wait_mutex);
    }
}

}  // namespace detail
}  // namespace qen_kelvo
