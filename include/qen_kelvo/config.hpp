// qen_kelvo/config.hpp
//
// Build-wide switches of the qen_kelvo libraries. The shared objects are
// compiled with hidden visibility; every class and function that belongs to
// the exported surface is marked with QEN_KELVO_API, and the list of what is
// exported is kept in the repository and checked by the test suite.
#ifndef QEN_KELVO_CONFIG_HPP
#define QEN_KELVO_CONFIG_HPP

#include <qen_kelvo/detail/config.hpp>

#endif
