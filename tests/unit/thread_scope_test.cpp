// thread_scope: children that borrow the parent's locals, the first
// failure rethrown after all ended with the siblings interrupted at once,
// failures at the same moment, deadlines on three clocks kept without a
// thread per scope, nesting, the parent interrupted in join(), a failed
// start, the destructor's handling of a failure nobody collected; each
// child's handle; and first_success_scope. (The deadline thread's failed
// start: thread_scope_deadline_start_test.)
#include "structured_test_support.hpp"
#include "test_time.hpp"

#include <qen_kelvo/future.hpp>
#include <qen_kelvo/thread_scope.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace qk_unit;
using namespace std::chrono_literals;
using qen_kelvo::child_cancelled;
using qen_kelvo::first_success_scope;
using qen_kelvo::no_child_succeeded;
using qen_kelvo::scope_child;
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

// The process's threads, counted in /proc/self/task.
std::size_t threads_of_the_process() {
    std::size_t n = 0;
    DIR* const dir = opendir("/proc/self/task");
    if (dir == nullptr) return 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++n;
    }
    closedir(dir);
    return n;
}

// Scopes with deadlines share the process's one deadline thread: making
// many, on two clocks, adds no thread; and each deadline still cancels its
// own scope's child within seconds.
TEST(thread_scope, deadlines_need_no_thread_per_scope) {
    { thread_scope first(1h); }  // starts the deadline thread, if no deadline did yet
    const std::size_t before = threads_of_the_process();
    ASSERT_GT(before, 0u) << "/proc/self/task cannot be read";
    {
        std::vector<std::unique_ptr<thread_scope>> scopes;
        for (int i = 0; i < 16; ++i) {
            scopes.push_back(std::make_unique<thread_scope>(std::chrono::steady_clock::now() + 1h));
            scopes.push_back(std::make_unique<thread_scope>(qk_time::foreign_clock::now() + 1h));
        }
        EXPECT_LE(threads_of_the_process(), before) << "a scope with a deadline started a thread of its own";
    }
    constexpr int n = 8;
    std::atomic<int> interrupted{0};
    std::vector<std::unique_ptr<thread_scope>> timed;
    for (int i = 0; i < n; ++i) {
        timed.push_back(i % 2 == 0 ? std::make_unique<thread_scope>(std::chrono::steady_clock::now() + 20ms)
                                   : std::make_unique<thread_scope>(qk_time::foreign_clock::now() + 20ms));
        timed.back()->spawn([&] {
            try {
                qen_kelvo::this_thread::sleep_for(wake_limit);
            } catch (const thread_interrupted&) {
                ++interrupted;
                throw;
            }
        });
    }
    EXPECT_LE(threads_of_the_process(), before + n);
    for (auto& scope : timed) EXPECT_THROW(scope->join(), scope_deadline_exceeded);
    EXPECT_EQ(interrupted, n) << "a deadline did not interrupt its scope's child within " << wake_limit.count()
                              << " s";
}

// Each handle gives its own child's outcome: a value (moved out once), void,
// a reference, a failure (still the scope's too), a cancellation; a handle
// without a state refuses.
TEST_P(scope_callers, each_handle_gives_its_childs_outcome) {
    run_on(GetParam(), [] {
        int target = 0;
        event release;
        thread_scope scope;
        scope_child<int> value = scope.spawn(
            [&release](int k) {
                release.wait();
                return k * 6;
            },
            7);
        scope_child<void> nothing = scope.spawn([&target] { target = 1; });
        scope_child<int&> reference = scope.spawn([&target]() -> int& { return target; });
        scope_child<std::unique_ptr<int>> owner = scope.spawn([] { return std::make_unique<int>(5); });
        EXPECT_FALSE(value.ended()) << "a handle saw its child ended before the child returned";
        release.set();
        EXPECT_EQ(value.get(), 42);
        EXPECT_FALSE(value.valid());
        nothing.get();
        EXPECT_EQ(target, 1);
        EXPECT_EQ(&reference.get(), &target);
        EXPECT_EQ(*owner.get(), 5);

        scope_child<int> failing = scope.spawn([]() -> int { throw child_failure(4); });
        try {
            (void)failing.get();
            ADD_FAILURE() << "get() did not rethrow the child's failure";
        } catch (const child_failure& e) {
            EXPECT_EQ(e.which, 4);
        }
        EXPECT_THROW(scope.join(), child_failure) << "a failure that get() rethrew was no longer the scope's";

        auto cancelled = scope.spawn([] { sleep_until_interrupted(); });  // into the cancelled scope
        try {
            cancelled.get();
            ADD_FAILURE() << "get() of a cancelled child did not throw";
        } catch (const child_cancelled& e) {
            EXPECT_STREQ(e.what(), "qen_kelvo::scope_child::get: the child was cancelled");
        }
        scope.join();
        EXPECT_THROW(value.get(), qen_kelvo::future_error);
    });
}

