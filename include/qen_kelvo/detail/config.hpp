// qen_kelvo/detail/config.hpp
//
// The build-wide switches that qen_kelvo/config.hpp describes: the platform
// and standard checks, QEN_KELVO_API and the lock paths' inlining. Below
// every public header, so that the detail headers can use them.
#ifndef QEN_KELVO_DETAIL_CONFIG_HPP
#define QEN_KELVO_DETAIL_CONFIG_HPP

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
