// The current-thread registry: one POSIX key holds a plain pointer to the
// calling thread's record. The key is made lazily, by the first lookup,
// through a once region, so a lookup costs the region's one load and one
// pthread_getspecific: no lock, no allocation, no system call.
#include "thread/registry.hpp"

#include <qen_kelvo/detail/thread_data.hpp>
#include <qen_kelvo/once.hpp>

#include <pthread.h>

namespace qen_kelvo {
namespace detail {

// Defined by the load-time unit; see there.
extern const char load_time_unit;

namespace {

// Kept even though nothing reads it: the reference is what makes a static
// link take the load-time unit along with this one.
[[gnu::used]] const char* const load_time_unit_reference = &load_time_unit;

once_flag current_thread_tls_init_flag;
pthread_key_t current_thread_tls_key;
// The result of pthread_key_create; while it is not 0 there is no key:
// lookups find no record and the operations that must make one throw.
int current_thread_tls_key_error;

void create_current_thread_tls_key() {
    current_thread_tls_key_error = pthread_key_create(&current_thread_tls_key, tls_destructor);
}

// True when the key exists.
inline bool ensure_current_thread_tls_key() {
    // The region's fast path, inlined: one acquire load once the key exists.
    if (current_thread_tls_init_flag.done()) return current_thread_tls_key_error == 0;
    if (thread_detail::enter_once_region(current_thread_tls_init_flag)) {
        create_current_thread_tls_key();
        thread_detail::commit_once_region(current_thread_tls_init_flag);
    }
    return current_thread_tls_key_error == 0;
}

}  // namespace

thread_data_base* get_current_thread_data() {
    if (!ensure_current_thread_tls_key()) return nullptr;
    return static_cast<thread_data_base*>(pthread_getspecific(current_thread_tls_key));
}

void set_current_thread_data(thread_data_base* data) {
    if (!ensure_current_thread_tls_key()) return;
    (void)pthread_setspecific(current_thread_tls_key, data);
}

thread_data_base* get_or_make_current_thread_data() {
    thread_data_base* const current = get_current_thread_data();
    return current != nullptr ? current : make_external_thread_data();
}

thread_data_base* make_external_thread_data() {
    if (!ensure_current_thread_tls_key()) {
        throw_exception(thread_resource_error(
            current_thread_tls_key_error,
            "qen_kelvo::detail::make_external_thread_data failed in pthread_key_create"));
    }
    // Should the control block not be allocatable, the shared_ptr
    // constructor deletes the complete record and rethrows.
    std::shared_ptr<thread_data_base> self(new externally_launched_thread);
    thread_data_base* const record = self.get();
    record->keep_alive = std::move(self);
    set_current_thread_data(record);
    return record;
}

}  // namespace detail
}  // namespace qen_kelvo

extern "C" void tls_destructor(void* data) {
    using namespace qen_kelvo::detail;
    if (data == nullptr) return;
    thread_data_base* const record = static_cast<thread_data_base*>(data);
    while (record->exit_callbacks != nullptr || !record->tss_entries.empty()) {
        // Exit callbacks, newest first; the head is read anew each time, so
        // callbacks registered by a callback run in this same loop.
        while (exit_callback_node* const node = record->exit_callbacks) {
            record->exit_callbacks = node->next;
            if (node->func != nullptr) {
                (*node->func)();
                delete node->func;
            }
            delete node;
        }
        // Storage, in ascending key order. A cleanup may insert or erase
        // entries of this map: the visit never keeps an iterator across a
        // cleanup call, it finds the next entry by key afterwards. Entries
        // added during the visit are handled by this or the next pass.
        const void* key = nullptr;
        bool first = true;
        for (;;) {
            auto it = first ? record->tss_entries.begin() : record->tss_entries.upper_bound(key);
            if (it == record->tss_entries.end()) break;
            first = false;
            key = it->first;
            if (it->second.cleanup && it->second.value != nullptr) {
                // The cleanup function stays alive for the call even if the
                // cleanup erases its own entry.
                const std::shared_ptr<tss_cleanup_function> cleanup = it->second.cleanup;
                void* const value = it->second.value;
                (*cleanup)(value);
                // The entry is found again by key: the cleanup may have erased
                // it or changed the map around it. A value that the cleanup
                // stored anew under its own key is kept for the next pass, so
                // that it is cleaned up too instead of being dropped unseen
                // (a cleanup that always stores anew keeps its thread in the
                // drain, as it would keep any loop going).
                const auto again = record->tss_entries.find(key);
                if (again != record->tss_entries.end() && again->second.value == value &&
                    again->second.cleanup == cleanup) {
                    record->tss_entries.erase(again);
                }
            } else {
                record->tss_entries.erase(it);
            }
        }
    }
    // Release the record's reference to itself; it may be the last one.
    std::shared_ptr<thread_data_base> self = std::move(record->keep_alive);
    self.reset();
}
