// qen_kelvo/config.hpp
//
// Build-wide switches of the qen_kelvo libraries. The shared objects are
// compiled with hidden visibility; every class and function that belongs to
// the exported surface is marked with QEN_KELVO_API, and the list of what is
// exported is kept in the repository and checked by the test suite.
#ifndef QEN_KELVO_CONFIG_HPP
#define QEN_KELVO_CONFIG_HPP

#if !defined(__linux__) || !defined(__x86_64__)
#  error "qen_kelvo supports Linux on x86-64 only"
#endif

#if __cplusplus < 201703L
#  error "qen_kelvo needs C++17 or later"
#endif

// Marks a class or function as part of the exported surface.
#define QEN_KELVO_API __attribute__((visibility("default")))

// A helper on a lock path: inlined into its caller whatever the
// optimisation options, so that a lock that succeeds makes no call of the
// library, even in the units that the library compiles without inlining to
// emit its exported copies.
#define QEN_KELVO_DETAIL_ALWAYS_INLINE [[gnu::always_inline]] inline

#endif
