// Latch, barrier and semaphores: the standard's scenarios on library threads
// and std::threads, the checked preconditions, and interruption of each
// blocking call, after which the object must still count right.
#include <qen_kelvo/barrier.hpp>
#include <qen_kelvo/latch.hpp>
#include <qen_kelvo/semaphore.hpp>

#include "wait_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qk_unit;
using qen_kelvo::thread_interrupted;

// Starts `n` threads of one kind running body(i), and joins them within the
// test's patience.
enum class kind { library, standard };

struct group {
    explicit group(kind k) : k_(k) {}
    template <class F>
    void run(int n, F body) {
        std::vector<std::thread> std_threads;
        std::vector<std::unique_ptr<gated_thread>> lib_threads;
        for (int i = 0; i < n; ++i) {
            if (k_ == kind::library) {
                lib_threads.push_back(std::make_unique<gated_thread>([body, i] { body(i); }));
                lib_threads.back()->release();
            } else {
                std_threads.emplace_back([body, i] { body(i); });
            }
        }
        for (auto& t : lib_threads) EXPECT_TRUE(t->finish()) << "a library thread hangs";
        for (auto& t : std_threads) t.join();
    }
    kind k_;
};

class on_both_kinds : public ::testing::TestWithParam<kind> {};
INSTANTIATE_TEST_SUITE_P(threads, on_both_kinds, ::testing::Values(kind::library, kind::standard),
                         [](const auto& info) { return info.param == kind::library ? "library" : "std"; });

// Waits until the library thread of `g` is blocked in a published wait.
void until_waiting(gated_thread& g) {
    ASSERT_TRUE(eventually([&] { return published(g.record()); })) << "the thread never waited";
}

template <class F>
void expect_invalid(F f, const char* text) {
    try {
        f();
        ADD_FAILURE() << "no std::invalid_argument: " << text;
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), text);
    }
}

// ---- latch --------------------------------------------------------------

TEST_P(on_both_kinds, latch_opens_when_every_worker_counted_down) {
    constexpr int workers = 6;
    qen_kelvo::latch done(workers);
    qen_kelvo::latch start(1);
    std::atomic<int> ran{0};
    std::atomic<int> early{0};
    group(GetParam()).run(workers + 1, [&](int i) {
        if (i == workers) {  // the waiter
            start.count_down();
            done.wait();
            if (ran.load() != workers) early.fetch_add(1);
            return;
        }
        start.wait();
        ran.fetch_add(1);
        done.count_down();
    });
    EXPECT_EQ(early.load(), 0);
    EXPECT_TRUE(done.try_wait());
}

TEST(latch, arrive_and_wait_meets_the_others_and_count_down_of_zero_is_allowed) {
    qen_kelvo::latch meet(3);
    EXPECT_FALSE(meet.try_wait());
    meet.count_down(0);
    group(kind::library).run(3, [&](int) { meet.arrive_and_wait(); });
    EXPECT_TRUE(meet.try_wait());
    meet.wait();
    meet.count_down(0);
}

TEST(latch, checked_preconditions_change_nothing) {
    const char* const text = "qen_kelvo::latch::count_down by a negative number or by more than the count";
    expect_invalid([] { qen_kelvo::latch l(-1); }, "qen_kelvo::latch::latch with a negative count");
    qen_kelvo::latch l(2);
    expect_invalid([&] { l.count_down(3); }, text);
    expect_invalid([&] { l.count_down(-1); }, text);
    expect_invalid([&] { l.arrive_and_wait(3); }, text);
    l.count_down(2);  // still exactly 2 left
    EXPECT_TRUE(l.try_wait());
    expect_invalid([&] { l.count_down(); }, text);
}

// An interrupted waiter leaves without counting; one interrupted in
// arrive_and_wait has counted down before it waited.
TEST(latch, interrupted_waiters_leave_and_only_arrivals_count) {
    for (const bool arrives : {false, true}) {
        SCOPED_TRACE(arrives ? "arrive_and_wait" : "wait");
        qen_kelvo::latch l(2);
        std::atomic<bool> interrupted{false};
        gated_thread t([&] {
            try {
                if (arrives) {
                    l.arrive_and_wait();
                } else {
                    l.wait();
                }
            } catch (const thread_interrupted&) {
                interrupted = true;
            }
        });
        t.release();
        until_waiting(t);
        t.handle().interrupt();
        ASSERT_TRUE(t.finish());
        EXPECT_TRUE(interrupted.load());
        EXPECT_FALSE(l.try_wait());
        l.count_down(arrives ? 1 : 2);  // what is left, exactly
        EXPECT_TRUE(l.try_wait());
    }
}

TEST(latch, pending_request_is_delivered_at_a_closed_latch_only) {
    ASSERT_TRUE(run_on_library_thread([] {
        qen_kelvo::latch open(0);
        qen_kelvo::latch closed(1);
        own_record().state_mutex.lock();
        own_record().interrupt_pending = true;
        own_record().state_mutex.unlock();
        open.wait();  // no interruption point: returns
        EXPECT_TRUE(qen_kelvo::this_thread::interruption_requested());
        EXPECT_THROW(closed.wait(), thread_interrupted);
        EXPECT_FALSE(qen_kelvo::this_thread::interruption_requested());
    }));
}

