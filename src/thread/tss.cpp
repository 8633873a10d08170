// Thread-specific storage: the calling thread's map of entries in its record.
// Only the owning thread touches its map, so nothing here takes a lock; a
// lookup allocates nothing and never creates a record.
#include <qen_kelvo/detail/thread_data.hpp>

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

void set_tss_data(const void* key, std::shared_ptr<tss_cleanup_function> func, void* value,
                  bool cleanup_existing) {
    tss_data_node* node = find_tss_data(key);
    if (node != nullptr) {
        if (cleanup_existing && node->cleanup && node->value != nullptr) {
            // The cleanup may change or erase this very entry: keep its
            // function alive for the call and find the entry again after it.
            const std::shared_ptr<tss_cleanup_function> cleanup = node->cleanup;
            (*cleanup)(node->value);
            node = find_tss_data(key);
        }
        if (func || value != nullptr) {
            if (node != nullptr) {
                node->cleanup = std::move(func);
                node->value = value;
            } else {
                add_new_tss_node(key, std::move(func), value);
            }
        } else if (node != nullptr) {
            erase_tss_node(key);
        }
    } else if (func || value != nullptr) {
        add_new_tss_node(key, std::move(func), value);
    }
}

}  // namespace detail
}  // namespace qen_kelvo
