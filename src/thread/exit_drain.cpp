// The thread-end drain: the exit work of a thread (its exit callbacks and
// its storage cleanups), run once its body has ended, on every kind of
// thread.
#include "thread/record_transitions.hpp"
#include "thread/registry.hpp"

#include <qen_kelvo/internal/thread_data.hpp>
#include <qen_kelvo/this_thread.hpp>

#include <limits.h>
#include <map>
#include <memory>
#include <utility>

namespace qen_kelvo {
namespace detail {
namespace {

// The drain repeats its pass while work is left, at most as often as POSIX
// repeats a thread's key destructors; what is left after that gets one last
// pass, and what that last pass registers is dropped. A callback registered
// by a callback runs right after it, in the same pass, down to this many
// levels of nesting; deeper ones wait for the next pass.
constexpr int drain_passes = PTHREAD_DESTRUCTOR_ITERATIONS;
constexpr int callback_levels = PTHREAD_DESTRUCTOR_ITERATIONS;

// Runs the callbacks at the head of the list down to `rest` (not included),
// newest first. A node is unlinked before its callback runs, so the callback
// may register others: they go to the head, in front of `rest`, and run at
// once, one level deeper. Those past the last level are moved, in order, to
// the end of the list that `deferred_tail` closes.
void run_callbacks(thread_data_base& record, exit_callback_node* const rest, int level,
                   exit_callback_node**& deferred_tail) {
    while (record.exit_callbacks != rest) {
        exit_callback_node* const node = record.exit_callbacks;
        exit_callback_node* const after = node->next;
        record.exit_callbacks = after;
        if (node->func != nullptr) {
            (*node->func)();
            delete node->func;
        }
        delete node;
        if (record.exit_callbacks == after) continue;
        if (level < callback_levels) {
            run_callbacks(record, after, level + 1, deferred_tail);
        } else {
            exit_callback_node* last = record.exit_callbacks;
            while (last->next != after) last = last->next;
            *deferred_tail = record.exit_callbacks;
            deferred_tail = &last->next;
            last->next = nullptr;
            record.exit_callbacks = after;
        }
    }
}

// One pass: every exit callback, then the storage in ascending key order.
//
// An entry leaves the map before its cleanup function is called, so that the
// cleanup sees its own slot empty: whatever it stores there is a new value,
// cleaned up by a later pass, and a cleanup that resets its own slot is not
// called again for the value it is cleaning up. No value is recognised by
// its address, which the allocator may hand out again.
//
// Cleanups may insert or erase other entries: the visit keeps no iterator
// across a call and finds the next entry by key. It takes at most as many
// entries as the map held when it began, so that a pass always ends; entries
// added behind it, or left over, wait for the next pass.
void run_pass(thread_data_base& record) {
    exit_callback_node* deferred = nullptr;
    exit_callback_node** deferred_tail = &deferred;
    run_callbacks(record, nullptr, 0, deferred_tail);
    record.exit_callbacks = deferred;

    auto& entries = record.tss_entries;
    std::size_t budget = entries.size();
    const void* key = nullptr;
    for (bool first = true; budget > 0; first = false, --budget) {
        const auto it = first ? entries.begin() : entries.upper_bound(key);
        if (it == entries.end()) break;
        key = it->first;
        const std::shared_ptr<tss_cleanup_function> cleanup = std::move(it->second.cleanup);
        void* const value = it->second.value;
        entries.erase(it);
        if (cleanup && value != nullptr) (*cleanup)(value);
    }
}

bool work_left(const thread_data_base& record) {
    return record.exit_callbacks != nullptr || !record.tss_entries.empty();
}

// What the last pass registered: callbacks are destroyed without being
// called, entries erased without their cleanup, as POSIX drops a key's value
// that is still set after its last round of destructors.
void drop_what_is_left(thread_data_base& record) {
    exit_callback_node* node = record.exit_callbacks;
    record.exit_callbacks = nullptr;
    while (node != nullptr) {
        exit_callback_node* const next = node->next;
        delete node->func;
        delete node;
        node = next;
    }
    std::map<const void*, tss_data_node> left;
    left.swap(record.tss_entries);
}

}  // namespace
}  // namespace detail
}  // namespace qen_kelvo

// The same on every kind of thread. The entry routine of a library thread
// calls it with the record still current; the system calls it as the key's
// destructor with the thread's value already cleared. The record is made
// current again for the drain, so that the exit work finds it exactly as it
// would on a library thread: its storage, its interruption state, and the
// record in which further exit work is registered (instead of a new record
// that only the system's next round of key destructors would see). The key
// is cleared again before the record can go, so that the system does not
// call this destructor a second time and no lookup finds a destroyed record.
//
// Exit work runs with interruption disabled: an interruption point in a
// callback or cleanup (a join, a sleep) does not throw into the drain, which
// could not pass the exception on, and a pending request stays pending.
namespace qen_kelvo {
namespace detail {

void drain_thread_exit_work(void* data) {
    if (data == nullptr) return;
    thread_data_base* const record = static_cast<thread_data_base*>(data);
    set_current_thread_data(record);
    {
        const this_thread::disable_interruption no_interruption;
        for (int pass = 0; pass <= drain_passes && work_left(*record); ++pass) run_pass(*record);
        drop_what_is_left(*record);
    }
    set_current_thread_data(nullptr);
    // Release the record's reference to itself; it may be the last one.
    std::shared_ptr<thread_data_base> self = take_self_reference(*record);
    self.reset();
}

}  // namespace detail
}  // namespace qen_kelvo
