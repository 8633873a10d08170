// qen_kelvo/exceptions.hpp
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
// exception_detail::clone_base.
//
// One exception may be read by any number of threads at once, as the readers
// of a shared_future or of one exception_ptr do: what(), code(), copying,
// clone() and rethrow() only read it, and what() always returns the whole
// text (see system_error in qen_kelvo/system/error_code.hpp).
//
// thread_interrupted is thrown as a plain value: neither a handler for
// std::exception nor one for qen_kelvo::exception catches it. A
// thread_interrupted that leaves a thread's body ends the thread normally.
#ifndef QEN_KELVO_EXCEPTIONS_HPP
#define QEN_KELVO_EXCEPTIONS_HPP

#include <qen_kelvo/config.hpp>
#include <qen_kelvo/exception.hpp>
#include <qen_kelvo/system/error_code.hpp>

namespace qen_kelvo {

class QEN_KELVO_API thread_interrupted {};

class QEN_KELVO_API thread_exception : public system::system_error {
public:
    thread_exception(int ev, const char* what_arg)
        : system::system_error(system::error_code(ev, system::system_category()), what_arg) {}
    ~thread_exception() noexcept override {}
};

class QEN_KELVO_API lock_error : public thread_exception {
public:
    lock_error(int ev, const char* what_arg) : thread_exception(ev, what_arg) {}
    ~lock_error() noexcept override {}
};

class QEN_KELVO_API thread_resource_error : public thread_exception {
public:
    thread_resource_error(int ev, const char* what_arg) : thread_exception(ev, what_arg) {}
    ~thread_resource_error() noexcept override {}
};

class QEN_KELVO_API condition_error : public system::system_error {
public:
    condition_error(int ev, const char* what_arg)
        : system::system_error(system::error_code(ev, system::system_category()), what_arg) {}
    ~condition_error() noexcept override {}
};

}  // namespace qen_kelvo

#endif
