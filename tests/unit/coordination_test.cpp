// Latch, barrier and semaphores: the standard's scenarios on library threads
// and std::threads, the checked preconditions, and interruption of each
// blocking call, after which the object must still count right.
#include <qen_kelvo/barrier.hpp>
#include <qen_kelvo/latch.hpp>
#include <qen_kelvo/semaphore.hpp>

#include "wait_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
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

// Library threads blocked in a wait, each inside its wait (published for
// interrupt()) before the next one starts, so that they wait in the order
// they were made. Those still waiting at the end are interrupted, so that
// a test whose wake-up was lost ends instead of hanging.
class blocked_waiters {
public:
    blocked_waiters(int n, std::function<void()> wait) {
        for (int i = 0; i < n; ++i) {
            threads_.push_back(std::make_unique<gated_thread>([this, wait] {
                try {
                    wait();
                    returned_.fetch_add(1);
                } catch (const thread_interrupted&) {
                    interrupted_.fetch_add(1);
                }
            }));
            threads_.back()->release();
            until_waiting(*threads_.back());
        }
    }
    blocked_waiters(const blocked_waiters&) = delete;
    blocked_waiters& operator=(const blocked_waiters&) = delete;
    ~blocked_waiters() {
        for (auto& t : threads_) {
            if (!t->done()) t->handle().interrupt();
            EXPECT_TRUE(t->finish());
        }
    }

    gated_thread& operator[](std::size_t i) { return *threads_[i]; }
    int returned() const { return returned_.load(); }
    int interrupted() const { return interrupted_.load(); }
    // Whether at least `n` of them have returned normally within wake_limit.
    bool returned_within_limit(int n) {
        return eventually([&] { return returned_.load() >= n; }, wake_limit);
    }

private:
    std::vector<std::unique_ptr<gated_thread>> threads_;
    std::atomic<int> returned_{0};
    std::atomic<int> interrupted_{0};
};

// Stops a library thread in the middle of its next interruptible wait: the
// test holds the thread's state_mutex, which the wait takes when it
// publishes itself for interrupt(), after it has looked at the state of the
// primitive and before it is inside the condition. A wake-up made then
// without the primitive's lock falls into that window and is lost. The
// thread must have started (its start-up takes state_mutex too).
class stalled_wait {
public:
    explicit stalled_wait(gated_thread& t) : mutex_(t.record().state_mutex) {
        qk_test::reset();
        mutex_.lock();
    }
    stalled_wait(const stalled_wait&) = delete;
    stalled_wait& operator=(const stalled_wait&) = delete;
    ~stalled_wait() { resume(); }

    // Waits until the thread is blocked on state_mutex, which the
    // interposer's count of lock calls shows (the holder's call is the
    // first); where it does not count them (ThreadSanitizer), a pause gives
    // the thread the time to get there.
    void until_stalled() {
        if (counts_mutex_calls()) {
            EXPECT_TRUE(eventually([&] {
                return qk_test::calls(qk_test::function::pthread_mutex_lock, native_of(mutex_)) >= 2;
            })) << "the thread never reached its wait";
        } else {
            pause_for(100ms);
        }
    }
    void resume() {
        if (held_) mutex_.unlock();
        held_ = false;
    }

private:
    qen_kelvo::mutex& mutex_;
    bool held_ = true;
};

// Runs `f` on a std::thread and tells whether it returned within `limit`;
// where it did not (it is blocked behind a lock the caller holds), the
// thread is joined by the destructor, once it got through.
class side_call {
public:
    explicit side_call(std::function<void()> f)
        : t_([this, f = std::move(f)] {
              f();
              done_.set();
          }) {}
    side_call(const side_call&) = delete;
    side_call& operator=(const side_call&) = delete;
    ~side_call() { t_.join(); }
    bool returned_within(std::chrono::steady_clock::duration limit) { return done_.wait(limit); }

private:
    event done_;
    std::thread t_;
};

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

// However the counter reaches zero, in one call or several, by count_down
// or arrive_and_wait, the waiters blocked on it are woken; before that none
// returns.
struct way_to_zero {
    const char* name;
    std::vector<std::ptrdiff_t> count_downs;  // by the test, in order
};

