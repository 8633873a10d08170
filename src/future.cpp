// The error category of futures, and the futures' out-of-line steps.
#include <qen_kelvo/future.hpp>
#include <qen_kelvo/future_error.hpp>
#include <qen_kelvo/stop_token.hpp>

namespace qen_kelvo {
namespace thread_detail {

future_error_category::~future_error_category() {}

const char* future_error_category::name() const noexcept { return "future"; }

std::string future_error_category::message(int ev) const {
    switch (static_cast<future_errc>(ev)) {
    case future_errc::broken_promise:
        return "The associated promise has been destructed prior to the associated state becoming ready.";
    case future_errc::future_already_retrieved:
        return "The future has already been retrieved from the promise or packaged_task.";
    case future_errc::promise_already_satisfied:
        return "The state of the promise has already been set.";
    case future_errc::no_state:
        return "Operation not permitted on an object without an associated state.";
    }
    return "unspecified future_errc value\n";
}

future_error_category future_error_category_var;

namespace {
// Fetched at load, so that the categories exist before any thread of the
// program can ask for them; nothing reads these references.
[[maybe_unused]] const system::error_category& future_posix_category = system::generic_category();
[[maybe_unused]] const system::error_category& future_errno_ecat = system::generic_category();
[[maybe_unused]] const system::error_category& future_native_ecat = system::system_category();
}  // namespace

}  // namespace thread_detail

namespace runtime {

// Through interrupt_record, like any request: a published wait is woken and
// the thread's stop token is told, so that a task that ended by
// thread_interrupted leaves its thread exactly as a request would.
void reassert_interruption() {
    detail::thread_data_base* const record = detail::get_current_thread_data();
    if (record != nullptr) interrupt_record(*record);
}

}  // namespace runtime

const system::error_category& future_category() noexcept { return thread_detail::future_error_category_var; }

}  // namespace qen_kelvo
