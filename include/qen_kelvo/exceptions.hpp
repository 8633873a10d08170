// qen_kelvo/exceptions.hpp
//
// The thread library's exception classes (qen_kelvo/thread_exceptions.hpp)
// together with the family's exception support that they are thrown with
// (qen_kelvo/exception_support.hpp), so that a handler for
// `qen_kelvo::exception` or `exception_detail::clone_base` compiles too. The
// name is kept from before the two headers were told apart by their names.
#ifndef QEN_KELVO_EXCEPTIONS_HPP
#define QEN_KELVO_EXCEPTIONS_HPP

#include <qen_kelvo/exception_support.hpp>
#include <qen_kelvo/thread_exceptions.hpp>

#endif
