// task_group: waits that run the pool's tasks (fork-join on any pool size),
// failures, cancellation and its reach, nesting, and the group's rules for
// an interrupted wait, the destructor, a full queue and a shut-down pool.
#include "structured_test_support.hpp"

#include <qen_kelvo/task_group.hpp>
#include <qen_kelvo/thread.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using qen_kelvo::task_group;
using qen_kelvo::task_group_status;
using qen_kelvo::thread_pool;
using qk_unit::caller;
using qk_unit::event;
using qk_unit::eventually;
using qk_unit::sleep_until_interrupted;
using qk_unit::within_patience;

// fib(n), each level above the cutoff running its two halves in a group.
long fib(thread_pool& pool, int n) {
    if (n < 18) return n < 2 ? n : fib(pool, n - 1) + fib(pool, n - 2);
    long a = 0;
    long b = 0;
    task_group group(pool);
    group.run([&] { a = fib(pool, n - 1); });
    group.run([&] { b = fib(pool, n - 2); });
    EXPECT_EQ(group.wait(), task_group_status::complete);
    return a + b;
}

class group_callers : public testing::TestWithParam<caller> {};

// Runs, failures and reuse, from each kind of thread outside the pool.
TEST_P(group_callers, RunsEveryTaskRethrowsTheFirstFailureAndIsReused) {
    thread_pool pool(2);
    qk_unit::run_on(GetParam(), [&] {
        task_group group(pool);
        std::atomic<int> ran{0};
        for (int i = 0; i < 100; ++i) group.run([&] { ++ran; });
        EXPECT_EQ(group.wait(), task_group_status::complete);
        EXPECT_EQ(ran.load(), 100);

        group.run([] { throw std::runtime_error("first"); });
        try {
            group.wait();
            ADD_FAILURE() << "wait() did not rethrow the task's failure";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "first");
        }
        // Cleared by the wait: runs again, and the failure is not seen twice.
        group.run([&] { ++ran; });
        EXPECT_EQ(group.wait(), task_group_status::complete);
        EXPECT_EQ(ran.load(), 101);
        EXPECT_EQ(group.dropped(), 0u);
    });
}

INSTANTIATE_TEST_SUITE_P(every_caller, group_callers, testing::ValuesIn(qk_unit::every_caller), qk_unit::caller_name);

class fork_join : public testing::TestWithParam<std::size_t> {};

// Every level waits inside a task for the two it forked: with waits that
// only blocked, a pool of any size would deadlock.
TEST_P(fork_join, FibCompletesFromOutsideAndFromInsideThePool) {
    within_patience("FibCompletesFromOutsideAndFromInsideThePool", [&] {
        thread_pool pool(GetParam());
        EXPECT_EQ(fib(pool, 30), 832040);
        auto inside = pool.submit([&] { return fib(pool, 27); });
        ASSERT_EQ(inside.wait_for(qk_unit::patience), qen_kelvo::future_status::ready);
        EXPECT_EQ(inside.get(), 196418);
        std::thread standard([&] { EXPECT_EQ(fib(pool, 25), 75025); });
        standard.join();
    });
}

INSTANTIATE_TEST_SUITE_P(workers, fork_join, testing::Values(1, 2, 8));

// cancel() interrupts the running tasks, drops the queued ones and the ones
// run() before wait(); the counts add up exactly; nothing reaches later tasks.
TEST(TaskGroup, CancelInterruptsRunningDropsQueuedAndCountsAddUp) {
    within_patience("CancelInterruptsRunningDropsQueuedAndCountsAddUp", [&] {
        thread_pool pool(2);
        task_group group(pool);
        std::atomic<int> started{0};
        std::atomic<int> interrupted{0};
        std::atomic<int> ran{0};
        for (int i = 0; i < 2; ++i)
            group.run([&] {
                ++started;
                sleep_until_interrupted(interrupted);
            });
        for (int i = 0; i < 50; ++i) group.run([&] { ++ran; });
        ASSERT_TRUE(eventually([&] { return started.load() == 2; }));
        group.cancel();
        EXPECT_TRUE(group.is_canceling());
        group.run([&] { ++ran; });  // cancelled until wait(): dropped unqueued
        EXPECT_EQ(group.wait(), task_group_status::canceled);
        EXPECT_FALSE(group.is_canceling());
        EXPECT_EQ(interrupted.load(), 2);
        EXPECT_EQ(ran.load(), 0);
        EXPECT_EQ(group.dropped(), 51u);
        EXPECT_EQ(started.load() + ran.load() + static_cast<int>(group.dropped()), 53);

        // Neither the workers nor a task of the group afterwards inherit a request.
        group.run([&] {
            qen_kelvo::this_thread::sleep_for(1ms);
            ++ran;
        });
        EXPECT_EQ(group.wait(), task_group_status::complete);
        for (int i = 0; i < 2; ++i) {
            auto later = pool.submit([] {
                qen_kelvo::this_thread::sleep_for(1ms);
                return qen_kelvo::this_thread::interruption_requested();
            });
            EXPECT_FALSE(later.get());
        }
        EXPECT_EQ(ran.load(), 1);
    });
}

