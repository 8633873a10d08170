// Once regions and call_once under real contention. Every wait of the test
// is bounded: a region that never opens ends the program loudly.
//
// Where the interposer sees pthread_cond_wait, the tests know when a thread
// is blocked in enter_once_region: each wait on the shared once condition is
// counted before the native wait gives up the shared once mutex, and a
// commit or rollback needs that mutex, so once the count is reached the
// waiter is in the wait. Without the interposer the tests give the threads
// time instead; that can only make a test miss a fault, never fail a
// correct build.
#include <qen_kelvo/once.hpp>
#include <qen_kelvo/thread.hpp>

#include "locking_test_support.hpp"
#include "posix_interposer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace qk = qen_kelvo;
namespace td = qen_kelvo::thread_detail;
using namespace std::chrono_literals;
using qk_test::function;
using qk_unit::ready_or_die;

class OnceTest : public ::testing::Test {
protected:
    void SetUp() override { qk_test::reset(); }
    void TearDown() override { qk_test::reset(); }
};

// Waits until pthread_cond_wait has been called `n` times since the last
// reset (only enter_once_region waits on a condition in these tests).
void wait_for_blocked_waits(std::size_t n) {
    if (!qk_test::active(function::pthread_cond_wait)) {
        std::this_thread::sleep_for(100ms);
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + qk_unit::patience;
    while (qk_test::calls(function::pthread_cond_wait) < n) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "FATAL: %zu waits on the once condition expected, %zu seen\n", n,
                         qk_test::calls(function::pthread_cond_wait));
            std::abort();
        }
        std::this_thread::sleep_for(1ms);
    }
}

// True when `f` stays unready for a while: used only to check that a thread
// is still blocked, so a slow machine can only hide a fault.
template <class Future>
bool still_blocked(Future& f) {
    return f.wait_for(50ms) == std::future_status::timeout;
}

// A thread that enters a region and reports the result; if it claims the
// region it holds the claim until told to commit.
class region_caller {
public:
    explicit region_caller(qk::once_flag& flag)
        : result_future_(result_.get_future().share()), thread_([this, &flag] {
              const bool claimed = td::enter_once_region(flag);
              result_.set_value(claimed);
              if (claimed) {
                  commit_.get_future().wait();
                  td::commit_once_region(flag);
              }
          }) {}

    // A caller still blocked here means the test failed and left its region
    // running: the program ends rather than hang in the join.
    ~region_caller() {
        ready_or_die(result_future_, "a region caller's return before its end");
        if (!committed_) commit_.set_value();
        thread_.join();
    }

    region_caller(const region_caller&) = delete;
    region_caller& operator=(const region_caller&) = delete;

    std::shared_future<bool>& result() { return result_future_; }

    // For the caller that claimed: lets it commit.
    void commit() {
        committed_ = true;
        commit_.set_value();
    }

private:
    std::promise<bool> result_;
    std::shared_future<bool> result_future_;
    std::promise<void> commit_;
    bool committed_ = false;
    std::thread thread_;
};

// ---- The three functions -----------------------------------------------------------------

TEST_F(OnceTest, FreshFlagIsClaimedThenDoneForEveryone) {
    qk::once_flag flag;
    EXPECT_FALSE(flag.done());
    ASSERT_TRUE(td::enter_once_region(flag));
    EXPECT_FALSE(flag.done());
    td::commit_once_region(flag);
    EXPECT_TRUE(flag.done());
    EXPECT_FALSE(td::enter_once_region(flag));
    auto other = std::async(std::launch::async, [&] { return td::enter_once_region(flag); });
    ready_or_die(other, "enter_once_region on a done flag");
    EXPECT_FALSE(other.get());
}

TEST_F(OnceTest, DoneFlagTakesNoLock) {
    QK_REQUIRE_INTERPOSED(pthread_mutex_lock);
    qk::once_flag flag;
    ASSERT_TRUE(td::enter_once_region(flag));
    td::commit_once_region(flag);
    qk_test::reset();
    EXPECT_FALSE(td::enter_once_region(flag));
    EXPECT_EQ(qk_test::calls(function::pthread_mutex_lock), 0u);
    EXPECT_EQ(qk_test::calls(function::pthread_cond_wait), 0u);
}

TEST_F(OnceTest, RollbackReopensTheRegion) {
    qk::once_flag flag;
    ASSERT_TRUE(td::enter_once_region(flag));
    td::rollback_once_region(flag);
    EXPECT_FALSE(flag.done());
    ASSERT_TRUE(td::enter_once_region(flag)) << "a rolled-back region can be claimed again";
    td::commit_once_region(flag);
    EXPECT_FALSE(td::enter_once_region(flag));
}

