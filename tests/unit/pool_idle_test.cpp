// thread_pool::wait_idle() and the end of a task: everything a task did,
// the destruction of its captures included, happens before a wait_idle()
// that returns after it. A capture whose destructor takes a while shows a
// worker that counts the task over before it has released it.
#include "structured_test_support.hpp"

#include <qen_kelvo/thread_pool.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <utility>

namespace {

using namespace qk_unit;
using namespace std::chrono_literals;
using qen_kelvo::thread_pool;

using flag = std::shared_ptr<std::atomic<bool>>;

flag new_flag() { return std::make_shared<std::atomic<bool>>(false); }

// A capture whose destructor works for a while, then says it is done. Only
// the last owner (the copy in the task) does so: moved-from copies are
// inert. The flag is shared, so that a release that comes late (a faulty
// worker keeps the task until its next one) writes to no freed memory.
class slow_to_release {
public:
    explicit slow_to_release(flag released) : released_(std::move(released)) {}
    slow_to_release(slow_to_release&& other) noexcept : released_(std::move(other.released_)) {}
    slow_to_release(const slow_to_release&) = delete;
    slow_to_release& operator=(const slow_to_release&) = delete;
    slow_to_release& operator=(slow_to_release&&) = delete;
    ~slow_to_release() {
        if (!released_) return;
        pause_for(20ms);
        released_->store(true);
    }

private:
    flag released_;
};

// How the task reaches the pool: posted, or submitted with its future
// dropped before the task ends (the pool then holds the task's last share).
enum class handing { post, submit_and_drop_the_future };

class pool_idle : public testing::TestWithParam<handing> {
protected:
    template <class F>
    void hand(thread_pool& pool, F f) {
        if (GetParam() == handing::post) {
            pool.post(std::move(f));
        } else {
            (void)pool.submit(std::move(f));
        }
    }
};

// The task is running when wait_idle() begins; the captures' destructor has
// completed when it returns.
TEST_P(pool_idle, wait_idle_returns_after_the_running_tasks_captures_are_released) {
    thread_pool pool(1);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const flag released = new_flag();
        event started, finish;
        hand(pool, [&started, &finish, capture = slow_to_release(released)] {
            started.set();
            finish.wait();
        });
        ASSERT_TRUE(started.wait()) << "the task never started";
        std::thread opener([&] {
            pause_for(5ms);
            finish.set();
        });
        pool.wait_idle();
        opener.join();
        ASSERT_TRUE(released->load()) << "wait_idle() returned while the worker was still releasing the task's captures";
    }
}

// The task is queued when wait_idle() begins: the wait covers its taking up,
// its run and its release.
TEST_P(pool_idle, wait_idle_right_after_handing_covers_the_whole_task) {
    thread_pool pool(2);
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        const flag ran = new_flag(), released = new_flag();
        hand(pool, [ran, capture = slow_to_release(released)] { ran->store(true); });
        pool.wait_idle();
        ASSERT_TRUE(ran->load()) << "wait_idle() returned before the queued task ran";
        ASSERT_TRUE(released->load()) << "wait_idle() returned while the worker was still releasing the task's captures";
    }
}

// A capture whose destructor passes an interruption point and records
// whether it threw.
class interruption_point_on_release {
public:
    explicit interruption_point_on_release(flag threw) : threw_(std::move(threw)) {}
    interruption_point_on_release(interruption_point_on_release&& other) noexcept
        : threw_(std::move(other.threw_)) {}
    interruption_point_on_release(const interruption_point_on_release&) = delete;
    interruption_point_on_release& operator=(const interruption_point_on_release&) = delete;
    interruption_point_on_release& operator=(interruption_point_on_release&&) = delete;
    ~interruption_point_on_release() {
        if (!threw_) return;
        try {
            qen_kelvo::this_thread::interruption_point();
        } catch (const qen_kelvo::thread_interrupted&) {
            threw_->store(true);
        }
    }

private:
    flag threw_;
};

// A cancelled task leaves its request pending on the worker until the
// worker clears it: the release of the task's captures, on the way, throws
// nothing into their destructors, and the next task starts with no request.
TEST(pool_idle, the_captures_of_a_cancelled_task_are_released_without_its_request) {
    thread_pool pool(1);
    const flag threw = new_flag();
    event started;
    auto control = pool.submit_cancellable([&started, capture = interruption_point_on_release(threw)] {
                           started.set();
                           sleep_until_interrupted();
                       })
                       .control;  // the future goes at once: the pool holds the task's last share
    ASSERT_TRUE(started.wait()) << "the task never started";
    EXPECT_EQ(control.cancel(), qen_kelvo::cancel_status::interrupted);
    pool.wait_idle();
    EXPECT_FALSE(threw->load()) << "a destructor of the cancelled task's captures was interrupted by its request";
    EXPECT_FALSE(pool.submit([] { return qen_kelvo::this_thread::interruption_requested(); }).get())
        << "the next task inherited the cancelled task's request";
}

INSTANTIATE_TEST_SUITE_P(handings, pool_idle,
                         testing::Values(handing::post, handing::submit_and_drop_the_future),
                         [](const testing::TestParamInfo<handing>& info) {
                             return info.param == handing::post ? "posted" : "submitted";
                         });

}  // namespace
