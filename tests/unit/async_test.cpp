// async: both launch policies, what the task's thread is, the outcome
// (values, references, exceptions, interruption), the wait of the last
// future, and a thread that cannot be started.
#include <qen_kelvo/async.hpp>
#include <qen_kelvo/thread_exit.hpp>

#include "posix_interposer.hpp"
#include "wait_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace qk_unit;
using qen_kelvo::future_status;
using qen_kelvo::launch;

TEST(async, launch_async_runs_on_a_library_thread_and_gives_every_kind_of_outcome) {
    const pthread_t caller = pthread_self();
    auto where = qen_kelvo::async(launch::async, [caller] {
        return !pthread_equal(caller, pthread_self()) && qen_kelvo::this_thread::interruption_enabled();
    });
    EXPECT_TRUE(where.get()) << "not on a new library thread";

    int target = 0;
    auto ref = qen_kelvo::async(launch::async, [&target]() -> int& { return target; });
    EXPECT_EQ(&ref.get(), &target);

    auto moved = qen_kelvo::async(launch::async, [](std::unique_ptr<int> p) { return *p + 1; },
                                  std::make_unique<int>(41));
    EXPECT_EQ(moved.get(), 42);

    auto failing = qen_kelvo::async(launch::async, [] { throw std::runtime_error("task failed"); });
    EXPECT_THROW(failing.get(), std::runtime_error);

    // An interruption inside the task is its outcome.
    auto interrupted = qen_kelvo::async(launch::async, [] { throw qen_kelvo::thread_interrupted(); });
    EXPECT_THROW(interrupted.get(), qen_kelvo::thread_interrupted);
}

// The state is ready only after the task's thread has run its exit work.
TEST(async, ready_after_the_tasks_exit_callbacks_and_storage_cleanups) {
    std::atomic<bool> exit_ran{false};
    auto f = qen_kelvo::async(launch::async, [&] {
        qen_kelvo::this_thread::at_thread_exit([&] { exit_ran = true; });
        return 7;
    });
    EXPECT_EQ(f.get(), 7);
    EXPECT_TRUE(exit_ran.load());
}

TEST(async, deferred_runs_in_the_first_wait_on_the_waiting_thread_once) {
    std::atomic<int> runs{0};
    pthread_t ran_on{};
    auto f = qen_kelvo::async(launch::deferred, [&] {
        ran_on = pthread_self();
        return ++runs;
    });
    EXPECT_EQ(f.wait_for(std::chrono::seconds(1)), future_status::deferred);
    EXPECT_EQ(f.wait_until(std::chrono::system_clock::now() + 1h), future_status::deferred);
    EXPECT_EQ(runs.load(), 0) << "a timed wait ran the deferred task";
    auto shared = f.share();
    auto copy = shared;
    std::thread other([&] { EXPECT_EQ(copy.get(), 1); });
    EXPECT_EQ(shared.get(), 1);
    other.join();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(shared.wait_for(0s), future_status::ready);

    // Never waited for: never run.
    { auto unused = qen_kelvo::async(launch::deferred, [&] { return ++runs; }); }
    EXPECT_EQ(runs.load(), 1);
}

// The last future of a launch::async task blocks in its destructor until
// the task ended, without interruption; a deferred one does not block.
TEST(async, the_last_future_waits_for_the_task) {
    auto gate = std::make_shared<event>();
    std::atomic<bool> task_done{false};
    std::atomic<bool> released{false};
    std::atomic<bool> done_when_released{false};
    gated_thread owner([&] {
        {
            auto f = qen_kelvo::async(launch::async, [&] {
                gate->wait();
                task_done = true;
            });
            auto second = f.share();  // the last one of two goes last
        }
        done_when_released = task_done.load();
        released = true;
    });
    owner.release();
    pause_for(50ms);
    EXPECT_FALSE(released.load()) << "a future's destructor did not wait for its task";
    owner.handle().interrupt();  // the wait in the destructor is not interruptible
    pause_for(20ms);
    EXPECT_FALSE(released.load());
    gate->set();
    ASSERT_TRUE(owner.finish());
    EXPECT_TRUE(done_when_released.load());
}

TEST(async, no_policy_is_refused) {
    try {
        (void)qen_kelvo::async(static_cast<launch>(0), [] {});
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "qen_kelvo::async with no launch policy");
    }
}

// A thread that cannot be started: launch::async reports it; the default
// policy runs the task deferred instead.
TEST(async, a_failed_thread_start_is_reported_or_deferred) {
    using qk_test::function;
    qk_test::reset();
    if (!qk_test::active(function::pthread_create)) GTEST_SKIP() << "pthread_create is not interposed";
    std::atomic<int> runs{0};
    qk_test::script(function::pthread_create, {EAGAIN}, qk_test::options().from_this_thread());
    try {
        (void)qen_kelvo::async(launch::async, [&] { ++runs; });
        ADD_FAILURE() << "no exception";
    } catch (const qen_kelvo::thread_resource_error& e) {
        EXPECT_EQ(e.code().value(), EAGAIN);
        EXPECT_EQ(std::string(e.what()),
                  what_text("qen_kelvo::thread::thread(thread_attributes const&) failed in "
                            "pthread_attr_getdetachstate or pthread_create",
                            EAGAIN));
    }
    EXPECT_EQ(runs.load(), 0);

    qk_test::script(function::pthread_create, {EAGAIN}, qk_test::options().from_this_thread());
    auto f = qen_kelvo::async([&] { return ++runs; });
    EXPECT_EQ(qk_test::unused(function::pthread_create), 0u);
    EXPECT_EQ(f.wait_for(0s), future_status::deferred);
    EXPECT_EQ(f.get(), 1);
    qk_test::reset();

    auto started = qen_kelvo::async([] { return qen_kelvo::this_thread::interruption_enabled(); });
    EXPECT_TRUE(started.get()) << "the default policy did not start a thread";
}

}  // namespace
