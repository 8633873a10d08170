// Thread names on pthread_setname_np and pthread_getname_np. A thread names
// itself, so that no other thread's identifier is used after that thread may
// have ended; a handle reads its thread's name under the record's
// state_mutex, while the thread cannot be marked finished.
#include "thread/record_transitions.hpp"

#include <qen_kelvo/exception_support.hpp>
#include <qen_kelvo/thread_exceptions.hpp>
#include <qen_kelvo/thread_handle.hpp>
#include <qen_kelvo/thread_name.hpp>

#include <pthread.h>

#include <stdexcept>

namespace qen_kelvo {

// Emitted here whatever the compiler inlines, so that the exported surface
// does not depend on it.
template QEN_KELVO_API void throw_exception<thread_exception>(const thread_exception&);

namespace runtime {
using detail::thread_name_length;
}  // namespace runtime

// The cut is made here, in the library, so that every program cuts names
// alike, whichever headers it was built with.
void runtime::fit_thread_name(std::string_view name, thread_name_buffer& out, const char* null_text) {
    if (name.find('\0') != std::string_view::npos) throw_exception(std::invalid_argument(null_text));
    std::size_t length = name.size();
    if (length > thread_name_length) {
        length = thread_name_length;
        // name[length] is the first byte dropped; a UTF-8 continuation byte
        // there means that the character it belongs to would be split.
        std::size_t cut = length;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0u) == 0x80u) --cut;
        // Only cut back to a lead byte of a multi-byte character; a name
        // without one (not UTF-8) is cut at the limit.
        if (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0u) == 0xC0u) length = cut;
    }
    name.copy(out, length);
    out[length] = '\0';
}

int runtime::apply_thread_name(const char* fitted) noexcept { return pthread_setname_np(pthread_self(), fitted); }

void this_thread::set_name(std::string_view name) {
    detail::thread_name_buffer fitted;
    runtime::fit_thread_name(name, fitted,
                            "qen_kelvo::this_thread::set_name with a name that holds a null character");
    const int r = runtime::apply_thread_name(fitted);
    if (r != 0) {
        throw_exception(thread_exception(r, "qen_kelvo::this_thread::set_name failed in pthread_setname_np"));
    }
}

std::string this_thread::get_name() {
    detail::thread_name_buffer name;
    const int r = pthread_getname_np(pthread_self(), name, sizeof name);
    if (r != 0) {
        throw_exception(thread_exception(r, "qen_kelvo::this_thread::get_name failed in pthread_getname_np"));
    }
    return std::string(name);
}

// The record's thread runs until it is marked finished, which takes
// state_mutex: while it is held, a record not yet finished names a native
// thread whose identifier is valid and whose name the system still keeps (a
// finished, unjoined thread may already be gone from the kernel's task list).
std::string thread::get_name() const {
    const std::shared_ptr<detail::thread_data_base> local = get_thread_info();
    if (!local) return std::string();
    detail::thread_name_buffer name;
    lock_guard<mutex> guard(local->state_mutex);
    if (detail::is_finished(*local) || local->native_thread == 0) return std::string();
    const int r = pthread_getname_np(local->native_thread, name, sizeof name);
    if (r != 0) throw_exception(thread_exception(r, "qen_kelvo::thread::get_name failed in pthread_getname_np"));
    return std::string(name);
}

}  // namespace qen_kelvo
