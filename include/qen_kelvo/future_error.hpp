// qen_kelvo/future_error.hpp
//
// The error category of futures and promises.
//
// `future_category()` returns the one process-wide `future_error_category`
// object, `thread_detail::future_error_category_var`; its name() is "future"
// and its message(int) gives the text of each `future_errc` code (and
// "unspecified future_errc value\n" for any other number). The category has
// no mutable state: every operation may be called from any thread at once.
//
// `future_error` is the exception of futures and promises: a logic_error
// that carries an error_code of that category; what() gives the category's
// message for the code.
#ifndef QEN_KELVO_FUTURE_ERROR_HPP
#define QEN_KELVO_FUTURE_ERROR_HPP

#include <qen_kelvo/config.hpp>
#include <qen_kelvo/system/error_code.hpp>

#include <stdexcept>
#include <string>

namespace qen_kelvo {

enum class future_errc {
    broken_promise = 1,             // the promise went away before the state became ready
    future_already_retrieved = 2,   // get_future() was called before
    promise_already_satisfied = 3,  // the state already holds its outcome
    no_state = 4                    // the object has no associated state
};

namespace thread_detail {

class QEN_KELVO_API future_error_category : public system::error_category {
public:
    constexpr future_error_category() noexcept = default;
    ~future_error_category() override;
    const char* name() const noexcept override;
    std::string message(int ev) const override;
};

QEN_KELVO_API extern future_error_category future_error_category_var;

}  // namespace thread_detail

// The category of future errors, the same object on every call.
QEN_KELVO_API const system::error_category& future_category() noexcept;

inline system::error_code make_error_code(future_errc e) noexcept {
    return system::error_code(static_cast<int>(e), future_category());
}

inline system::error_condition make_error_condition(future_errc e) noexcept {
    return system::error_condition(static_cast<int>(e), future_category());
}

class future_error : public std::logic_error {
public:
    explicit future_error(future_errc e) : future_error(make_error_code(e)) {}
    explicit future_error(system::error_code ec)
        : std::logic_error(ec.message()), code_(ec) {}

    const system::error_code& code() const noexcept { return code_; }

private:
    system::error_code code_;
};

}  // namespace qen_kelvo

#endif