TEST_F(OnceTest, ManyThreadsOneFlagExactlyOneClaims) {
    constexpr int threads = 16;
    for (int round = 0; round < 20; ++round) {
        qk::once_flag flag;
        int initialised = 0;  // written by the claimer only, read by the others after enter
        std::atomic<int> claims{0};
        std::atomic<int> saw_initialised{0};
        std::promise<void> start;
        std::shared_future<void> go = start.get_future().share();
        std::vector<std::future<void>> done;
        for (int t = 0; t < threads; ++t) {
            done.push_back(std::async(std::launch::async, [&] {
                go.wait();
                if (td::enter_once_region(flag)) {
                    claims.fetch_add(1);
                    std::this_thread::yield();
                    initialised = 42;
                    td::commit_once_region(flag);
                } else if (initialised == 42) {
                    saw_initialised.fetch_add(1);
                }
            }));
        }
        start.set_value();
        for (auto& d : done) ready_or_die(d, "a thread entering the once region");
        ASSERT_EQ(claims.load(), 1) << "round " << round;
        ASSERT_EQ(saw_initialised.load(), threads - 1)
            << "false is returned only after the commit, with the initialiser's writes visible";
    }
}

TEST_F(OnceTest, SecondCallerBlocksUntilTheCommit) {
    qk::once_flag flag;
    ASSERT_TRUE(td::enter_once_region(flag));
    region_caller other(flag);
    wait_for_blocked_waits(1);
    EXPECT_TRUE(still_blocked(other.result())) << "the region is running: the caller must wait";
    td::commit_once_region(flag);
    ready_or_die(other.result(), "the waiter's return after the commit");
    EXPECT_FALSE(other.result().get());
}

TEST_F(OnceTest, RollbackWhileTwoWaitLetsExactlyOneClaim) {
    qk::once_flag flag;
    ASSERT_TRUE(td::enter_once_region(flag));
    region_caller first(flag);
    region_caller second(flag);
    wait_for_blocked_waits(2);
    td::rollback_once_region(flag);

    // Exactly one of them claims; the other waits again.
    const auto deadline = std::chrono::steady_clock::now() + qk_unit::patience;
    region_caller* winner = nullptr;
    region_caller* loser = nullptr;
    while (winner == nullptr) {
        if (first.result().wait_for(1ms) == std::future_status::ready) {
            winner = &first;
            loser = &second;
        } else if (second.result().wait_for(1ms) == std::future_status::ready) {
            winner = &second;
            loser = &first;
        } else if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "FATAL: no waiter claimed the region after the rollback\n");
            std::abort();
        }
    }
    ASSERT_TRUE(winner->result().get()) << "the first to return after a rollback holds the new claim";
    wait_for_blocked_waits(3);  // the loser's second wait
    EXPECT_TRUE(still_blocked(loser->result())) << "the other caller waits for the new claim";
    winner->commit();
    ready_or_die(loser->result(), "the other waiter's return after the commit");
    EXPECT_FALSE(loser->result().get());
}

TEST_F(OnceTest, WaiterOfOneFlagWokenByAnotherFlagsCommitWaitsAgain) {
    qk::once_flag a;
    qk::once_flag b;
    ASSERT_TRUE(td::enter_once_region(a));
    ASSERT_TRUE(td::enter_once_region(b));
    region_caller waiter(a);
    wait_for_blocked_waits(1);
    td::commit_once_region(b);  // wakes every waiter of every flag
    wait_for_blocked_waits(2);  // the waiter of a looked again and waits on
    EXPECT_TRUE(still_blocked(waiter.result())) << "a is still running";
    EXPECT_FALSE(td::enter_once_region(b));
    td::commit_once_region(a);
    ready_or_die(waiter.result(), "the waiter's return after a's commit");
    EXPECT_FALSE(waiter.result().get());
}

TEST_F(OnceTest, CommitAndRollbackWithoutWaitersReturn) {
    qk::once_flag flag;
    ASSERT_TRUE(td::enter_once_region(flag));
    td::rollback_once_region(flag);
    ASSERT_TRUE(td::enter_once_region(flag));
    td::commit_once_region(flag);
    EXPECT_TRUE(flag.done());
}

// Flags in zero-filled static storage on which no constructor has run, as
// the library keeps its own; one per run of the test (--gtest_repeat).
constexpr int zero_filled_flags = 256;
alignas(qk::once_flag) unsigned char zero_filled_storage[zero_filled_flags][sizeof(qk::once_flag)];
int zero_filled_used = 0;

TEST_F(OnceTest, ZeroFilledStaticFlagWorksWithoutAConstructor) {
    if (zero_filled_used == zero_filled_flags) GTEST_SKIP() << "no unused zero-filled flag left";
    qk::once_flag& flag = *reinterpret_cast<qk::once_flag*>(zero_filled_storage[zero_filled_used++]);
    EXPECT_FALSE(flag.done());
    ASSERT_TRUE(td::enter_once_region(flag));
    td::commit_once_region(flag);
    EXPECT_TRUE(flag.done());
    EXPECT_FALSE(td::enter_once_region(flag));
}

// ---- call_once ---------------------------------------------------------------------------

TEST_F(OnceTest, CallOnceRunsTheCallableOnce) {
    qk::once_flag flag;
    int runs = 0;
    qk::call_once(flag, [&] { ++runs; });
    qk::call_once(flag, [&] { ++runs; });
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(flag.done());
}

