// qen_kelvo/thread_name.hpp
//
// Thread names: the name that the system keeps for a thread, which debuggers
// (gdb's "info threads"), `top -H` and /proc/<pid>/task/<tid>/comm show.
//
//   this_thread::set_name(name)   names the calling thread;
//   this_thread::get_name()       the calling thread's name;
//   thread::get_name()            the name of a handle's thread, or an empty
//                                 string for an empty handle and for a
//                                 thread that has finished
//                                 (qen_kelvo/thread_handle.hpp);
//   thread_attributes::set_name   names a thread that the thread constructor
//                                 with those attributes starts
//                                 (qen_kelvo/thread_handle.hpp).
//
// Work on every kind of thread: library threads, std::threads, raw POSIX
// threads and the main thread (naming the main thread renames what `ps`
// shows for the process too).
//
// Length. Linux keeps 15 bytes of a name. A longer name is cut to at most
// 15 bytes, at the start of a UTF-8 character so that no character is split
// (a name that is not UTF-8 is cut at 15 bytes). The cut name is what
// get_name() returns afterwards. An empty name is allowed.
//
// Errors. A name that holds a null character is refused with
// std::invalid_argument and changes nothing:
//   "qen_kelvo::this_thread::set_name with a name that holds a null character"
//   "qen_kelvo::thread_attributes::set_name with a name that holds a null character"
// A failure of the native call throws thread_exception carrying its result:
//   "qen_kelvo::this_thread::set_name failed in pthread_setname_np"
//   "qen_kelvo::this_thread::get_name failed in pthread_getname_np"
//   "qen_kelvo::thread::get_name failed in pthread_getname_np"
// A thread started with a named attributes object names itself as its first
// step, before its body runs; a failure there is ignored (the thread runs
// under its inherited name), since it has no caller to report to.
//
// No call is an interruption point. The this_thread calls take no library
// lock; thread::get_name takes its thread's record lock while it reads.
#ifndef QEN_KELVO_THREAD_NAME_HPP
#define QEN_KELVO_THREAD_NAME_HPP

#include <qen_kelvo/config.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace qen_kelvo {

namespace detail {

// The longest name the system keeps, in bytes, and its buffer with the
// terminating null character.
inline constexpr std::size_t thread_name_length = 15;
using thread_name_buffer = char[thread_name_length + 1];

}  // namespace detail

namespace runtime {

using detail::thread_name_buffer;

// Writes `name`, cut as the header says, null-terminated into `out`. Throws
// std::invalid_argument with `null_text` for a name with a null character.
QEN_KELVO_API void fit_thread_name(std::string_view name, thread_name_buffer& out, const char* null_text);

// Names the calling thread with an already fitted name; the result of the
// native call is returned, not thrown.
QEN_KELVO_API int apply_thread_name(const char* fitted) noexcept;

}  // namespace runtime

namespace this_thread {

// Names the calling thread (cut to 15 bytes, see above). Throws
// std::invalid_argument and thread_exception.
QEN_KELVO_API void set_name(std::string_view name);

// The calling thread's name. Throws thread_exception.
QEN_KELVO_API std::string get_name();

}  // namespace this_thread
}  // namespace qen_kelvo

#endif
