// locking_test_support.hpp -- helpers shared by the tests of the mutex, the
// scoped locks, the condition variable's construction and the once regions:
// checking a thrown library error in full, looking at the native objects
// inside the locking classes, skipping when the interposer cannot help, and
// bounded waits that end the program loudly instead of hanging.
#ifndef QK_UNIT_LOCKING_TEST_SUPPORT_HPP
#define QK_UNIT_LOCKING_TEST_SUPPORT_HPP

#include <qen_kelvo/condition_variable.hpp>
#include <qen_kelvo/exception.hpp>
#include <qen_kelvo/exceptions.hpp>
#include <qen_kelvo/mutex.hpp>
#include <qen_kelvo/system/error_code.hpp>

#include "posix_interposer.hpp"
#include "test_limits.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <pthread.h>
#include <string>
#include <type_traits>

namespace qk_unit {

// The full text of a library error: construction text, ": ", and the system
// category's message for the number.
inline std::string full_text(const std::string& text, int ev) {
    return text + ": " + qen_kelvo::system::system_category().message(ev);
}

// Runs `f`, which must throw E as the library throws it (wrapped, so that it
// is also a clone_base and a qen_kelvo::exception) with number `ev` in the
// system category and construction text `text`.
template <class E, class F>
void expect_library_error(F&& f, int ev, const std::string& text) {
    try {
        f();
        ADD_FAILURE() << "no exception; expected \"" << text << "\"";
    } catch (const E& e) {
        EXPECT_EQ(e.code().value(), ev) << text;
        EXPECT_EQ(&e.code().category(), &qen_kelvo::system::system_category()) << text;
        EXPECT_EQ(std::string(e.what()), full_text(text, ev));
        EXPECT_NE(dynamic_cast<const qen_kelvo::exception_detail::clone_base*>(&e), nullptr)
            << "thrown through throw_exception";
    } catch (const std::exception& e) {
        ADD_FAILURE() << "wrong exception type, what(): " << e.what();
    } catch (...) {
        ADD_FAILURE() << "exception of an unexpected type";
    }
}

// The native objects inside the locking classes, in their declared order:
// a mutex is one pthread_mutex_t; a condition variable is its inner mutex
// followed by its native condition (and then its count of waiters).
static_assert(sizeof(qen_kelvo::mutex) == sizeof(pthread_mutex_t));
static_assert(std::is_standard_layout<qen_kelvo::mutex>::value);
static_assert(sizeof(qen_kelvo::condition_variable) > sizeof(pthread_mutex_t) + sizeof(pthread_cond_t));

inline pthread_mutex_t* native(qen_kelvo::mutex& m) { return reinterpret_cast<pthread_mutex_t*>(&m); }
inline void* inner_mutex_of(void* cv) { return cv; }
inline void* native_cond_of(void* cv) { return static_cast<char*>(cv) + sizeof(pthread_mutex_t); }

// Whether some thread holds the native mutex; leaves it as it was. Makes
// calls on the mutex, so count calls before asking.
inline bool is_locked(pthread_mutex_t* m) {
    const int r = pthread_mutex_trylock(m);
    if (r == 0) pthread_mutex_unlock(m);
    return r == EBUSY;
}
inline bool is_locked(qen_kelvo::mutex& m) { return is_locked(native(m)); }

// Waits for `f` to be ready; past the deadline the program ends, since a
// thread of the test is stuck and cannot be given up safely.
template <class Future>
void ready_or_die(Future& f, const char* what) {
    if (f.wait_for(patience) != std::future_status::ready) {
        std::fprintf(stderr, "FATAL: %s did not happen within %lld s\n", what,
                     static_cast<long long>(patience.count()));
        std::fflush(stderr);
        std::abort();
    }
}

}  // namespace qk_unit

// Skips the test when calls of `fn` do not reach the interposer.
#define QK_REQUIRE_INTERPOSED(fn)                                                                   \
    do {                                                                                            \
        if (!qk_test::active(qk_test::function::fn)) {                                              \
            GTEST_SKIP() << #fn " is not interposed in this build (intercepted by a sanitizer runtime)"; \
        }                                                                                           \
    } while (0)

// Skips the test when a scripted pthread_mutex_unlock result cannot be used:
// the thread sanitizer records an unlock before the real call is made, so a
// scripted result that leaves the mutex locked contradicts its model.
#define QK_REQUIRE_SCRIPTABLE_UNLOCK()                                                               \
    do {                                                                                            \
        QK_REQUIRE_INTERPOSED(pthread_mutex_unlock);                                                \
        if (qk_test::thread_sanitizer()) {                                                          \
            GTEST_SKIP() << "a scripted pthread_mutex_unlock result confuses ThreadSanitizer";      \
        }                                                                                           \
    } while (0)

#endif
