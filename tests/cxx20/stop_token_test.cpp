// The stop-token bridge, from a C++20 consumer: interruption requests reach
// std::stop_token code (before or after the token was taken, and racing its
// first creation), and a std::stop_source interrupts a library thread.
#include <qen_kelvo/future.hpp>
#include <qen_kelvo/stop_token.hpp>
#include <qen_kelvo/thread.hpp>
#include <qen_kelvo/thread_pool.hpp>

#include "wait_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

static_assert(__cpp_lib_jthread, "these tests need C++20's stop tokens");

namespace {

using namespace qk_unit;
namespace tt = qen_kelvo::this_thread;

// Code written against the standard: waits on condition_variable_any with
// the thread's stop token and a stop_callback, and is reached by interrupt().
TEST(stop_token, interrupt_reaches_a_token_taken_before) {
    event waiting;
    std::atomic<bool> stopped_wait{false}, callback_ran{false}, still_stopped{false};
    std::atomic<bool> same_token{false};
    gated_thread t([&] {
        std::stop_token token = tt::get_stop_token();
        same_token = token == tt::get_stop_token() && token.stop_possible() && !token.stop_requested();
        std::stop_callback cb(token, [&] { callback_ran = true; });
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock<std::mutex> lock(m);
        waiting.set();
        stopped_wait = !cv.wait(lock, token, [] { return false; });
        // The stop request may wake the wait through the condition's own
        // callback before it has run `cb`; destroying `cb` then would
        // deregister it unrun. Give the request the time to reach it.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!callback_ran && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
        // The interruption is still pending: delivered here, and the token
        // stays stopped (a stop never clears).
        try {
            tt::interruption_point();
        } catch (const qen_kelvo::thread_interrupted&) {
            still_stopped = token.stop_requested() && !tt::interruption_requested();
        }
    });
    t.release();
    ASSERT_TRUE(waiting.wait());
    t.handle().interrupt();
    ASSERT_TRUE(t.finish());
    EXPECT_TRUE(same_token.load());
    EXPECT_TRUE(stopped_wait.load());
    EXPECT_TRUE(callback_ran.load());
    EXPECT_TRUE(still_stopped.load());
}

// A pending request stops a token taken later; a delivered one does not.
TEST(stop_token, pending_requests_stop_a_later_token_delivered_ones_do_not) {
    event requested;
    std::atomic<int> outcome{0};
    gated_thread t([&] {
        {
            tt::disable_interruption off;
            requested.wait();
            if (!tt::get_stop_token().stop_requested()) outcome = 1;
        }
        outcome = outcome == 0 ? 2 : outcome.load();
    });
    t.release();
    t.handle().interrupt();
    requested.set();
    ASSERT_TRUE(t.finish());
    EXPECT_EQ(outcome.load(), 2);

    std::atomic<bool> fresh_token_stopped{true};
    gated_thread u([&] {
        try {
            tt::interruption_point();
        } catch (const qen_kelvo::thread_interrupted&) {
        }
        fresh_token_stopped = tt::get_stop_token().stop_requested();
    });
    u.handle().interrupt();
    u.release();
    ASSERT_TRUE(u.finish());
    EXPECT_FALSE(fresh_token_stopped.load()) << "a delivered request stopped a later token";
}

// An interrupt racing the token's first creation is never lost: with the
// request kept pending, the token ends stop-requested whichever came first.
TEST(stop_token, interrupt_racing_the_first_creation_is_not_lost) {
    for (int round = 0; round < 300; ++round) {
        std::atomic<int> ready{0};
        std::atomic<bool> stopped{false};
        event interrupted;
        gated_thread t([&] {
            tt::disable_interruption off;
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            std::stop_token token = tt::get_stop_token();
            if (!interrupted.wait()) return;
            stopped = token.stop_requested();
        });
        t.release();
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        t.handle().interrupt();
        interrupted.set();
        ASSERT_TRUE(t.finish());
        ASSERT_TRUE(stopped.load()) << "round " << round;
    }
}

// interrupt() makes the stop request itself, before it returns: a token
// the thread took before sees it at once, from any thread.
TEST(stop_token, interrupt_stops_a_token_taken_before_it_returns) {
    std::stop_token token;
    event taken, finish;
    gated_thread t([&] {
        tt::disable_interruption off;  // the request stays pending
        token = tt::get_stop_token();
        taken.set();
        finish.wait();
    });
    t.release();
    ASSERT_TRUE(taken.wait());
    EXPECT_FALSE(token.stop_requested());
    t.handle().interrupt();
    EXPECT_TRUE(token.stop_requested()) << "interrupt() returned and the thread's stop token was not stopped";
    finish.set();
    ASSERT_TRUE(t.finish());
}

TEST(stop_token, threads_without_a_record_get_a_token_that_never_stops) {
    ASSERT_TRUE(run_on_std_thread([] {
        EXPECT_FALSE(tt::get_stop_token().stop_possible());
        EXPECT_EQ(qen_kelvo::detail::get_current_thread_data(), nullptr) << "a record was made";
    }));
}

// A std::stop_source of the user's interrupts a library thread blocked in a
// library wait, through its handle or from the thread itself; a token that
// is stopped already interrupts at once.
TEST(stop_token, a_stop_source_interrupts_a_library_thread) {
    for (const bool from_inside : {false, true}) {
        SCOPED_TRACE(from_inside ? "registered on the thread" : "registered with the handle");
        std::stop_source source;
        std::atomic<bool> interrupted{false};
        gated_thread t([&] {
            std::optional<qen_kelvo::interrupt_on_stop> link;
            if (from_inside) link.emplace(source.get_token());
            try {
                qen_kelvo::this_thread::sleep_for(3 * patience);
            } catch (const qen_kelvo::thread_interrupted&) {
                interrupted = true;
            }
        });
        std::optional<qen_kelvo::interrupt_on_stop> outside;
        if (!from_inside) outside.emplace(source.get_token(), t.handle());
        t.release();
        ASSERT_TRUE(eventually([&] { return published(t.record()); }));
        source.request_stop();
        ASSERT_TRUE(t.finish());
        EXPECT_TRUE(interrupted.load());
    }
    std::stop_source stopped;
    stopped.request_stop();
    gated_thread u([] {});
    qen_kelvo::interrupt_on_stop at_once(stopped.get_token(), u.handle());
    EXPECT_TRUE(u.handle().interruption_requested());
    ASSERT_TRUE(u.finish());
}

// On threads the library did not start (a std::jthread, and the main
// thread), interrupt_on_stop(token) turns interruption on for its lifetime:
// a stop request ends a library sleep there with thread_interrupted, and
// interruption is off again once the link is gone.
TEST(stop_token, interrupt_on_stop_works_on_threads_the_library_did_not_start) {
    std::atomic<int> outcome{0};  // 1: interrupted, 2: slept to its end
    std::atomic<bool> linked{false}, off_after{false};
    {
        std::jthread worker([&](std::stop_token token) {
            {
                qen_kelvo::interrupt_on_stop link(token);
                linked = true;
                try {
                    tt::sleep_for(wake_limit);
                    outcome = 2;
                } catch (const qen_kelvo::thread_interrupted&) {
                    outcome = 1;
                }
            }
            off_after = !tt::interruption_enabled();
        });
        while (!linked.load()) std::this_thread::yield();
        worker.request_stop();
    }
    EXPECT_EQ(outcome.load(), 1) << "a stop request did not end the library sleep in a std::jthread";
    EXPECT_TRUE(off_after.load()) << "interruption stayed on after the link was gone";

    // The main thread, with a token that is stopped already.
    std::stop_source stopped;
    stopped.request_stop();
    {
        qen_kelvo::interrupt_on_stop link(stopped.get_token());
        EXPECT_THROW(tt::interruption_point(), qen_kelvo::thread_interrupted);
    }
    EXPECT_FALSE(tt::interruption_enabled());
}

// A packaged task whose function throws thread_interrupted by itself makes
// the request pending again on its thread as interrupt() would make it: a
// token the thread took before is stopped too.
TEST(stop_token, a_task_that_ends_by_interruption_stops_the_token_taken_before) {
    qen_kelvo::packaged_task<void()> task([] { throw qen_kelvo::thread_interrupted(); });
    qen_kelvo::future<void> f = task.get_future();
    std::atomic<bool> stopped{false}, pending{false};
    gated_thread t([&] {
        const std::stop_token token = tt::get_stop_token();
        task();
        stopped = token.stop_requested();
        pending = tt::interruption_requested();
    });
    t.release();
    ASSERT_TRUE(t.finish());
    EXPECT_THROW(f.get(), qen_kelvo::thread_interrupted);
    EXPECT_TRUE(pending.load());
    EXPECT_TRUE(stopped.load()) << "the request made pending again did not reach the thread's token";
}

// A pool task's stop token is its own: cancelling one task stops its token,
// and a later task on the same worker gets a token that is not stopped and
// that its own cancel stops.
TEST(stop_token, each_pool_task_has_a_token_of_its_own) {
    qen_kelvo::thread_pool pool(1);
    const auto cancelled_task = [] {
        const std::stop_token token = tt::get_stop_token();
        try {
            tt::sleep_for(std::chrono::hours(1));
        } catch (const qen_kelvo::thread_interrupted&) {
            // The interrupting thread makes the stop request after it has
            // made the interruption one: it may come a moment later.
            return eventually([&] { return token.stop_requested(); });
        }
        return false;
    };
    for (int round = 0; round < 2; ++round) {
        auto started = std::make_shared<std::atomic<bool>>(false);
        auto first = pool.submit_cancellable([started, cancelled_task] {
            started->store(true);
            return cancelled_task();
        });
        while (!started->load()) std::this_thread::yield();
        // The task may not have reached its sleep yet: cancel until it ends.
        while (first.result.wait_for(std::chrono::milliseconds(1)) != qen_kelvo::future_status::ready) {
            first.control.cancel();
        }
        EXPECT_TRUE(first.result.get()) << "round " << round << ": the cancel did not stop the task's token";
        qen_kelvo::future<bool> later = pool.submit([] { return tt::get_stop_token().stop_requested(); });
        EXPECT_FALSE(later.get()) << "round " << round << ": a later task's token was stopped by an earlier cancel";
    }
}

}  // namespace
