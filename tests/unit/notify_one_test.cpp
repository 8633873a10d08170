// condition_variable::notify_one(): it wakes a waiter, and a waiter that is
// both notified and interrupted never swallows the notification (it either
// returns normally with its request left pending, or it throws and another
// waiter is woken).
#include "test_time.hpp"
#include "wait_test_support.hpp"

#include <qen_kelvo/thread.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace qk_unit;
using qen_kelvo::condition_variable;
using qen_kelvo::cv_status;
using qen_kelvo::mutex;
using qen_kelvo::thread_interrupted;
using qen_kelvo::unique_lock;

TEST(NotifyOne, WithNoWaiterDoesNothing) {
    condition_variable cv;
    cv.notify_one();
    cv.notify_one();
}

// A wait form run in a predicate loop, as a consumer of a queue does.
struct wait_form {
    const char* name;
    void (*wait)(condition_variable&, unique_lock<mutex>&, const std::function<bool()>&);
};

const wait_form wait_forms[] = {
    {"wait_predicate",
     [](condition_variable& cv, unique_lock<mutex>& l, const std::function<bool()>& p) { cv.wait(l, p); }},
    {"wait_for_predicate",
     [](condition_variable& cv, unique_lock<mutex>& l, const std::function<bool()>& p) {
         (void)cv.wait_for(l, std::chrono::hours(1), p);
     }},
    {"wait_until_steady",
     [](condition_variable& cv, unique_lock<mutex>& l, const std::function<bool()>& p) {
         const auto end = std::chrono::steady_clock::now() + std::chrono::hours(1);
         while (!p()) (void)cv.wait_until(l, end);
     }},
    {"wait_until_system",
     [](condition_variable& cv, unique_lock<mutex>& l, const std::function<bool()>& p) {
         const auto end = std::chrono::system_clock::now() + std::chrono::hours(1);
         while (!p()) (void)cv.wait_until(l, end);
     }},
    {"do_wait_until",
     [](condition_variable& cv, unique_lock<mutex>& l, const std::function<bool()>& p) {
         while (!p()) (void)cv.do_wait_until(l, qk_time::deadline_after(std::chrono::hours(1)));
     }},
};

// How the library thread's request reaches it in a round.
enum class request { racing, after_the_wait };

// Round after round, an interruptible library thread enters the wait first
// (so that notify_one() is likely to choose it) and a std::thread second;
// one token is published with notify_one() and the library thread gets a
// request. The token must always be taken: a notified waiter that left by
// thread_interrupted without passing the notification on would leave the
// other waiter asleep with the token there.
//
// racing: interrupt() a varying moment after the notification.
// after_the_wait: the request is set on the record without a wake-up before
// the notification, as when interrupt() comes just after the notified
// waiter withdrew from the condition and before its interruption point (a
// window too short to hit by timing alone).
void run_rounds(const wait_form& form, int rounds, request how) {

    mutex m;
    condition_variable cv;
    int tokens = 0, waiting = 0;  // guarded by m
    bool round_over = false;      // guarded by m

    // Round control on standard primitives.
    std::mutex ctl_m;
    std::condition_variable ctl_cv;
    int go[2] = {0, 0}, done[2] = {0, 0};
    bool quit = false;

    auto worker = [&](int who) {
        for (int round = 1;; ++round) {
            {
                std::unique_lock<std::mutex> l(ctl_m);
                ctl_cv.wait(l, [&] { return quit || go[who] == round; });
                if (quit) return;
            }
            // A request that arrived after a normal return is cleared here,
            // so that it does not end the next round's wait at its entry.
            try {
                qen_kelvo::this_thread::interruption_point();
            } catch (const thread_interrupted&) {
            }
            try {
                unique_lock<mutex> l(m);
                ++waiting;
                form.wait(cv, l, [&] { return tokens > 0 || round_over; });
                if (tokens > 0) --tokens;
            } catch (const thread_interrupted&) {
            }
            {
                std::lock_guard<std::mutex> g(ctl_m);
                done[who] = round;
            }
            ctl_cv.notify_all();
        }
    };
    qen_kelvo::thread interruptible([&] { worker(0); });
    std::thread plain([&] { worker(1); });

    auto start = [&](int who, int round) {
        {
            std::lock_guard<std::mutex> g(ctl_m);
            go[who] = round;
        }
        ctl_cv.notify_all();
    };
    auto waiting_is = [&](int n) {
        unique_lock<mutex> l(m);
        return waiting == n;
    };

    const char* failure = nullptr;
    int failed_round = 0;
    for (int round = 1; round <= rounds && failure == nullptr; ++round) {
        // Once `waiting` is seen under m, the waiter is inside the wait: it
        // gives m up only there.
        start(0, round);
        if (!eventually([&] { return waiting_is(1); })) failure = "the library thread never waited";
        start(1, round);
        if (failure == nullptr && !eventually([&] { return waiting_is(2); })) {
            failure = "the std::thread never waited";
        }
        if (failure != nullptr) {
            failed_round = round;
            break;
        }
        if (how == request::after_the_wait) {
            qen_kelvo::lock_guard<mutex> g(interruptible.get_thread_info()->state_mutex);
            interruptible.get_thread_info()->interrupt_pending = true;
        }
        {
            unique_lock<mutex> l(m);
            tokens = 1;
        }
        cv.notify_one();
        if (how == request::racing) {
            for (volatile int spin = (round * 7919) % 4000; spin > 0; --spin) {
            }
            interruptible.interrupt();
        }
        if (!eventually(
                [&] {
                    unique_lock<mutex> l(m);
                    return tokens == 0;
                },
                wake_limit)) {
            failure = "the notification was lost: the token was never taken";
            failed_round = round;
        }
        {
            unique_lock<mutex> l(m);
            round_over = true;
        }
        cv.notify_all();
        {
            std::unique_lock<std::mutex> l(ctl_m);
            if (!ctl_cv.wait_for(l, patience, [&] { return done[0] == round && done[1] == round; })) {
                if (failure == nullptr) {
                    failure = "a waiter did not leave its wait after notify_all";
                    failed_round = round;
                }
            }
        }
        unique_lock<mutex> l(m);
        round_over = false;
        waiting = 0;
        tokens = 0;
    }
    EXPECT_EQ(failure, nullptr) << form.name << ": " << failure << " (round " << failed_round << ")";
    {
        std::lock_guard<std::mutex> g(ctl_m);
        quit = true;
    }
    ctl_cv.notify_all();
    if (failure != nullptr) {
        // Free any waiter still stuck, so that the threads can end.
        {
            unique_lock<mutex> l(m);
            round_over = true;
        }
        cv.notify_all();
    }
    interruptible.join();
    plain.join();
}

