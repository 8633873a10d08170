// thread_scope: children that borrow the parent's locals, the first
// failure rethrown after all ended with the siblings interrupted at once,
// failures at the same moment, deadlines on three clocks, nesting, the
// parent interrupted in join(), a failed start, and the destructor's
// handling of a failure nobody collected.
#include "structured_test_support.hpp"
#include "test_time.hpp"

#include <qen_kelvo/thread_scope.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace qk_unit;
using namespace std::chrono_literals;
using qen_kelvo::scope_deadline_exceeded;
using qen_kelvo::thread;
using qen_kelvo::thread_interrupted;
using qen_kelvo::thread_resource_error;
using qen_kelvo::thread_scope;
using qk_test::function;

struct child_failure : std::runtime_error {
    explicit child_failure(int n) : std::runtime_error("child " + std::to_string(n)), which(n) {}
    int which;
};

class scope_callers : public testing::TestWithParam<caller> {};

// Children write to the parent's locals; join() returns once all ended.
TEST_P(scope_callers, children_borrow_the_parents_locals) {
    run_on(GetParam(), [] {
        std::vector<int> out(8, 0);
        {
            thread_scope scope;
            for (int i = 0; i < 8; ++i) scope.spawn([&out](int k) { out[k] = k * k; }, i);
            scope.join();
            EXPECT_EQ(scope.running(), 0u);
        }
        for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], i * i);
    });
}

// One child fails: its siblings, asleep for good, are interrupted at once,
// and join() rethrows the failure after every child ended.
TEST_P(scope_callers, a_failure_interrupts_the_siblings_and_is_rethrown) {
    run_on(GetParam(), [] {
        std::atomic<int> interrupted{0};
        thread_scope scope;
        for (int i = 0; i < 4; ++i) {
            scope.spawn([&] {
                sleep_until_interrupted(interrupted);
            });
        }
        scope.spawn([] { throw child_failure(7); });
        try {
            scope.join();
            ADD_FAILURE() << "join() did not rethrow";
        } catch (const child_failure& e) {
            EXPECT_EQ(e.which, 7);
        }
        EXPECT_EQ(interrupted, 4);
        EXPECT_TRUE(scope.cancelled());
        scope.join();  // collected: nothing left to report
    });
}

INSTANTIATE_TEST_SUITE_P(every_caller, scope_callers, testing::ValuesIn(every_caller), caller_name);

// Children failing at the same moment: join() reports exactly one of them,
// after all ended; the others are dropped, none is left for the destructor.
// The first failure is the one kept: a sibling that fails afterwards,
// on its way out of the cancellation the first one caused, does not
// replace it. The first failure must also interrupt the sibling at once:
// the sibling waits for that within wake_limit and fails the test
// otherwise.
TEST(thread_scope, the_first_failure_cancels_the_siblings_and_is_kept) {
    std::atomic<bool> sibling_interrupted{false};
    thread_scope scope;
    scope.spawn([&] {
        try {
            qen_kelvo::this_thread::sleep_for(wake_limit);
        } catch (const thread_interrupted&) {
            sibling_interrupted = true;
        }
        throw child_failure(2);  // a second failure, after the first
    });
    scope.spawn([] { throw child_failure(1); });
    try {
        scope.join();
        ADD_FAILURE() << "join() rethrew nothing";
    } catch (const child_failure& e) {
        EXPECT_EQ(e.which, 1) << "join() rethrew a later failure instead of the first";
    }
    EXPECT_TRUE(sibling_interrupted.load()) << "the first failure did not interrupt the sibling";
}

TEST(thread_scope, children_that_fail_at_the_same_moment) {
    for (int round = 0; round < 20; ++round) {
        constexpr int n = 6;
        std::atomic<int> arrived{0};
        std::atomic<int> ended{0};
        thread_scope scope;
        for (int i = 0; i < n; ++i) {
            scope.spawn([&, i] {
                ++arrived;
                while (arrived < n) std::this_thread::yield();
                ++ended;
                throw child_failure(i);
            });
        }
        try {
            scope.join();
            ADD_FAILURE() << "join() did not rethrow";
        } catch (const child_failure& e) {
            EXPECT_GE(e.which, 0);
            EXPECT_LT(e.which, n);
        }
        EXPECT_EQ(ended, n);
    }
}