// The first failure cancels the siblings at once; later ones are dropped.
TEST(TaskGroup, AFailureCancelsItsSiblingsAndOnlyTheFirstIsRethrown) {
    within_patience("AFailureCancelsItsSiblingsAndOnlyTheFirstIsRethrown", [&] {
        thread_pool pool(3);
        task_group group(pool);
        std::atomic<int> interrupted{0};
        event sleeping;
        group.run([&] {
            sleeping.set();
            sleep_until_interrupted(interrupted);
        });
        group.run([&] {
            ASSERT_TRUE(sleeping.wait());
            throw std::logic_error("failed");
        });
        EXPECT_THROW(group.wait(), std::logic_error);
        EXPECT_EQ(interrupted.load(), 1);

        std::atomic<int> thrown{0};
        for (int i = 0; i < 8; ++i)
            group.run([&thrown, i] {
                ++thrown;
                throw std::runtime_error(std::to_string(i));
            });
        int rethrown = 0;
        try {
            group.wait();
        } catch (const std::runtime_error&) {
            ++rethrown;
        }
        EXPECT_EQ(rethrown, 1);
        EXPECT_EQ(thrown.load() + static_cast<int>(group.dropped()), 8);
        EXPECT_EQ(group.wait(), task_group_status::complete);  // nothing kept
    });
}

// A task waiting in a group's wait() runs another group's task there:
// cancelling the waiting task never interrupts that other task, and reaches
// the waiting task once the other has ended. Both groups' tasks are queued
// from outside, `other`'s first, so that the waiting task's worker takes
// `other`'s task before `inner`'s (the outside queue is in order).
TEST(TaskGroup, CancelOfAWaitingTaskSparesTheTaskItsWorkerRunsMeanwhile) {
    within_patience("CancelOfAWaitingTaskSparesTheTaskItsWorkerRunsMeanwhile", [&] {
        thread_pool pool(1);
        task_group outer(pool);
        task_group other(pool);
        task_group inner(pool);
        event outer_started, other_queued, other_running, release;
        std::atomic<bool> outer_interrupted{false};
        std::atomic<bool> inner_ran{false};
        std::atomic<int> other_saw_request{-1};
        outer.run([&] {
            outer_started.set();
            ASSERT_TRUE(other_queued.wait());
            try {
                // Runs `other`'s task first, then would run inner's; the
                // cancel, held back meanwhile, is pending after it.
                inner.wait();
                qen_kelvo::this_thread::interruption_point();
            } catch (const qen_kelvo::thread_interrupted&) {
                outer_interrupted = true;
                throw;
            }
        });
        ASSERT_TRUE(outer_started.wait());
        other.run([&] {
            other_running.set();
            ASSERT_TRUE(release.wait());
            int saw = qen_kelvo::this_thread::interruption_requested() ? 1 : 0;
            try {
                qen_kelvo::this_thread::sleep_for(1ms);
            } catch (const qen_kelvo::thread_interrupted&) {
                saw = 2;
            }
            other_saw_request = saw;
        });
        inner.run([&] { inner_ran = true; });
        other_queued.set();
        ASSERT_TRUE(other_running.wait());
        outer.cancel();
        release.set();
        EXPECT_EQ(other.wait(), task_group_status::complete);
        EXPECT_EQ(other_saw_request.load(), 0);
        EXPECT_EQ(outer.wait(), task_group_status::canceled);
        EXPECT_TRUE(outer_interrupted.load());
        EXPECT_FALSE(inner_ran.load());
    });
}

class nested_groups : public testing::TestWithParam<std::size_t> {};

// Three levels; cancelling the middle one ends it and everything below it,
// and the top level goes on.
TEST_P(nested_groups, CancelInTheMiddleEndsItAndBelowButNotAbove) {
    within_patience("CancelInTheMiddleEndsItAndBelowButNotAbove", [&] {
        const std::size_t workers = GetParam();
        thread_pool pool(workers);
        task_group top(pool);
        task_group middle(pool);
        std::atomic<int> sleeping{0};
        std::atomic<int> interrupted{0};
        std::atomic<int> middle_interrupted{0};
        std::atomic<int> top_went_on{0};
        task_group_status middle_status = task_group_status::complete;
        event middle_filled;
        top.run([&] {
            for (int i = 0; i < 2; ++i)
                middle.run([&] {
                    task_group bottom(pool);
                    for (int j = 0; j < 2; ++j)
                        bottom.run([&] {
                            ++sleeping;
                            sleep_until_interrupted(interrupted);
                        });
                    try {
                        bottom.wait();  // a cancel that came meanwhile is pending after it
                        qen_kelvo::this_thread::interruption_point();
                    } catch (const qen_kelvo::thread_interrupted&) {
                        ++middle_interrupted;
                        throw;
                    }
                });
            middle_filled.set();
            middle_status = middle.wait();
            ++top_went_on;
        });
        ASSERT_TRUE(middle_filled.wait());
        const int expected = workers >= 4 ? 4 : 1;
        ASSERT_TRUE(eventually([&] { return sleeping.load() >= expected; }));
        middle.cancel();
        EXPECT_EQ(top.wait(), task_group_status::complete);
        EXPECT_EQ(middle_status, task_group_status::canceled);
        EXPECT_EQ(top_went_on.load(), 1);
        EXPECT_EQ(interrupted.load(), sleeping.load());
        EXPECT_GE(middle_interrupted.load(), 1);
    });
}

