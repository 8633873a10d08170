// qen_kelvo/future.hpp
//
// Futures, promises and packaged tasks (to come).
#ifndef QEN_KELVO_FUTURE_HPP
#define QEN_KELVO_FUTURE_HPP

#include <qen_kelvo/future_error.hpp>

#endif