TEST(thread_scope, join_from_a_child_is_refused) {
    thread_scope scope;
    std::string text;
    int number = 0;
    scope.spawn([&] {
        try {
            scope.join();
        } catch (const thread_resource_error& e) {
            text = e.what();
            number = e.code().value();
        }
    });
    scope.join();
    EXPECT_EQ(number, EDEADLK);
    EXPECT_EQ(text.rfind("qen_kelvo::thread_scope::join called from a child of the scope", 0), 0u) << text;
}

template <class MakeScope>
void expect_deadline_interrupts(MakeScope make) {
    if (testing::Test::HasFailure()) return;  // one clock's failure shows it: no ten-second wait for each
    std::atomic<bool> interrupted{false}, quick_ran{false};
    thread_scope scope = make();
    scope.spawn([&] {
        try {
            qen_kelvo::this_thread::sleep_for(wake_limit);  // ends by the deadline's interruption
        } catch (const thread_interrupted&) {
            interrupted = true;
            throw;
        }
        ADD_FAILURE() << "the scope's deadline did not interrupt its child within " << wake_limit.count() << " s";
    });
    scope.spawn([&] { quick_ran = true; });
    try {
        scope.join();
        ADD_FAILURE() << "join() did not report the deadline";
    } catch (const scope_deadline_exceeded& e) {
        EXPECT_STREQ(e.what(), "qen_kelvo::thread_scope::join: the scope's deadline passed before its children ended");
    }
    EXPECT_TRUE(interrupted);
    EXPECT_TRUE(quick_ran);
    EXPECT_TRUE(scope.deadline_exceeded());
    scope.spawn([] {  // a cancelled scope starts children interrupted
        qen_kelvo::this_thread::sleep_for(wake_limit);
        ADD_FAILURE() << "a child spawned into a cancelled scope was not interrupted within " << wake_limit.count()
                      << " s";
    });
    scope.join();
}

TEST(thread_scope, deadlines_on_three_clocks_and_a_duration) {
    expect_deadline_interrupts([] { return thread_scope(std::chrono::steady_clock::now() + 50ms); });
    expect_deadline_interrupts([] { return thread_scope(std::chrono::system_clock::now() + 50ms); });
    expect_deadline_interrupts([] { return thread_scope(qk_time::foreign_clock::now() + 50ms); });
    expect_deadline_interrupts([] { return thread_scope(50ms); });
}

// A child spawned into a cancelled scope finds the request in place when
// its body starts: its first interruption point throws, every time, on a
// scope spawned into from a library thread and from a std::thread.
TEST_P(scope_callers, a_child_spawned_into_a_cancelled_scope_never_passes_its_first_point) {
    run_on(GetParam(), [] {
        std::atomic<int> passed{0};
        thread_scope scope;
        scope.interrupt();
        for (int i = 0; i < 500; ++i) {
            scope.spawn([&passed] {
                qen_kelvo::this_thread::interruption_point();
                ++passed;
            });
        }
        scope.join();
        EXPECT_EQ(passed.load(), 0) << "children passed their first interruption point in a cancelled scope";
    });
}

TEST(thread_scope, a_deadline_not_reached_changes_nothing) {
    thread_scope scope(std::chrono::hours(1));
    int x = 0;
    scope.spawn([&] { x = 1; });
    scope.join();
    EXPECT_EQ(x, 1);
    EXPECT_FALSE(scope.deadline_exceeded());
    EXPECT_FALSE(scope.cancelled());
}

// A child's failure before the deadline wins over the deadline.
TEST(thread_scope, a_failure_before_the_deadline_wins) {
    thread_scope scope(std::chrono::steady_clock::now() + 100ms);
    event failed;
    scope.spawn([&] {
        failed.set();
        throw child_failure(1);
    });
    scope.spawn([&] {
        failed.wait();
        // Interrupted by the sibling's failure, then kept busy past the
        // deadline without an interruption point.
        try {
            sleep_until_interrupted();
        } catch (const thread_interrupted&) {
        }
        qen_kelvo::this_thread::no_interruption_point::sleep_for(150ms);
    });
    EXPECT_THROW(scope.join(), child_failure);
}

