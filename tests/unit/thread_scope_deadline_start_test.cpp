// A scope's deadline when the process's deadline thread cannot be started
// (on the first deadline of the process): the constructor reports it and no
// scope is made, never one without its deadline; a later scope starts the
// thread and keeps its deadline. A program of its own, since the thread is
// started once per process.
#include "posix_interposer.hpp"

#include <qen_kelvo/thread_scope.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>

using namespace std::chrono_literals;

TEST(ScopeDeadlineThread, AScopeWhoseDeadlineCannotBeArmedIsNotMade) {
    using qk_test::function;
    qk_test::reset();
    if (!qk_test::active(function::pthread_create)) GTEST_SKIP() << "pthread_create is not interposed";
    const std::string expected =
        std::string("qen_kelvo::thread_scope::thread_scope failed in pthread_create: ") + std::strerror(EAGAIN);
    const std::function<void()> makes[] = {
        [] { qen_kelvo::thread_scope timed(1h); },
        [] { qen_kelvo::thread_scope timed(std::chrono::system_clock::now() + 1h); },
        [] { qen_kelvo::first_success_scope<int> timed(1h); },
    };
    for (const auto& make : makes) {
        qk_test::script(function::pthread_create, {EAGAIN}, qk_test::options().from_this_thread());
        try {
            make();
            ADD_FAILURE() << "a scope was made without its deadline";
        } catch (const qen_kelvo::thread_resource_error& e) {
            EXPECT_EQ(e.code().value(), EAGAIN);
            EXPECT_EQ(std::string(e.what()), expected);
        }
        EXPECT_EQ(qk_test::unused(function::pthread_create), 0u);
        qk_test::reset();
    }

    qen_kelvo::thread_scope timed(20ms);
    timed.spawn([] { qen_kelvo::this_thread::sleep_for(std::chrono::seconds(30)); });
    EXPECT_THROW(timed.join(), qen_kelvo::scope_deadline_exceeded);
}
