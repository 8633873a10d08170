// The current-thread registry: one POSIX key holds a plain pointer to the
// calling thread's record. The key is made lazily, by the first lookup,
// through a once region, so a lookup costs the region's one load and one
// pthread_getspecific: no lock, no allocation, no system call.
#include "thread/record_transitions.hpp"
#include "thread/registry.hpp"

#include <qen_kelvo/internal/thread_data.hpp>
#include <qen_kelvo/once.hpp>
#include <qen_kelvo/this_thread.hpp>

#include <cstddef>
#include <memory>
#include <pthread.h>
#include <utility>

// The key's destructor, called by the system at the end of a thread that
// still has a record (one that the library did not start): the thread-end
// drain. C linkage, as the system calls it; internal, so that a static link
// adds no global name that could meet a user's own.
extern "C" {
static void thread_key_destructor(void* data) { qen_kelvo::detail::drain_thread_exit_work(data); }
}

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
    current_thread_tls_key_error = pthread_key_create(&current_thread_tls_key, thread_key_destructor);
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
