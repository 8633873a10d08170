// The process's deadline thread cannot be started on the first within():
// the call reports it and takes nothing; a later within() starts it. A
// program of its own, since the thread is started once per process.
#include "posix_interposer.hpp"

#include <qen_kelvo/future_compose.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

using namespace std::chrono_literals;

TEST(DeadlineThread, AFailedStartIsReportedAndConsumesNothing) {
    using qk_test::function;
    qk_test::reset();
    if (!qk_test::active(function::pthread_create)) GTEST_SKIP() << "pthread_create is not interposed";
    qen_kelvo::promise<int> p;
    qen_kelvo::future<int> f = p.get_future();
    qk_test::script(function::pthread_create, {EAGAIN}, qk_test::options().from_this_thread());
    try {
        (void)qen_kelvo::within(f, 10ms);
        ADD_FAILURE() << "no exception";
    } catch (const qen_kelvo::thread_resource_error& e) {
        EXPECT_EQ(e.code().value(), EAGAIN);
        EXPECT_EQ(std::string(e.what()), std::string("qen_kelvo::within failed in pthread_create: ") + std::strerror(EAGAIN));
    }
    EXPECT_EQ(qk_test::unused(function::pthread_create), 0u);
    qk_test::reset();
    ASSERT_TRUE(f.valid());

    auto timed = qen_kelvo::within(f, 10ms);
    EXPECT_FALSE(f.valid());
    EXPECT_THROW(timed.get(), qen_kelvo::future_timeout);
    p.set_value(1);
}