// ---- barrier ------------------------------------------------------------

TEST_P(on_both_kinds, completion_runs_once_a_phase_before_anyone_is_released) {
    constexpr int parties = 4;
    constexpr int phases = 50;
    std::atomic<int> completions{0};
    std::atomic<int> inside{0};
    std::atomic<int> overlap{0};
    std::atomic<int> early{0};
    auto on_completion = [&]() noexcept {
        if (inside.fetch_add(1) != 0) overlap.fetch_add(1);
        completions.fetch_add(1);
        inside.fetch_sub(1);
    };
    qen_kelvo::barrier<decltype(on_completion)> b(parties, on_completion);
    group(GetParam()).run(parties, [&](int) {
        for (int p = 1; p <= phases; ++p) {
            b.arrive_and_wait();
            if (completions.load() < p) early.fetch_add(1);
        }
    });
    EXPECT_EQ(completions.load(), phases);
    EXPECT_EQ(overlap.load(), 0);
    EXPECT_EQ(early.load(), 0) << "a waiter was released before its phase's completion";
}

TEST(barrier, arrive_then_wait_and_arrive_and_drop_shrink_the_later_phases) {
    std::atomic<int> completions{0};
    auto count = [&]() noexcept { completions.fetch_add(1); };
    qen_kelvo::barrier<decltype(count)> b(3, count);
    auto token = b.arrive(2);  // two arrivals of one thread
    EXPECT_EQ(completions.load(), 0);
    b.arrive_and_drop();  // the third, which leaves for good
    EXPECT_EQ(completions.load(), 1);
    b.wait(std::move(token));  // that phase ended: returns at once
    // Now two arrivals make a phase.
    auto second = b.arrive();
    EXPECT_EQ(completions.load(), 1);
    auto third = b.arrive();
    EXPECT_EQ(completions.load(), 2);
    b.wait(std::move(second));
    b.wait(std::move(third));
}

TEST(barrier, checked_preconditions_change_nothing) {
    const char* const text =
        "qen_kelvo::barrier::arrive by a number that is not positive or exceeds the arrivals still "
        "expected";
    expect_invalid([] { qen_kelvo::barrier<> b(-1); }, "qen_kelvo::barrier::barrier with a negative count");
    qen_kelvo::barrier<> b(2);
    expect_invalid([&] { (void)b.arrive(0); }, text);
    expect_invalid([&] { (void)b.arrive(3); }, text);
    b.wait(b.arrive(2));  // exactly two still expected: completes
    qen_kelvo::barrier<> none(0);
    expect_invalid([&] { none.arrive_and_drop(); }, text);
}

// A participant interrupted in arrive_and_wait has arrived: the others
// complete the phase without it.
TEST(barrier, interrupted_participant_counts_as_arrived) {
    qen_kelvo::barrier<> b(3);
    std::atomic<bool> interrupted{false};
    gated_thread t([&] {
        try {
            b.arrive_and_wait();
        } catch (const thread_interrupted&) {
            interrupted = true;
        }
    });
    t.release();
    until_waiting(t);
    t.handle().interrupt();
    ASSERT_TRUE(t.finish());
    EXPECT_TRUE(interrupted.load());
    auto first = b.arrive();
    b.wait(b.arrive());  // the third arrival: the phase ends
    b.wait(std::move(first));
}

// ---- semaphores ---------------------------------------------------------

TEST_P(on_both_kinds, semaphore_never_admits_more_than_its_permits) {
    constexpr int permits = 3;
    qen_kelvo::counting_semaphore<permits> sem(permits);
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    group(GetParam()).run(8, [&](int) {
        for (int i = 0; i < 300; ++i) {
            sem.acquire();
            const int now = inside.fetch_add(1) + 1;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            inside.fetch_sub(1);
            sem.release();
        }
    });
    EXPECT_LE(most.load(), permits);
    for (int i = 0; i < permits; ++i) EXPECT_TRUE(sem.try_acquire());
    EXPECT_FALSE(sem.try_acquire()) << "a permit was made or lost";
}

TEST(semaphore, binary_semaphore_hands_a_signal_to_a_std_thread) {
    static_assert(qen_kelvo::binary_semaphore::max() == 1, "");
    qen_kelvo::binary_semaphore ping(0), pong(0);
    std::thread partner([&] {
        for (int i = 0; i < 100; ++i) {
            ping.acquire();
            pong.release();
        }
    });
    for (int i = 0; i < 100; ++i) {
        ping.release();
        ASSERT_TRUE(pong.try_acquire_for(patience));
    }
    partner.join();
    EXPECT_FALSE(ping.try_acquire());
    EXPECT_FALSE(pong.try_acquire());
}

