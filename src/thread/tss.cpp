// Thread-specific storage: the calling thread's map of entries in its record.
// Only the owning thread touches its map, so nothing here takes a lock; a
// lookup allocates nothing and never creates a record.
#include <qen_kelvo/internal/thread_data.hpp>

namespace qen_kelvo {
namespace detail {

tss_data_node* find_tss_data(const void* key) {
    thread_data_base* const record = get_current_thread_data();
    if (record == nullptr) return nullptr;
    const auto it = record->tss_entries.find(key);
    return it == record->tss_entries.end() ? nullptr : &it->second;
}

void* get_tss_data(const void* key) {
    tss_data_node* const node = find_tss_data(key);
    return node != nullptr ? node->value : nullptr;
}

void add_new_tss_node(const void* key, std::shared_ptr<tss_cleanup_function> func, void* value) {
    thread_data_base* const record = get_or_make_current_thread_data();
    record->tss_entries.emplace(key, tss_data_node(std::move(func), value));
}

void erase_tss_node(const void* key) {
    thread_data_base* const record = get_current_thread_data();
    if (record != nullptr) record->tss_entries.erase(key);
}

// An entry whose old value is to be cleaned up takes its new state first and
// only then is the old value cleaned up, as unique_ptr::reset does: the
// cleanup sees its own slot already holding the new value (or none), so a
// cleanup that reads or resets that slot is never called again for the
// value it is cleaning up, and whatever it stores there last stands.
void set_tss_data(const void* key, std::shared_ptr<tss_cleanup_function> func, void* value,
                  bool cleanup_existing) {
    tss_data_node* const node = find_tss_data(key);
    const bool erase = !func && value == nullptr;
    if (node == nullptr) {
        if (!erase) add_new_tss_node(key, std::move(func), value);
        return;
    }
    if (!cleanup_existing || !node->cleanup || node->value == nullptr) {
        if (erase) {
            erase_tss_node(key);
        } else {
            node->cleanup = std::move(func);
            node->value = value;
        }
        return;
    }
    // The map's reference to the old cleanup function moves here, so that the
    // function lives through its call whatever the call does to the entry.
    std::shared_ptr<tss_cleanup_function> old_cleanup = std::move(node->cleanup);
    void* const old_value = node->value;
    // An entry that is to go stays, empty, until its old value is cleaned up.
    node->cleanup = func;
    node->value = value;
    try {
        (*old_cleanup)(old_value);
    } catch (...) {
        // A throwing cleanup leaves the entry as it was before the call,
        // unless the cleanup itself changed it.
        tss_data_node* const again = find_tss_data(key);
        if (again != nullptr && again->cleanup == func && again->value == value) {
            again->cleanup = std::move(old_cleanup);
            again->value = old_value;
        }
        throw;
    }
    if (erase) {
        tss_data_node* const again = find_tss_data(key);
        if (again != nullptr && !again->cleanup && again->value == nullptr) erase_tss_node(key);
    }
}

}  // namespace detail
}  // namespace qen_kelvo
