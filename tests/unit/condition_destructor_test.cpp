// A condition destroyed while a woken waiter is held up on its way out: the
// destructor returns only once the waiter has left, and while it waits it
// spins no longer than the library's one spin policy allows and then blocks,
// however long the waiter is held up.
//
// The fixture holds the waiter's own state_mutex, which the waiter takes to
// withdraw its wait from the record after the native wait and before it
// stops using the condition. The notifier (a library thread or a
// std::thread) sets the flag, notifies and deletes the condition while it
// holds the waiters' mutex, as a one-shot event does.
#include "wait_test_support.hpp"

#include <qen_kelvo/detail/spin_wait.hpp>
#include <qen_kelvo/thread.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

namespace {

using namespace qk_unit;
using qen_kelvo::condition_variable;
using qen_kelvo::mutex;
using qen_kelvo::unique_lock;
using qk_test::function;

// More yields than any bounded spin makes: seeing them means the destructor
// yields for as long as the waiter is held up.
constexpr std::size_t unbounded_yields = 1000;

std::size_t yields_of(pthread_t who) {
    std::size_t n = 0;
    for (const qk_test::call_record& c : qk_test::recorded()) {
        if (c.fn == function::sched_yield && pthread_equal(c.thread, who)) ++n;
    }
    return n;
}

enum class destroyer_kind { library, standard };

class HeldUpLeaver : public ::testing::TestWithParam<destroyer_kind> {};

TEST_P(HeldUpLeaver, DestructorWaitsForItAndBlocksAfterABoundedSpin) {
    // Without counted calls (ThreadSanitizer's interceptors come first) the
    // scenario still runs, for the sanitizer to see, with pauses instead of
    // the counts.
    const bool counting = counts_mutex_calls() && qk_test::active(function::pthread_cond_clockwait) &&
                          qk_test::active(function::sched_yield);
    mutex m;
    condition_variable* const cv = new condition_variable;
    pthread_cond_t* const native = native_cond_of(*cv);
    bool flag = false;  // guarded by m
    std::atomic<bool> waiter_returned{false};

    gated_thread waiter([&] {
        unique_lock<mutex> l(m);
        cv->wait(l, [&] { return flag; });
        waiter_returned = true;
    });
    waiter.release();
    ASSERT_TRUE(eventually([&] { return published(waiter.record()); })) << "the waiter never waited";
    // Once the waiter has given up m it is inside its native wait (it holds
    // the inner mutex until then), so the notification below reaches it.
    { unique_lock<mutex> inside(m); }

    qk_test::reset();
    qk_test::start_recording();
    mutex& held_up = waiter.record().state_mutex;
    held_up.lock();

    std::atomic<bool> destroyer_known{false};
    pthread_t destroyer_id{};
    event destroyed;
    auto destroy = [&] {
        destroyer_id = pthread_self();
        destroyer_known = true;
        {
            unique_lock<mutex> l(m);
            flag = true;
            cv->notify_all();
            delete cv;  // the waiter is woken and held up on its way out
        }
        destroyed.set();
    };
    std::unique_ptr<qen_kelvo::thread> library_destroyer;
    std::unique_ptr<std::thread> std_destroyer;
    if (GetParam() == destroyer_kind::library) {
        library_destroyer = std::make_unique<qen_kelvo::thread>(destroy);
    } else {
        std_destroyer = std::make_unique<std::thread>(destroy);
    }
    ASSERT_TRUE(eventually([&] { return destroyer_known.load(); }));

    if (counting) {
        // The waiter blocks on its state_mutex (the test's lock is the first
        // call) and the destructor blocks on the native condition, unless it
        // yields without bound.
        const bool settled = eventually(
            [&] {
                return (qk_test::calls(function::pthread_mutex_lock, native_of(held_up)) >= 2 &&
                        qk_test::calls(function::pthread_cond_clockwait, native) >= 1) ||
                       yields_of(destroyer_id) > unbounded_yields;
            },
            wake_limit);
        EXPECT_TRUE(settled) << "the destructor neither blocked nor yielded";
        EXPECT_LE(yields_of(destroyer_id), static_cast<std::size_t>(qen_kelvo::detail::spin_yield_rounds))
            << "the destructor yields for as long as the waiter is held up";
    } else {
        pause_for(100ms);
    }
    EXPECT_FALSE(destroyed.is_set()) << "the destructor returned while a woken waiter still used the condition";
    EXPECT_FALSE(waiter_returned.load());

    held_up.unlock();
    // Half the destructor's own bound of ten seconds: past it, only that
    // bound, not the leaver's wake-up, could still end the destructor's wait.
    constexpr auto leave_limit = std::chrono::seconds(5);
    if (!destroyed.wait(leave_limit)) {
        // The destroying thread cannot be joined: end the program loudly
        // rather than wait for its bound.
        std::fprintf(stderr, "FATAL: the destructor was not woken when the waiter left\n");
        std::abort();
    }
    EXPECT_TRUE(waiter.finish());
    EXPECT_TRUE(waiter_returned.load());
    qk_test::stop_recording();
    if (library_destroyer) library_destroyer->join();
    if (std_destroyer) std_destroyer->join();
    qk_test::reset();
}

INSTANTIATE_TEST_SUITE_P(Destroyers, HeldUpLeaver, ::testing::Values(destroyer_kind::library, destroyer_kind::standard),
                         [](const auto& info) { return info.param == destroyer_kind::library ? "library" : "std"; });

}  // namespace
