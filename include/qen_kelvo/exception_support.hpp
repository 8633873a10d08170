// qen_kelvo/exception_support.hpp (also reachable as qen_kelvo/exception.hpp)
//
// The library's exception support:
//
//  * `qen_kelvo::exception`: abstract base that carries optional diagnostic
//    data (a shared container of records) and the throw site (function,
//    file, line). Exceptions thrown by the thread library carry no container,
//    null names and line -1.
//  * `exception_detail::clone_base`: the interface through which a handler
//    takes a heap copy of the complete exception (`clone()`) or throws a copy
//    of it again with its most-derived type (`rethrow()`), for instance to
//    carry it to another thread.
//  * `exception_detail::error_info_injector<E>` and `clone_impl<T>`: the
//    wrappers that add both bases to a plain exception class.
//  * `throw_exception(e)`: throws `clone_impl<error_info_injector<E>>` built
//    from a copy of `e`. It never returns. The thread library's own
//    exception classes (qen_kelvo/thread_exceptions.hpp) are thrown through
//    the one copy of it that the library exports; this header defines it for
//    every other class.
//
// A handler that catches `qen_kelvo::exception` or `clone_base` includes
// this header; code that only throws or catches the thread library's
// classes need not.
#ifndef QEN_KELVO_EXCEPTION_SUPPORT_HPP
#define QEN_KELVO_EXCEPTION_SUPPORT_HPP

#include <qen_kelvo/config.hpp>

#include <exception>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace qen_kelvo {

namespace exception_detail {

// Diagnostic records attached to an exception: name and text pairs.
class error_info_container {
public:
    std::vector<std::pair<std::string, std::string>> records;
};

template <class T>
class clone_impl;

}  // namespace exception_detail

class QEN_KELVO_API exception {
public:
    // The diagnostic records, or null when none were attached.
    const exception_detail::error_info_container* diagnostic_data() const noexcept {
        return data_.get();
    }
    const char* throw_function() const noexcept { return throw_function_; }
    const char* throw_file() const noexcept { return throw_file_; }
    int throw_line() const noexcept { return throw_line_; }

protected:
    exception() noexcept = default;
    exception(const exception&) = default;
    exception& operator=(const exception&) = default;
    virtual ~exception() noexcept = 0;

    // Gives this object its own copy of the diagnostic container.
    void copy_diagnostic_data() {
        if (data_) data_ = std::make_shared<exception_detail::error_info_container>(*data_);
    }

    mutable std::shared_ptr<exception_detail::error_info_container> data_;
    const char* throw_function_ = nullptr;
    const char* throw_file_ = nullptr;
    int throw_line_ = -1;

    template <class T>
    friend class exception_detail::clone_impl;
    template <class Exception>
    friend std::exception_ptr get_static_exception_object_impl();
};

inline exception::~exception() noexcept {}

namespace exception_detail {

class QEN_KELVO_API clone_base {
public:
    // A new heap copy of the complete exception; the caller deletes it.
    virtual const clone_base* clone() const = 0;
    // Throws a copy of the complete exception, with its most-derived type.
    [[noreturn]] virtual void rethrow() const = 0;
    virtual ~clone_base() noexcept {}
};

template <class E>
struct error_info_injector : public E, public qen_kelvo::exception {
    explicit error_info_injector(const E& x) : E(x) {}
    ~error_info_injector() noexcept override {}
};

template <class T>
class clone_impl : public T, public virtual clone_base {
    struct clone_tag {};
    clone_impl(const clone_impl& x, clone_tag) : T(x) { this->copy_diagnostic_data(); }

public:
    explicit clone_impl(const T& x) : T(x) {}
    ~clone_impl() noexcept override {}

    const clone_base* clone() const override { return new clone_impl(*this, clone_tag()); }
    [[noreturn]] void rethrow() const override { throw *this; }
};

// Preallocated exceptions for the case where no memory is left to build one.
struct bad_alloc_ : qen_kelvo::exception, std::bad_alloc {
    ~bad_alloc_() noexcept override {}
};

struct bad_exception_ : qen_kelvo::exception, std::bad_exception {
    ~bad_exception_() noexcept override {}
};

}  // namespace exception_detail

template <class Exception>
std::exception_ptr get_static_exception_object_impl() {
    Exception e;
    e.throw_function_ = "get_static_exception_object";
    e.throw_file_ = "exception/detail/exception_ptr";
    e.throw_line_ = 128;
    return std::make_exception_ptr(exception_detail::clone_impl<Exception>(e));
}

namespace exception_detail {

// The process-wide preallocated exception of type Exception, made once.
template <class Exception>
std::exception_ptr get_static_exception_object() {
    return qen_kelvo::get_static_exception_object_impl<Exception>();
}

template <class Exception>
struct exception_ptr_static_exception_object {
    static const std::exception_ptr e;
};

template <class Exception>
const std::exception_ptr exception_ptr_static_exception_object<Exception>::e =
    get_static_exception_object<Exception>();

}  // namespace exception_detail

// Throws clone_impl<error_info_injector<E>> made from a copy of `e`.
template <class E>
[[noreturn]] QEN_KELVO_API void throw_exception(const E& e) {
    throw exception_detail::clone_impl<exception_detail::error_info_injector<E>>(
        exception_detail::error_info_injector<E>(e));
}

}  // namespace qen_kelvo

#endif