TEST(latch, opens_at_zero_however_it_gets_there) {
    const way_to_zero ways[] = {
        {"one at a time", {1, 1, 1}},
        {"all at once", {3}},
        {"two then one", {2, 1}},
        {"one then two", {1, 2}},
        {"with a count_down of zero", {1, 0, 2}},
    };
    for (const way_to_zero& way : ways) {
        SCOPED_TRACE(way.name);
        qen_kelvo::latch l(3);
        blocked_waiters waiters(2, [&] { l.wait(); });
        for (std::size_t i = 0; i + 1 < way.count_downs.size(); ++i) {
            l.count_down(way.count_downs[i]);
            ASSERT_FALSE(l.try_wait());
        }
        EXPECT_EQ(waiters.returned(), 0) << "a waiter returned before the latch opened";
        l.count_down(way.count_downs.back());
        EXPECT_TRUE(l.try_wait());
        ASSERT_TRUE(waiters.returned_within_limit(2)) << "the latch reached zero and a waiter was not woken";
    }
}

// arrive_and_wait(n) counts n, whether the latch stays closed (the thread
// then waits with the others) or opens (it returns at once and wakes them).
TEST(latch, arrive_and_wait_counts_its_whole_number) {
    {
        SCOPED_TRACE("stays closed");
        qen_kelvo::latch l(3);
        blocked_waiters waiters(1, [&] { l.wait(); });
        blocked_waiters arriving(1, [&] { l.arrive_and_wait(2); });
        EXPECT_EQ(waiters.returned() + arriving.returned(), 0);
        l.count_down(1);
        ASSERT_TRUE(l.try_wait()) << "arrive_and_wait(2) did not count 2";
        EXPECT_TRUE(waiters.returned_within_limit(1));
        EXPECT_TRUE(arriving.returned_within_limit(1));
    }
    for (const bool library : {true, false}) {
        SCOPED_TRACE(library ? "opens, on a library thread" : "opens, on a std::thread");
        qen_kelvo::latch l(3);
        blocked_waiters waiters(1, [&] { l.wait(); });
        l.count_down(1);
        std::atomic<bool> open_after{false};
        const auto last = [&] {
            l.arrive_and_wait(2);
            open_after = l.try_wait();
        };
        // A latch left closed would keep this thread for good: past the
        // limit a library thread is interrupted, a std::thread let go by
        // opening the latch.
        bool in_time;
        if (library) {
            gated_thread t(last);
            t.release();
            in_time = t.ends_within(wake_limit);
            if (!in_time) t.handle().interrupt();
            ASSERT_TRUE(t.finish());
        } else {
            side_call call(last);
            in_time = call.returned_within(wake_limit);
            while (!l.try_wait()) l.count_down(1);
        }
        EXPECT_TRUE(in_time) << "arrive_and_wait(2) on a latch at 2 did not open it";
        EXPECT_TRUE(open_after.load());
        EXPECT_TRUE(waiters.returned_within_limit(1));
    }
}

