// structured_test_support.hpp -- helpers of the thread group, scope and
// pool tests: a scenario run on each kind of calling thread (a library
// thread, a std::thread, a raw POSIX thread, the main thread), and a gate on
// standard primitives that a test opens when it is ready.
#ifndef QK_UNIT_STRUCTURED_TEST_SUPPORT_HPP
#define QK_UNIT_STRUCTURED_TEST_SUPPORT_HPP

#include "wait_test_support.hpp"

#include <qen_kelvo/thread.hpp>

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace qk_unit {

// Runs `scenario` on a thread of its own and ends the program, naming it,
// when it has not returned within the tests' patience: a wait that never
// ends fails in seconds, not at the suite's timeout.
template <class F>
void within_patience(const char* what, F scenario) {
    auto done = std::async(std::launch::async, scenario);
    if (done.wait_for(patience) != std::future_status::ready) {
        std::fprintf(stderr, "FATAL: %s did not end within %lld s\n", what,
                     static_cast<long long>(patience.count()));
        std::fflush(stderr);
        std::abort();
    }
    done.get();
}


// The kinds of thread a scenario runs on.
enum class caller { library, standard, posix, main };

inline std::string caller_name(const testing::TestParamInfo<caller>& info) {
    switch (info.param) {
    case caller::library: return "library_thread";
    case caller::standard: return "std_thread";
    case caller::posix: return "posix_thread";
    case caller::main: return "main_thread";
    }
    return "unknown";
}

// Runs `scenario` on a thread of kind `kind` and waits for it; a failure of
// a GoogleTest assertion there is reported as usual, an exception leaving it
// fails the test.
inline void run_on(caller kind, const std::function<void()>& scenario) {
    std::exception_ptr failure;
    auto body = [&] {
        try {
            scenario();
        } catch (...) {
            failure = std::current_exception();
        }
    };
    switch (kind) {
    case caller::library: {
        qen_kelvo::thread t(body);
        t.join();
        break;
    }
    case caller::standard: {
        std::thread t(body);
        t.join();
        break;
    }
    case caller::posix: {
        pthread_t t;
        auto* f = new std::function<void()>(body);
        ASSERT_EQ(pthread_create(
                      &t, nullptr,
                      [](void* p) -> void* {
                          auto* g = static_cast<std::function<void()>*>(p);
                          (*g)();
                          delete g;
                          return nullptr;
                      },
                      f),
                  0);
        ASSERT_EQ(pthread_join(t, nullptr), 0);
        break;
    }
    case caller::main:
        body();
        break;
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the scenario threw: " << e.what();
        } catch (const qen_kelvo::thread_interrupted&) {
            ADD_FAILURE() << "the scenario threw thread_interrupted";
        } catch (...) {
            ADD_FAILURE() << "the scenario threw";
        }
    }
}

inline constexpr caller every_caller[] = {caller::library, caller::standard, caller::posix, caller::main};

// Sleeps for good: ends only by interruption.
inline void sleep_until_interrupted() {
    for (;;) qen_kelvo::this_thread::sleep_for(std::chrono::hours(1));
}

// The same, counting the interruption in `count` before it leaves.
inline void sleep_until_interrupted(std::atomic<int>& count) {
    try {
        sleep_until_interrupted();
    } catch (const qen_kelvo::thread_interrupted&) {
        ++count;
        throw;
    }
}

}  // namespace qk_unit

#endif
