// qen_kelvo/exceptions.hpp
//
// Kept only so that programs that include it still build: the thread
// library's exception classes (qen_kelvo/thread_exceptions.hpp) together
// with the exception support that they are thrown with
// (qen_kelvo/exception_support.hpp), so that a handler for
// `qen_kelvo::exception` or `exception_detail::clone_base` compiles too. No
// header of the library includes it; new code includes the one of the two
// headers that it needs.
#ifndef QEN_KELVO_EXCEPTIONS_HPP
#define QEN_KELVO_EXCEPTIONS_HPP

#include <qen_kelvo/exception_support.hpp>
#include <qen_kelvo/thread_exceptions.hpp>

#endif