// get() blocks as an interruption point: the waiter is interrupted, the
// handle stays valid, and the child's outcome is still there afterwards.
TEST(thread_scope, a_wait_in_get_is_an_interruption_point) {
    thread_scope scope;
    scope_child<void> sleeper = scope.spawn([] { sleep_until_interrupted(); });
    std::atomic<bool> interrupted{false}, still_valid{false};
    thread waiter([&] {
        try {
            sleeper.get();
        } catch (const thread_interrupted&) {
            interrupted = true;
            still_valid = sleeper.valid();
        }
    });
    ASSERT_TRUE(eventually([&] { return published(*waiter.get_thread_info()); }));
    waiter.interrupt();
    waiter.join();
    EXPECT_TRUE(interrupted);
    EXPECT_TRUE(still_valid);
    scope.interrupt();
    EXPECT_THROW(sleeper.get(), child_cancelled);
    scope.join();
}

// A handle outlives its scope: the outcome stays with it.
TEST(thread_scope, a_handle_outlives_its_scope) {
    scope_child<std::string> kept;
    {
        thread_scope scope;
        kept = scope.spawn([] { return std::string("kept"); });
        scope.join();
    }
    EXPECT_TRUE(kept.ended());
    EXPECT_EQ(kept.get(), "kept");
}

// A failure that its child's handle rethrew is collected: the scope, never
// joined, is destroyed without ending the program.
TEST(thread_scope_death, a_failure_rethrown_by_its_handle_is_collected) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            {
                thread_scope scope;
                auto failing = scope.spawn([] { throw child_failure(5); });
                try {
                    failing.get();
                } catch (const child_failure&) {
                }
            }
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// The first child to return wins: its siblings, blocked in a sleep, a
// condition wait and a future wait, are interrupted at once (each gives up
// after wake_limit and fails the test) and are not failures.
TEST_P(scope_callers, the_first_success_cancels_the_rest) {
    run_on(GetParam(), [] {
        std::atomic<int> interrupted{0}, waiting{0};
        qen_kelvo::mutex m;
        qen_kelvo::condition_variable never_notified;
        qen_kelvo::promise<int> never_set;
        qen_kelvo::shared_future<int> never_ready = never_set.get_future().share();
        auto sibling = [&](std::function<void()> wait) {
            return [&interrupted, &waiting, wait]() -> std::string {
                ++waiting;
                try {
                    wait();
                } catch (const thread_interrupted&) {
                    ++interrupted;
                    throw;
                }
                ADD_FAILURE() << "the winner did not interrupt a sibling within " << wake_limit.count() << " s";
                return "late";
            };
        };
        first_success_scope<std::string> scope;
        scope.spawn(sibling([] { qen_kelvo::this_thread::sleep_for(wake_limit); }));
        scope.spawn(sibling([&] {
            qen_kelvo::unique_lock<qen_kelvo::mutex> lock(m);
            (void)never_notified.wait_for(lock, wake_limit);
        }));
        scope.spawn(sibling([&] { (void)never_ready.wait_for(wake_limit); }));
        scope.spawn([&] {
            (void)eventually([&] { return waiting == 3; });
            return "winner";  // a const char*, convertible to the scope's std::string
        });
        EXPECT_EQ(scope.join(), "winner");
        EXPECT_EQ(interrupted, 3);
        EXPECT_TRUE(scope.cancelled());
        EXPECT_FALSE(scope.deadline_exceeded());
    });
}

// What first_success_scope::join() gives when a child succeeds after
// failures, when every child fails, when none ran or all were cancelled,
// and when the deadline cut them off.
struct first_success_case {
    const char* name;
    std::function<void(first_success_scope<int>&, std::atomic<int>& ended)> children;
    int value;               // join()'s result, or:
    const char* error_what;  // the exception's what() that join() throws
};

