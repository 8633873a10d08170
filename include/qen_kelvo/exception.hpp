// qen_kelvo/exception.hpp
//
// Kept only so that programs that include it still build: it gives what
// qen_kelvo/exception_support.hpp gives (`qen_kelvo::exception`,
// `exception_detail::clone_base`, the wrappers and `throw_exception`). No
// header of the library includes it; new code includes
// qen_kelvo/exception_support.hpp.
#ifndef QEN_KELVO_EXCEPTION_HPP
#define QEN_KELVO_EXCEPTION_HPP

#include <qen_kelvo/exception_support.hpp>

#endif
