// test_limits.hpp -- how long the unit tests wait for what must happen.
#ifndef QK_UNIT_TEST_LIMITS_HPP
#define QK_UNIT_TEST_LIMITS_HPP

#include <chrono>

namespace qk_unit {

// How long a test waits for something that must happen before it fails.
// Generous, so that slow sanitizer builds on a loaded 2-core machine pass.
inline constexpr std::chrono::seconds patience{30};

// A waiter that should have been woken and has not returned after this
// long has lost its wake-up: a sound primitive wakes it at once, so that
// even a sanitized build on a loaded machine stays far below. Shorter than
// `patience`, so that a lost wake-up fails its test within seconds.
inline constexpr std::chrono::seconds wake_limit{10};

}  // namespace qk_unit

#endif