std::vector<first_success_case> first_success_cases() {
    return {
        {"a_failure_cancels_nothing_and_a_later_success_wins",
         [](first_success_scope<int>& scope, std::atomic<int>& ended) {
             scope.spawn([&ended]() -> int {
                 ++ended;
                 throw child_failure(1);
             });
             scope.spawn([&ended] {
                 (void)eventually([&] { return ended == 1; });
                 qen_kelvo::this_thread::no_interruption_point::sleep_for(1ms);
                 qen_kelvo::this_thread::interruption_point();  // throws if the failure cancelled it
                 return 7;
             });
         },
         7, nullptr},
        {"every_child_fails_and_join_rethrows_the_first",
         [](first_success_scope<int>& scope, std::atomic<int>& ended) {
             scope.spawn([&ended]() -> int {
                 ++ended;
                 throw child_failure(1);
             });
             scope.spawn([&scope]() -> int {
                 (void)eventually([&] { return scope.running() == 1; });  // the first failure is kept
                 throw child_failure(2);
             });
         },
         0, "child 1"},
        {"no_child", [](first_success_scope<int>&, std::atomic<int>&) {}, 0,
         "qen_kelvo::first_success_scope::join: no child returned normally"},
        {"every_child_cancelled",
         [](first_success_scope<int>& scope, std::atomic<int>&) {
             scope.spawn([]() -> int {
                 sleep_until_interrupted();
                 return 0;
             });
             scope.interrupt();
         },
         0, "qen_kelvo::first_success_scope::join: no child returned normally"},
    };
}

class first_success_outcomes : public testing::TestWithParam<first_success_case> {};

TEST_P(first_success_outcomes, join_gives) {
    const first_success_case& c = GetParam();
    std::atomic<int> ended{0};
    first_success_scope<int> scope;
    c.children(scope, ended);
    try {
        const int value = scope.join();
        EXPECT_EQ(c.error_what, nullptr) << "join() returned " << value;
        EXPECT_EQ(value, c.value);
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), c.error_what);
    }
}

INSTANTIATE_TEST_SUITE_P(cases, first_success_outcomes, testing::ValuesIn(first_success_cases()),
                         [](const testing::TestParamInfo<first_success_case>& info) { return info.param.name; });

// The deadline of a first-success scope, on the steady and a foreign clock:
// it cuts off children that had not succeeded, even after one failed.
TEST(first_success_scope, the_deadline_cuts_the_children_off) {
    auto check = [](first_success_scope<int>& scope) {
        std::atomic<int> interrupted{0};
        scope.spawn([]() -> int { throw child_failure(1); });
        scope.spawn([&]() -> int {
            sleep_until_interrupted(interrupted);
            return 0;
        });
        EXPECT_THROW((void)scope.join(), scope_deadline_exceeded);
        EXPECT_EQ(interrupted, 1);
        EXPECT_TRUE(scope.deadline_exceeded());
    };
    first_success_scope<int> steady(50ms);
    check(steady);
    first_success_scope<int> foreign(qk_time::foreign_clock::now() + 50ms);
    check(foreign);
}

// A first-success scope of void or of a reference; one whose children
// failed before the winner is destroyed quietly without a join().
TEST(first_success_scope, void_and_reference_results) {
    int target = 0;
    first_success_scope<int&> by_reference;
    by_reference.spawn([&target]() -> int& { return target; });
    EXPECT_EQ(&by_reference.join(), &target);

    std::atomic<bool> ran{false};
    first_success_scope<void> nothing;
    nothing.spawn([&ran] { ran = true; });
    nothing.join();
    EXPECT_TRUE(ran);
}

TEST(thread_scope_death, a_first_success_scope_with_a_winner_drops_its_failures) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            {
                first_success_scope<int> scope;
                scope.spawn([]() -> int { throw child_failure(6); });
                scope.spawn([&scope] {
                    while (scope.running() != 1) std::this_thread::yield();
                    return 1;
                });
                while (scope.running() != 0) std::this_thread::yield();
            }
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST(thread_scope_death, a_first_success_scope_whose_children_all_failed_ends_the_program) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            {
                first_success_scope<int> scope;
                scope.spawn([]() -> int { throw child_failure(8); });
                while (scope.running() != 0) std::this_thread::yield();
            }
            std::_Exit(0);
        },
        "destroyed with a child's failure that no join\\(\\) collected, which ends the program: .*child_failure: "
        "child 8\n");
}


}  // namespace
