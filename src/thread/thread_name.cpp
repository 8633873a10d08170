// Thread names on pthread_setname_np and pthread_getname_np, for the calling
// thread only: a thread names itself, so that no other thread's identifier
// is used after that thread may have ended.
#include <qen_kelvo/exception_support.hpp>
#include <qen_kelvo/thread_exceptions.hpp>
#include <qen_kelvo/thread_name.hpp>

#include <pthread.h>

namespace qen_kelvo {

// Emitted here whatever the compiler inlines, so that the exported surface
// does not depend on it.
template QEN_KELVO_API void throw_exception<thread_exception>(const thread_exception&);

int detail::apply_thread_name(const char* fitted) noexcept { return pthread_setname_np(pthread_self(), fitted); }

void this_thread::set_name(std::string_view name) {
    detail::thread_name_buffer fitted;
    detail::fit_thread_name(name, fitted,
                            "qen_kelvo::this_thread::set_name with a name that holds a null character");
    const int r = detail::apply_thread_name(fitted);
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

}  // namespace qen_kelvo
