// qen_kelvo/exception.hpp
//
// The former name of qen_kelvo/exception_support.hpp, the family's exception
// support (`qen_kelvo::exception`, `exception_detail::clone_base`, the
// wrappers and `throw_exception`); kept so that existing code still builds.
#ifndef QEN_KELVO_EXCEPTION_HPP
#define QEN_KELVO_EXCEPTION_HPP

#include <qen_kelvo/exception_support.hpp>

#endif