TEST_F(OnceTest, CallOnceThrowingCallableRollsBackAndPassesTheException) {
    qk::once_flag flag;
    int runs = 0;
    auto failing = [&] {
        ++runs;
        throw std::runtime_error("initialiser failed");
    };
    try {
        qk::call_once(flag, failing);
        ADD_FAILURE() << "the exception did not reach the caller";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "initialiser failed");
    }
    EXPECT_FALSE(flag.done());
    EXPECT_THROW(qk::call_once(flag, failing), std::runtime_error);
    EXPECT_EQ(runs, 2) << "a failed initialiser runs again on the next call";
    qk::call_once(flag, [&] { ++runs; });
    EXPECT_EQ(runs, 3);
    qk::call_once(flag, failing);
    EXPECT_EQ(runs, 3) << "done: nothing runs any more";
}

TEST_F(OnceTest, CallOncePassesArguments) {
    struct counter {
        long value = 0;
        void add(long n) { value += n; }
    };
    qk::once_flag f1;
    qk::once_flag f2;
    qk::once_flag f3;
    int target = 0;
    std::string text;
    qk::call_once(f1, [](int& out, const std::string& in, std::unique_ptr<int> p) {
        out = *p;
        (void)in;
    }, target, std::string("arg"), std::make_unique<int>(7));
    EXPECT_EQ(target, 7);
    qk::call_once(f2, [](std::string& out, const char* in) { out = in; }, text, "passed");
    EXPECT_EQ(text, "passed");
    counter c;
    qk::call_once(f3, &counter::add, c, 5);
    EXPECT_EQ(c.value, 5);
}

// A caller blocked on a region whose initialiser then throws is woken by
// the rollback, takes the region over and runs its own initialiser; on a
// library thread and on a std::thread. A waiter that the rollback leaves
// asleep is found within wake_limit and freed by a commit.
class OnceRollback : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { qk_test::reset(); }
    void TearDown() override { qk_test::reset(); }
};

TEST_P(OnceRollback, WakesAWaiterThatThenRunsItsOwnInitialiser) {
    const bool library_thread = GetParam();
    qk::once_flag flag;
    std::atomic<bool> waiter_ran{false};
    std::promise<void> go, returned;
    std::shared_future<void> go_future = go.get_future().share();
    std::future<void> returned_future = returned.get_future();
    auto waiter = [&] {
        go_future.wait();
        qk::call_once(flag, [&] { waiter_ran = true; });
        returned.set_value();
    };
    // The waiter starts before the counts are reset, so that only its wait
    // on the once condition is counted.
    std::thread std_waiter;
    qk::thread library_waiter;
    if (library_thread) {
        library_waiter = qk::thread(waiter);
    } else {
        std_waiter = std::thread(waiter);
    }
    try {
        qk::call_once(flag, [&] {
            qk_test::reset();
            go.set_value();
            wait_for_blocked_waits(1);
            throw std::runtime_error("rolled back");
        });
        ADD_FAILURE() << "the initialiser's exception did not reach its caller";
    } catch (const std::runtime_error&) {
    }
    const bool woken = returned_future.wait_for(qk_unit::wake_limit) == std::future_status::ready;
    EXPECT_TRUE(woken) << "the rollback left the waiter asleep";
    if (!woken) {
        // Free it: a commit wakes it, and it finds the region done.
        ASSERT_TRUE(td::enter_once_region(flag));
        td::commit_once_region(flag);
        ready_or_die(returned_future, "the waiter's return after the commit");
    }
    if (library_waiter.joinable()) library_waiter.join();
    if (std_waiter.joinable()) std_waiter.join();
    EXPECT_TRUE(waiter_ran) << "the waiter did not take the rolled-back region over";
    EXPECT_TRUE(flag.done());
}

INSTANTIATE_TEST_SUITE_P(Waiters, OnceRollback, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "library_thread" : "std_thread"); });

TEST_F(OnceTest, CallOnceUnderContentionAfterAFailedAttempt) {
    constexpr int threads = 8;
    qk::once_flag flag;
    std::atomic<int> attempts{0};
    std::atomic<int> successes{0};
    std::atomic<int> failures_seen{0};
    std::promise<void> start;
    std::shared_future<void> go = start.get_future().share();
    std::vector<std::future<void>> done;
    for (int t = 0; t < threads; ++t) {
        done.push_back(std::async(std::launch::async, [&] {
            go.wait();
            try {
                qk::call_once(flag, [&] {
                    // The first attempt fails; the next one claims and succeeds.
                    if (attempts.fetch_add(1) == 0) throw std::runtime_error("first attempt");
                    successes.fetch_add(1);
                });
            } catch (const std::runtime_error&) {
                failures_seen.fetch_add(1);
            }
        }));
    }
    start.set_value();
    for (auto& d : done) ready_or_die(d, "a call_once caller");
    EXPECT_EQ(failures_seen.load(), 1) << "only the failing caller sees the exception";
    EXPECT_EQ(successes.load(), 1);
    EXPECT_EQ(attempts.load(), 2);
    EXPECT_TRUE(flag.done());
}

}  // namespace
