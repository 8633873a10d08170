// The stop-token bridge: for each thread that took a stop token, the
// listener that turns its interruption requests into stop requests, kept in
// one map for the process, beside the thread's record (whose fields stay as
// they are). An entry lives as long as its record and is dropped by a later
// sweep; it costs nothing at the thread's end.
//
// The map and `listeners_exist` are guarded by `bridge_mutex`, a leaf lock in
// practice: under it a record's state_mutex is taken only at a listener's
// installation, and neither lock is held when a listener is called.
#include "stop_token_bridge.hpp"

#include <qen_kelvo/internal/thread_data.hpp>
#include <qen_kelvo/mutex.hpp>
#include <qen_kelvo/stop_token.hpp>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <unordered_map>
#include <vector>

namespace qen_kelvo {
namespace detail {

using runtime::interrupt_listener;

namespace {

// One thread's listener, with a weak reference to its record: an entry
// whose record has gone (and whose address a new record may have taken) is
// stale and is treated as absent.
struct entry {
    std::weak_ptr<thread_data_base> record;
    std::shared_ptr<interrupt_listener> listener;
};

struct bridge {
    mutex bridge_mutex;
    std::unordered_map<const thread_data_base*, entry> listeners QEN_KELVO_GUARDED_BY(bridge_mutex);
    std::size_t sweep_at QEN_KELVO_GUARDED_BY(bridge_mutex) = 64;
};

// Made on first use and never destroyed, so that threads ending during the
// process's exit still find it.
bridge& the_bridge() {
    static bridge* const b = new bridge;
    return *b;
}

// The live listener of `record`, or null; under bridge_mutex.
std::shared_ptr<interrupt_listener> find_locked(bridge& b, const thread_data_base* record)
    QEN_KELVO_REQUIRES(b.bridge_mutex) {
    const auto it = b.listeners.find(record);
    if (it == b.listeners.end() || it->second.record.expired()) return nullptr;
    return it->second.listener;
}

// Drops the entries of records that have gone, once the map has grown to
// twice the size it had after the last sweep; under bridge_mutex. The
// listeners are handed to `gone`, to be released after the lock.
void sweep_locked(bridge& b, std::vector<std::shared_ptr<interrupt_listener>>& gone)
    QEN_KELVO_REQUIRES(b.bridge_mutex) {
    if (b.listeners.size() < b.sweep_at) return;
    for (auto it = b.listeners.begin(); it != b.listeners.end();) {
        if (it->second.record.expired()) {
            gone.push_back(std::move(it->second.listener));
            it = b.listeners.erase(it);
        } else {
            ++it;
        }
    }
    b.sweep_at = std::max<std::size_t>(64, 2 * b.listeners.size());
}

}  // namespace

// Whether any listener was ever installed: interruption requests of a
// process that never took a stop token take no lock here.
std::atomic<bool> listeners_exist{false};

}  // namespace detail

namespace runtime {

using namespace detail;

interrupt_listener::~interrupt_listener() {}

std::shared_ptr<interrupt_listener> current_interrupt_listener() {
    const thread_data_base* const record = get_current_thread_data();
    if (record == nullptr || !listeners_exist.load(std::memory_order_acquire)) return nullptr;
    bridge& b = the_bridge();
    lock_guard<mutex> guard(b.bridge_mutex);
    return find_locked(b, record);
}

std::shared_ptr<interrupt_listener> install_interrupt_listener(std::shared_ptr<interrupt_listener> fresh) {
    thread_data_base* const record = get_current_thread_data();
    if (record == nullptr) return nullptr;
    std::vector<std::shared_ptr<interrupt_listener>> gone;  // released after the lock
    bool pending = false;
    {
        bridge& b = the_bridge();
        lock_guard<mutex> guard(b.bridge_mutex);
        // Only this thread installs for its record.
        if (std::shared_ptr<interrupt_listener> existing = find_locked(b, record)) return existing;
        sweep_locked(b, gone);
        entry& e = b.listeners[record];
        if (e.listener) gone.push_back(std::move(e.listener));  // a gone record's, at this address
        e.record = record->weak_from_this();
        e.listener = fresh;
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

}  // namespace runtime

namespace detail {

// The record is alive here (the requester holds a reference), so a live
// entry at its address is its own.
void forward_interruption(thread_data_base* record) noexcept {
    if (record == nullptr || !listeners_exist.load(std::memory_order_acquire)) return;
    std::shared_ptr<interrupt_listener> listener;
    {
        bridge& b = the_bridge();
        try {
            lock_guard<mutex> guard(b.bridge_mutex);
            listener = find_locked(b, record);
        } catch (const lock_error&) {
            return;  // the request itself was made; only its echo is lost
        }
    }
    if (listener) listener->on_interrupt();
}

void forget_interrupt_listener_slow(const thread_data_base* record) noexcept {
    if (record == nullptr) return;
    std::shared_ptr<interrupt_listener> gone;  // released after the lock
    bridge& b = the_bridge();
    try {
        lock_guard<mutex> guard(b.bridge_mutex);
        const auto it = b.listeners.find(record);
        if (it == b.listeners.end()) return;
        gone = std::move(it->second.listener);
        b.listeners.erase(it);
    } catch (const lock_error&) {
        // The listener stays: a later task of the thread shares its token.
    }
}

}  // namespace detail
}  // namespace qen_kelvo