TEST(semaphore, checked_preconditions_change_nothing) {
    const char* const text = "qen_kelvo::counting_semaphore::release by a negative number or beyond max()";
    const char* const ctor =
        "qen_kelvo::counting_semaphore::counting_semaphore with a count below zero or above max()";
    expect_invalid([] { qen_kelvo::counting_semaphore<2> s(-1); }, ctor);
    expect_invalid([] { qen_kelvo::counting_semaphore<2> s(3); }, ctor);
    qen_kelvo::counting_semaphore<2> s(1);
    expect_invalid([&] { s.release(2); }, text);
    expect_invalid([&] { s.release(-1); }, text);
    s.release(1);  // to max() exactly
    EXPECT_TRUE(s.try_acquire());
    EXPECT_TRUE(s.try_acquire());
    EXPECT_FALSE(s.try_acquire());
}

// A clock of the user's own, running at the steady clock's pace.
struct user_clock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<user_clock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept {
        static_assert(is_steady, "runs at the steady clock's pace");
        return time_point(std::chrono::steady_clock::now().time_since_epoch() + std::chrono::hours(1));
    }
};

template <class Clock>
void timed_acquire_on() {
    qen_kelvo::counting_semaphore<> s(0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(s.try_acquire_until(Clock::now() + 30ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms) << "a timed acquire ended early";
    EXPECT_FALSE(s.try_acquire_until(Clock::now() - 1h));  // passed: one try
    s.release();
    EXPECT_TRUE(s.try_acquire_until(Clock::now() - 1h));  // a free permit is taken even then
    std::thread releaser([&] { s.release(); });
    EXPECT_TRUE(s.try_acquire_until(Clock::now() + patience));
    releaser.join();
    EXPECT_FALSE(s.try_acquire());
}

TEST(semaphore, timed_acquire_on_every_clock) {
    timed_acquire_on<std::chrono::steady_clock>();
    timed_acquire_on<std::chrono::system_clock>();
    timed_acquire_on<user_clock>();
    qen_kelvo::counting_semaphore<> s(0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(s.try_acquire_for(20ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    EXPECT_FALSE(s.try_acquire_for(std::chrono::hours::min()));  // saturates, no overflow
}

// Each blocking form, interrupted while it waits, leaves with
// thread_interrupted and no permit; a free permit is taken without an
// interruption point even with a request pending.
TEST(semaphore, every_blocking_form_is_an_interruption_point) {
    using sem_t = qen_kelvo::counting_semaphore<>;
    const std::vector<std::pair<const char*, std::function<void(sem_t&)>>> forms = {
        {"acquire", [](sem_t& s) { s.acquire(); }},
        {"try_acquire_for", [](sem_t& s) { (void)s.try_acquire_for(patience); }},
        {"try_acquire_until steady", [](sem_t& s) { (void)s.try_acquire_until(std::chrono::steady_clock::now() + patience); }},
        {"try_acquire_until system", [](sem_t& s) { (void)s.try_acquire_until(std::chrono::system_clock::now() + patience); }},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form.first);
        sem_t s(0);
        std::atomic<int> outcome{0};  // 1 interrupted, 2 returned
        gated_thread t([&] {
            try {
                form.second(s);
                outcome = 2;
            } catch (const thread_interrupted&) {
                outcome = 1;
                s.release();  // a permit can still be given: the object is intact
                // A permit is there now: taken without an interruption point.
                own_record().state_mutex.lock();
                own_record().interrupt_pending = true;
                own_record().state_mutex.unlock();
                form.second(s);
                if (!qen_kelvo::this_thread::interruption_requested()) outcome = 3;
                qen_kelvo::this_thread::interruption_point();
            }
        });
        t.release();
        until_waiting(t);
        t.handle().interrupt();
        ASSERT_TRUE(t.finish());
        EXPECT_EQ(outcome.load(), 1);
        EXPECT_FALSE(s.try_acquire()) << "the permit given after the interruption was not taken";
    }
}

// Two waiters, one permit released while one of them is interrupted: the
// permit is neither lost nor taken twice, whichever waiter the wake-up
// reached. When the interrupted waiter did not take it, the other must, by
// itself, within the time bound.
TEST(semaphore, release_racing_an_interruption_reaches_the_other_waiter) {
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        qen_kelvo::counting_semaphore<> s(0);
        std::atomic<int> took_a{0}, took_b{0};
        auto waiter = [&s](std::atomic<int>& took, std::chrono::seconds limit) {
            try {
                if (s.try_acquire_for(limit)) took = 1;
            } catch (const thread_interrupted&) {
            }
        };
        gated_thread a([&] { waiter(took_a, patience); });
        gated_thread b([&] { waiter(took_b, 3 * patience); });
        a.release();
        b.release();
        until_waiting(a);
        until_waiting(b);
        std::thread releaser([&] { s.release(); });
        a.handle().interrupt();
        releaser.join();
        ASSERT_TRUE(a.finish());
        if (took_a.load() == 1) b.handle().interrupt();  // nothing left for b
        ASSERT_TRUE(b.finish()) << "the release was swallowed by the interrupted waiter";
        EXPECT_EQ(took_a.load() + took_b.load(), 1);
        EXPECT_FALSE(s.try_acquire());
    }
}

}  // namespace