class NotifyOneInterrupted : public ::testing::TestWithParam<wait_form> {};

TEST_P(NotifyOneInterrupted, ARacingInterruptionLosesNoNotification) {
    run_rounds(GetParam(), 400, request::racing);
}

TEST_P(NotifyOneInterrupted, ARequestFoundAfterTheWaitLosesNoNotification) {
    run_rounds(GetParam(), 100, request::after_the_wait);
}

INSTANTIATE_TEST_SUITE_P(EveryWaitForm, NotifyOneInterrupted, ::testing::ValuesIn(wait_forms),
                         [](const ::testing::TestParamInfo<wait_form>& i) { return std::string(i.param.name); });

// notify_one() wakes a waiter on every kind of thread; with two waiters, two
// notifications wake both (each takes one token).
TEST(NotifyOne, EachNotificationWakesAWaiterOnEveryKindOfThread) {
    mutex m;
    condition_variable cv;
    int tokens = 0, waiting = 0, taken = 0;
    auto consumer = [&] {
        unique_lock<mutex> l(m);
        ++waiting;
        cv.wait(l, [&] { return tokens > 0; });
        --tokens;
        ++taken;
    };
    gated_thread library(consumer);
    library.release();
    std::thread plain(consumer);
    ASSERT_TRUE(eventually([&] {
        unique_lock<mutex> l(m);
        return waiting == 2;
    }));
    for (int i = 0; i < 2; ++i) {
        {
            unique_lock<mutex> l(m);
            ++tokens;
        }
        cv.notify_one();
    }
    EXPECT_TRUE(eventually([&] {
        unique_lock<mutex> l(m);
        return taken == 2;
    })) << "a notify_one() was lost";
    if (!library.finish()) {
        unique_lock<mutex> l(m);
        tokens = 10;
        cv.notify_all();
    }
    plain.join();
}

// notify_one() and notify_all() with no wait counted make no native call.
// A waiter's entry that races the notification must still be woken: two
// threads hand a turn to each other on one condition, each notifying after
// it has released the mutex, so that every notification races the other
// thread's entry into its wait. A notification skipped while that entry was
// not yet counted leaves the other thread asleep for good, which the
// bounded wait for the end reports (then a notify_all() under the mutex,
// with the sleeper counted, releases it).
struct ping_pong_case {
    const char* name;
    bool library_thread;  // one side on a library thread, else both std::threads
    bool timed;           // an hour-long wait_for instead of wait
    bool all;             // notify_all() instead of notify_one()
};

class NotificationRace : public ::testing::TestWithParam<ping_pong_case> {};

TEST_P(NotificationRace, AWaiterEnteringAsTheNotificationComesIsWoken) {
    const ping_pong_case c = GetParam();
    constexpr int turns = 20000;
    mutex m;
    condition_variable cv;
    int turn = 0;            // guarded by m
    bool abandon = false;    // guarded by m
    std::atomic<int> finished{0};
    auto side = [&](int parity) {
        for (;;) {
            {
                unique_lock<mutex> l(m);
                while (turn % 2 != parity && turn < turns && !abandon) {
                    if (c.timed) {
                        (void)cv.wait_for(l, std::chrono::hours(1));
                    } else {
                        cv.wait(l);
                    }
                }
                if (turn >= turns || abandon) break;
                ++turn;
            }
            if (c.all) {
                cv.notify_all();
            } else {
                cv.notify_one();
            }
        }
        finished.fetch_add(1);
    };
    std::thread plain(side, 0);
    std::thread other_plain;
    qen_kelvo::thread other_library;
    if (c.library_thread) {
        other_library = qen_kelvo::thread([&] { side(1); });
    } else {
        other_plain = std::thread(side, 1);
    }
    const bool done = eventually([&] { return finished.load() == 2; }, std::chrono::seconds(20));
    if (!done) {
        unique_lock<mutex> l(m);
        abandon = true;
        cv.notify_all();
    }
    plain.join();
    if (c.library_thread) {
        other_library.join();
    } else {
        other_plain.join();
    }
    int reached;
    {
        unique_lock<mutex> l(m);
        reached = turn;
    }
    EXPECT_TRUE(done) << "a " << (c.all ? "notify_all()" : "notify_one()") << " was lost at turn " << reached;
}

const ping_pong_case ping_pong_cases[] = {
    {"library_and_std_thread_wait", true, false, false},
    {"library_and_std_thread_wait_for", true, true, false},
    {"std_threads_wait", false, false, false},
    {"library_and_std_thread_wait_notify_all", true, false, true},
    {"library_and_std_thread_wait_for_notify_all", true, true, true},
    {"std_threads_wait_notify_all", false, false, true},
};

INSTANTIATE_TEST_SUITE_P(Forms, NotificationRace, ::testing::ValuesIn(ping_pong_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
