// qen_kelvo/detail/lock_failure.hpp
//
// The one throw of the lock paths' failures: lock_error with the native
// result and the caller's fixed text. Out of line and cold, so that the
// lock paths' headers need not see the exception classes (the public lock
// headers include qen_kelvo/thread_exceptions.hpp for their users).
#ifndef QEN_KELVO_DETAIL_LOCK_FAILURE_HPP
#define QEN_KELVO_DETAIL_LOCK_FAILURE_HPP

#include <qen_kelvo/detail/config.hpp>

namespace qen_kelvo {
namespace runtime {

// Throws lock_error(ev, text) through throw_exception(); never returns.
[[noreturn, gnu::cold]] QEN_KELVO_API void throw_lock_error(int ev, const char* text);

}  // namespace runtime
}  // namespace qen_kelvo

#endif