// The count_down that opens the latch cannot fall between a waiter's look
// at the counter and its wait. Forced schedule: the waiter is stopped in
// the set-up of its wait, after it has seen the latch closed and before it
// is inside the condition, while the count_down that opens the latch runs
// (a sound latch holds it back until the waiter is inside, by the latch's
// lock; an opening that does not take that lock gets through at once). The
// waiter must then return. The wait's interruption point on entry takes
// state_mutex only when a request is pending, and none is here: the first
// lock of state_mutex that the waiter makes is its wait's set-up.
TEST(latch, opening_while_a_waiter_sets_up_its_wait_is_not_lost) {
    for (const bool arrive : {false, true}) {
        if (HasFailure()) return;
        SCOPED_TRACE(arrive ? "arrive_and_wait" : "wait");
        qen_kelvo::latch l(arrive ? 2 : 1);
        event started, go;
        gated_thread waiter([&] {
            started.set();
            go.wait();
            if (arrive) {
                l.arrive_and_wait();
            } else {
                l.wait();
            }
        });
        waiter.release();
        ASSERT_TRUE(started.wait());
        bool opened_during_set_up;
        {
            stalled_wait stall(waiter);
            go.set();
            stall.until_stalled();
            side_call opener([&] { l.count_down(); });
            opened_during_set_up = opener.returned_within(200ms);
            stall.resume();
        }
        if (!waiter.ends_within(wake_limit)) {
            ADD_FAILURE() << "the wake-up of the opening count_down was lost"
                          << (opened_during_set_up ? " (it opened the latch while the waiter set up its wait)" : "");
            waiter.handle().interrupt();
        }
        ASSERT_TRUE(waiter.finish());
        EXPECT_TRUE(l.try_wait());
        qk_test::reset();
    }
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
    // The checks come before each wait, which would block for good where
    // they fail.
    auto token = b.arrive(2);  // two arrivals of one thread
    ASSERT_EQ(completions.load(), 0) << "the phase completed before its last arrival";
    b.arrive_and_drop();  // the third, which leaves for good
    ASSERT_EQ(completions.load(), 1);
    b.wait(std::move(token));  // that phase ended: returns at once
    // Now two arrivals make a phase.
    auto second = b.arrive();
    ASSERT_EQ(completions.load(), 1) << "the phase completed before its last arrival";
    auto third = b.arrive();
    ASSERT_EQ(completions.load(), 2) << "arrive_and_drop did not lower the count of the next phase";
    b.wait(std::move(second));
    b.wait(std::move(third));
    // And so does every later phase.
    auto fourth = b.arrive();
    b.wait(b.arrive());
    b.wait(std::move(fourth));
    EXPECT_EQ(completions.load(), 3);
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


template <class Clock>
void timed_acquire_on(const char* clock_name) {
    SCOPED_TRACE(clock_name);
    qen_kelvo::counting_semaphore<> s(0);
    // Measured on its own clock: the system clock may run at another pace
    // than the steady one while it is being corrected.
    const auto deadline = Clock::now() + 30ms;
    EXPECT_FALSE(s.try_acquire_until(deadline));
    EXPECT_GE(Clock::now(), deadline) << "a timed acquire ended early";
    EXPECT_FALSE(s.try_acquire_until(Clock::now() - 1h));  // passed: one try
    s.release();
    EXPECT_TRUE(s.try_acquire_until(Clock::now() - 1h));  // a free permit is taken even then
    std::thread releaser([&] { s.release(); });
    EXPECT_TRUE(s.try_acquire_until(Clock::now() + patience));
    releaser.join();
    EXPECT_FALSE(s.try_acquire());
}

TEST(semaphore, timed_acquire_on_every_clock) {
    timed_acquire_on<std::chrono::steady_clock>("steady clock");
    timed_acquire_on<std::chrono::system_clock>("system clock");
    timed_acquire_on<qk_time::foreign_clock>("a clock of the user's");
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

// release(n) adds n permits in one call and wakes up to n of the threads
// blocked in acquire(): with three waiters, a release of 1, 2, 3 or 4 lets
// exactly that many (at most three) through, and the permits beyond them
// stay for later.
TEST(semaphore, release_of_n_counts_n_permits_and_wakes_up_to_n_waiters) {
    constexpr int waiter_count = 3;
    for (const int n : {1, 2, 3, 4}) {
        qen_kelvo::counting_semaphore<> s(0);
        s.release(n);  // nobody waits: all n are there to take
        for (int i = 0; i < n; ++i) ASSERT_TRUE(s.try_acquire()) << "release(" << n << ") did not count " << n << " permits";
        ASSERT_FALSE(s.try_acquire());
    }
    for (const int n : {1, 2, 3, 4}) {
        SCOPED_TRACE("release(" + std::to_string(n) + ")");
        qen_kelvo::counting_semaphore<> s(0);
        blocked_waiters waiters(waiter_count, [&] { s.acquire(); });
        s.release(n);
        const int through = std::min(n, waiter_count);
        ASSERT_TRUE(waiters.returned_within_limit(through))
            << waiters.returned() << " of " << through << " waiters woken for " << n << " permits";
        EXPECT_LE(waiters.returned(), through) << "more waiters went through than permits were released";
        for (int extra = through; extra < n; ++extra) EXPECT_TRUE(s.try_acquire()) << "a released permit is missing";
        EXPECT_FALSE(s.try_acquire()) << "a permit was made";
        // The rest are still waiting, and one permit each lets them out.
        s.release(waiter_count - waiters.returned());
        ASSERT_TRUE(waiters.returned_within_limit(waiter_count)) << "a waiter was not woken by the permits released for it";
    }
}

// A waiter that is woken by a release and interrupted passes the wake-up
// on: with two waiters and one permit released, the permit is always
// taken. Forced schedule: the first waiter's request is set without waking
// it, so that the release's one wake-up reaches it with the request
// pending (the native condition wakes its earliest waiter first); it leaves
// by thread_interrupted, and the second waiter must get the permit.
TEST(semaphore, a_waiter_interrupted_as_it_is_woken_loses_no_permit) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        qen_kelvo::counting_semaphore<> s(0);
        blocked_waiters waiters(2, [&] { s.acquire(); });
        under_state_lock(waiters[0].record(), [](auto& r) { return r.interrupt_pending = true; });
        s.release();
        ASSERT_TRUE(waiters.returned_within_limit(1))
            << (waiters.interrupted() != 0 ? "the interrupted waiter kept the wake-up: the permit is lost"
                                           : "the release woke nobody");
        EXPECT_FALSE(s.try_acquire()) << "a permit was made";
    }
}

}  // namespace