INSTANTIATE_TEST_SUITE_P(workers, nested_groups, testing::Values(1, 4));

// An interrupted wait() cancels the group and returns only once its tasks
// have ended; the destructor of an unwaited group does the same.
TEST(TaskGroup, InterruptedWaitAndDestructorEndTheTasksFirst) {
    within_patience("InterruptedWaitAndDestructorEndTheTasksFirst", [&] {
        thread_pool pool(2);
        std::atomic<int> interrupted{0};
        std::atomic<int> ran{0};
        std::atomic<int> sleeping{0};
        bool wait_threw = false;
        qen_kelvo::thread waiter([&] {
            task_group group(pool);
            group.run([&] {
                ++sleeping;
                sleep_until_interrupted(interrupted);
            });
            for (int i = 0; i < 5; ++i) group.run([&] { ++ran; });
            try {
                group.wait();
            } catch (const qen_kelvo::thread_interrupted&) {
                wait_threw = true;
                EXPECT_EQ(interrupted.load(), 1);  // ended before the wait threw
            }
        });
        ASSERT_TRUE(eventually([&] { return sleeping.load() == 1; }));
        waiter.interrupt();
        waiter.join();
        EXPECT_TRUE(wait_threw);

        {
            task_group unwaited(pool);
            unwaited.run([&] {
                ++sleeping;
                sleep_until_interrupted(interrupted);
            });
            ASSERT_TRUE(eventually([&] { return sleeping.load() == 2; }));
        }
        EXPECT_EQ(interrupted.load(), 2);
    });
}

// From a worker, a full bounded queue makes run() run the task at once on
// the caller instead of waiting for room only the workers could make.
TEST(TaskGroup, RunFromAWorkerOnAFullQueueRunsTheTaskInPlace) {
    qen_kelvo::thread_pool_options options;
    options.queue_capacity = 1;
    thread_pool pool(1, options);
    auto outcome = pool.submit([&] {
        task_group group(pool);
        std::atomic<int> ran{0};
        group.run([&] { ++ran; });  // queued: the queue had room
        bool in_place = false;
        const std::thread::id self = std::this_thread::get_id();
        group.run([&] { in_place = std::this_thread::get_id() == self && ran.load() == 0; });
        EXPECT_TRUE(in_place);
        EXPECT_EQ(group.wait(), task_group_status::complete);
        return ran.load();
    });
    ASSERT_EQ(outcome.wait_for(qk_unit::patience), qen_kelvo::future_status::ready);
    EXPECT_EQ(outcome.get(), 1);
}

// shutdown_now() drops and interrupts a group's tasks, which cancels it; a
// shut-down pool refuses run() and counts nothing.
TEST(TaskGroup, ShutDownPoolCancelsTheGroupAndRefusesRun) {
    within_patience("ShutDownPoolCancelsTheGroupAndRefusesRun", [&] {
        thread_pool pool(1);
        task_group group(pool);
        std::atomic<int> sleeping{0};
        std::atomic<int> interrupted{0};
        std::atomic<int> ran{0};
        group.run([&] {
            ++sleeping;
            sleep_until_interrupted(interrupted);
        });
        for (int i = 0; i < 5; ++i) group.run([&] { ++ran; });
        ASSERT_TRUE(eventually([&] { return sleeping.load() == 1; }));
        EXPECT_EQ(pool.shutdown_now(), 5u);
        EXPECT_EQ(group.wait(), task_group_status::canceled);
        EXPECT_EQ(interrupted.load(), 1);
        EXPECT_EQ(group.dropped(), 5u);
        EXPECT_EQ(ran.load(), 0);

        EXPECT_THROW(group.run([&] { ++ran; }), qen_kelvo::thread_pool_closed);
        EXPECT_EQ(group.wait(), task_group_status::complete);
        EXPECT_EQ(group.dropped(), 5u);
    });
}

// A task waiting for its own group would wait for itself.
TEST(TaskGroup, WaitFromATaskOfTheGroupIsRefused) {
    thread_pool pool(2);
    task_group group(pool);
    std::string text;
    int code = 0;
    group.run([&] {
        try {
            group.wait();
        } catch (const qen_kelvo::thread_resource_error& e) {
            code = e.code().value();
            text = e.what();
        }
    });
    EXPECT_EQ(group.wait(), task_group_status::complete);
    EXPECT_EQ(code, EDEADLK);
    EXPECT_EQ(text, "qen_kelvo::task_group::wait called from a task of the group: Resource deadlock avoided");
}

}  // namespace
