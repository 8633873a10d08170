// qen_kelvo/thread_exceptions.hpp
//
// The exceptions of the thread library.
//
//   system_error                      (qen_kelvo::system)
//   +-- thread_exception
//   |   +-- lock_error                a mutex or a unique_lock refused or failed
//   |   +-- thread_resource_error     a mutex, condition or thread could not be made
//   +-- condition_error               a native condition wait failed
//   thread_interrupted                an interruption was delivered (no base)
//
// The four classes with an error number carry it in the system category,
// together with a fixed text that names the operation and the failing call;
// what() gives that text, ": " and the system's message for the number. The
// library throws them through throw_exception(), so every one that reaches a
// handler also derives from qen_kelvo::exception and
// exception_detail::clone_base (a handler for those includes
// qen_kelvo/exception_support.hpp, or qen_kelvo/exceptions.hpp, which
// includes both).
//
// This header is light on purpose: the locking headers include it, and it
// pulls in no more of the standard library than <stdexcept> and <string>.
// throw_exception() is only declared here; the thread library exports one
// copy of it for each of the three classes that it throws, which every
// caller uses. The destructors are defined in the thread library too, so
// that it holds the one copy of each class's virtual table and type
// information and a program that uses a mutex does not compile them again.
//
// One exception may be read by any number of threads at once, as the readers
// of a shared_future or of one exception_ptr do: what(), code(), copying,
// clone() and rethrow() only read it, and what() always returns the whole
// text (see system_error in qen_kelvo/system/error_code.hpp).
//
// thread_interrupted is thrown as a plain value: neither a handler for
// std::exception nor one for qen_kelvo::exception catches it. A
// thread_interrupted that leaves a thread's body ends the thread normally.
#ifndef QEN_KELVO_THREAD_EXCEPTIONS_HPP
#define QEN_KELVO_THREAD_EXCEPTIONS_HPP

#include <qen_kelvo/config.hpp>
#include <qen_kelvo/system/error_code.hpp>

namespace qen_kelvo {

// Throws clone_impl<error_info_injector<E>> made from a copy of `e`; never
// returns. Defined in qen_kelvo/exception_support.hpp.
template <class E>
[[noreturn]] QEN_KELVO_API void throw_exception(const E& e);

class QEN_KELVO_API thread_interrupted {};

class QEN_KELVO_API thread_exception : public system::system_error {
public:
    thread_exception(int ev, const char* what_arg)
        : system::system_error(system::error_code(ev, system::system_category()), what_arg) {}
    ~thread_exception() noexcept override;
};

class QEN_KELVO_API lock_error : public thread_exception {
public:
    lock_error(int ev, const char* what_arg) : thread_exception(ev, what_arg) {}
    ~lock_error() noexcept override;
};

class QEN_KELVO_API thread_resource_error : public thread_exception {
public:
    thread_resource_error(int ev, const char* what_arg) : thread_exception(ev, what_arg) {}
    ~thread_resource_error() noexcept override;
};

class QEN_KELVO_API condition_error : public system::system_error {
public:
    condition_error(int ev, const char* what_arg)
        : system::system_error(system::error_code(ev, system::system_category()), what_arg) {}
    ~condition_error() noexcept override;
};

// The library's copies of the throwing path, used by every caller.
extern template QEN_KELVO_API void throw_exception<lock_error>(const lock_error&);
extern template QEN_KELVO_API void throw_exception<thread_resource_error>(const thread_resource_error&);
extern template QEN_KELVO_API void throw_exception<condition_error>(const condition_error&);

}  // namespace qen_kelvo

#endif
