// What the thread unit does when the library is loaded: it fetches the
// error-code library's categories and makes the two preallocated exceptions
// (out of memory, bad exception). Nothing else runs at load; in particular
// the registry's key is made lazily, by the first lookup.
#include <qen_kelvo/exception_support.hpp>
#include <qen_kelvo/system/error_code.hpp>

namespace qen_kelvo {
namespace {

// Fetched at load, so that the categories exist before any thread of the
// program can ask for them; nothing reads these references.
[[maybe_unused]] const system::error_category& posix_category = system::generic_category();
[[maybe_unused]] const system::error_category& errno_ecat = system::generic_category();
[[maybe_unused]] const system::error_category& native_ecat = system::system_category();

// The guarded static members make each object once, however many units ask.
[[maybe_unused]] const std::exception_ptr& static_bad_alloc =
    exception_detail::exception_ptr_static_exception_object<exception_detail::bad_alloc_>::e;
[[maybe_unused]] const std::exception_ptr& static_bad_exception =
    exception_detail::exception_ptr_static_exception_object<exception_detail::bad_exception_>::e;

}  // namespace

namespace detail {
// Referenced by the registry's unit, so that a program linked with the
// static archive, which takes only the units it refers to, takes this one
// along with the registry: its objects are then made at load time as in
// the shared object.
extern const char load_time_unit = 0;
}  // namespace detail
}  // namespace qen_kelvo