// An inner scope in a child: the outer failure interrupts the child in its
// inner join(), which interrupts the grandchildren; everything ends and the
// outer join() reports the failure.
TEST(thread_scope, nested_scopes_cancel_inwards) {
    std::atomic<int> grandchildren_interrupted{0};
    std::atomic<bool> child_interrupted{false};
    event inner_running;
    thread_scope outer;
    outer.spawn([&] {
        thread_scope inner;
        for (int i = 0; i < 3; ++i) {
            inner.spawn([&] {
                sleep_until_interrupted(grandchildren_interrupted);
            });
        }
        inner_running.set();
        try {
            inner.join();
        } catch (const thread_interrupted&) {
            child_interrupted = grandchildren_interrupted == 3;  // after they all ended
            throw;
        }
    });
    outer.spawn([&] {
        inner_running.wait();
        throw child_failure(2);
    });
    EXPECT_THROW(outer.join(), child_failure);
    EXPECT_TRUE(child_interrupted);
    EXPECT_EQ(grandchildren_interrupted, 3);
}

// The parent interrupted while it waits in join(): the children are
// interrupted, and the parent gets thread_interrupted once they ended.
TEST(thread_scope, a_parent_interrupted_in_join) {
    std::atomic<int> children_ended{0};
    std::atomic<int> seen_at_delivery{-1};
    event joining;
    thread parent([&] {
        thread_scope scope;
        for (int i = 0; i < 3; ++i) {
            scope.spawn([&] {
                try {
                    sleep_until_interrupted();
                } catch (const thread_interrupted&) {
                    qen_kelvo::this_thread::no_interruption_point::sleep_for(20ms);
                    ++children_ended;
                }
            });
        }
        joining.set();
        try {
            scope.join();
        } catch (const thread_interrupted&) {
            seen_at_delivery = children_ended.load();
        }
    });
    ASSERT_TRUE(joining.wait());
    ASSERT_TRUE(eventually([&] { return published(*parent.get_thread_info()); }));
    parent.interrupt();
    parent.join();
    EXPECT_EQ(seen_at_delivery, 3);
}

TEST(thread_scope, a_start_that_fails_leaves_the_scope_unchanged) {
    if (!qk_test::active(function::pthread_create)) GTEST_SKIP() << "pthread_create is not interposed";
    thread_scope scope;
    std::atomic<int> ran{0};
    scope.spawn([&] { ++ran; });
    qk_test::reset();
    qk_test::script(function::pthread_create, {EAGAIN}, qk_test::options().from_this_thread());
    try {
        scope.spawn([&] { ran += 100; });
        ADD_FAILURE() << "spawn did not throw";
    } catch (const thread_resource_error& e) {
        EXPECT_EQ(e.code().value(), EAGAIN);
        EXPECT_EQ(std::string(e.what()).rfind("qen_kelvo::thread_scope::spawn failed in pthread_create", 0), 0u)
            << e.what();
    }
    qk_test::script(function::pthread_create, {EAGAIN}, qk_test::options().from_this_thread());
    try {
        thread_scope timed(1h);
        ADD_FAILURE() << "a scope with a deadline was made without its watcher";
    } catch (const thread_resource_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("qen_kelvo::thread_scope::thread_scope failed in pthread_create", 0),
                  0u)
            << e.what();
    }
    qk_test::reset();
    scope.join();
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(scope.cancelled());
}

// The destructor interrupts the children still running and joins them.
TEST(thread_scope, destruction_interrupts_and_joins) {
    std::atomic<int> interrupted{0};
    {
        thread_scope scope;
        for (int i = 0; i < 3; ++i) {
            scope.spawn([&] {
                sleep_until_interrupted(interrupted);
            });
        }
    }
    EXPECT_EQ(interrupted, 3);
}

// A failure nobody collected ends the program with that failure in flight,
// after one line that says a scope did it, with the failure's type and text.
TEST(thread_scope_death, an_uncollected_failure_ends_the_program) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            {
                thread_scope scope;
                scope.spawn([] { throw child_failure(3); });
                while (scope.running() != 0) std::this_thread::yield();
            }
            std::_Exit(0);
        },
        "qen_kelvo::thread_scope 0x[0-9a-f]+: destroyed with a child's failure that no join\\(\\) collected, "
        "which ends the program: .*child_failure: child 3\n");
}

}  // namespace
