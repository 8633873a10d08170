// A condition may be destroyed as soon as every thread blocked on it has
// been notified, while those threads have not yet left their waits: the
// notifier, holding the waiters' mutex, notifies and deletes the condition
// at once (a one-shot event). Every wait form, on library threads and
// std::threads, with interruptions racing the destruction. Run under the
// address and thread sanitizers, a waiter that touched the freed condition
// is reported; without them the rounds hang or crash.
#include "test_time.hpp"
#include "wait_test_support.hpp"
#include "../stress/stress_support.hpp"

#include <qen_kelvo/diagnostics.hpp>
#include <qen_kelvo/thread.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qk_unit;
using qen_kelvo::condition_variable;
using qen_kelvo::mutex;
using qen_kelvo::thread_interrupted;
using qen_kelvo::unique_lock;

using wait_for_flag = void (*)(condition_variable&, unique_lock<mutex>&, const bool&);

// Each form waits until the flag is set; none looks at the condition once
// the flag is seen.
const wait_for_flag wait_forms[] = {
    [](condition_variable& cv, unique_lock<mutex>& l, const bool& f) { cv.wait(l, [&] { return f; }); },
    [](condition_variable& cv, unique_lock<mutex>& l, const bool& f) {
        while (!f) cv.wait(l);
    },
    [](condition_variable& cv, unique_lock<mutex>& l, const bool& f) {
        (void)cv.wait_for(l, std::chrono::hours(1), [&] { return f; });
    },
    [](condition_variable& cv, unique_lock<mutex>& l, const bool& f) {
        (void)cv.wait_until(l, std::chrono::steady_clock::now() + std::chrono::hours(1), [&] { return f; });
    },
    [](condition_variable& cv, unique_lock<mutex>& l, const bool& f) {
        (void)cv.wait_until(l, std::chrono::system_clock::now() + std::chrono::hours(1), [&] { return f; });
    },
    [](condition_variable& cv, unique_lock<mutex>& l, const bool& f) {
        while (!f) (void)cv.do_wait_until(l, qk_time::deadline_after(std::chrono::hours(1)));
    },
};
constexpr int form_count = sizeof(wait_forms) / sizeof(wait_forms[0]);

struct shared_round {
    mutex m;
    condition_variable* cv = nullptr;  // guarded by m; deleted by the notifier
    bool flag = false;                 // guarded by m
    int waiting = 0;                   // guarded by m
};

// Round after round: a new condition on the heap, three waiters (two
// library threads, one std::thread) each in a different wait form, all
// inside their waits; the notifier sets the flag, notifies all and deletes
// the condition while it still holds the mutex. With `interrupting`, a
// thread interrupts the library waiters throughout, so requests meet the
// wake-up and the destruction.
void notify_then_destroy(bool interrupting) {
    constexpr int rounds = 400;
    constexpr int waiter_count = 3;
    qk_stress::watchdog dog;
    shared_round s;
    std::mutex ctl_m;
    std::condition_variable ctl_cv;
    int go = 0, done = 0;
    bool quit = false;
    std::atomic<int> interrupted{0};

    auto waiter = [&](int who) {
        for (int round = 1;; ++round) {
            {
                std::unique_lock<std::mutex> l(ctl_m);
                ctl_cv.wait(l, [&] { return quit || go >= round; });
                if (quit) return;
            }
            try {
                unique_lock<mutex> l(s.m);
                ++s.waiting;
                condition_variable& cv = *s.cv;
                wait_forms[(round + who) % form_count](cv, l, s.flag);
            } catch (const thread_interrupted&) {
                ++interrupted;
            }
            {
                std::lock_guard<std::mutex> g(ctl_m);
                ++done;
            }
            ctl_cv.notify_all();
        }
    };
    std::vector<qen_kelvo::thread> library;
    library.emplace_back([&] { waiter(0); });
    library.emplace_back([&] { waiter(1); });
    std::thread plain([&] { waiter(2); });

    std::atomic<bool> stop_interrupting{false};
    std::thread interrupter;
    if (interrupting) {
        interrupter = std::thread([&] {
            while (!stop_interrupting) {
                for (qen_kelvo::thread& t : library) t.interrupt();
                std::this_thread::yield();
            }
        });
    }

    for (int round = 1; round <= rounds; ++round) {
        dog.arm("notify-then-destroy round " + std::to_string(round) + ": waiters entering", qk_stress::phase_limit);
        {
            unique_lock<mutex> l(s.m);
            s.cv = new condition_variable;
            s.flag = false;
            s.waiting = 0;
        }
        {
            std::lock_guard<std::mutex> g(ctl_m);
            go = round;
            done = 0;
        }
        ctl_cv.notify_all();
        // Every waiter has entered (an interrupted one may have left again).
        ASSERT_TRUE(eventually([&] {
            unique_lock<mutex> l(s.m);
            return s.waiting == waiter_count;
        }));
        dog.arm("notify-then-destroy round " + std::to_string(round) + ": notify and destroy", qk_stress::phase_limit);
        {
            unique_lock<mutex> l(s.m);
            s.flag = true;
            s.cv->notify_all();
            delete s.cv;  // the waiters are woken, not yet returned
            s.cv = nullptr;
        }
        dog.arm("notify-then-destroy round " + std::to_string(round) + ": waiters leaving", qk_stress::phase_limit);
        std::unique_lock<std::mutex> l(ctl_m);
        ctl_cv.wait(l, [&] { return done == waiter_count; });
    }
    dog.disarm();
    stop_interrupting = true;
    if (interrupter.joinable()) interrupter.join();
    {
        std::lock_guard<std::mutex> g(ctl_m);
        quit = true;
    }
    ctl_cv.notify_all();
    for (qen_kelvo::thread& t : library) t.join();
    plain.join();
    if (interrupting) {
        EXPECT_GT(interrupted.load(), 0) << "no interruption met a wait";
    }
}

// A condition destroyed while a thread waits on it unnotified: the
// destructor waits for the waiter no longer than its bound, then says so
// and ends the program (in checked mode, after a finding that names the
// waiter), instead of hanging in silence.
void destroy_under_an_unnotified_waiter(bool checked, bool library_waiter) {
    qen_kelvo::diagnostics::set_checks(checked ? qen_kelvo::diagnostics::checks::report
                                               : qen_kelvo::diagnostics::checks::off);
    qen_kelvo::mutex m;
    auto* const cv = new qen_kelvo::condition_variable;
    bool waiting = false;  // guarded by m
    auto wait = [&] {
        qen_kelvo::this_thread::set_name("qk-forgotten");
        qen_kelvo::unique_lock<qen_kelvo::mutex> l(m);
        waiting = true;
        cv->wait(l, [] { return false; });
    };
    // Left blocked: the process ends while it waits.
    if (library_waiter) {
        new qen_kelvo::thread(wait);
    } else {
        (new std::thread(wait))->detach();
    }
    // Once the waiter set the flag and gave up m, it is inside its wait.
    for (;;) {
        qen_kelvo::lock_guard<qen_kelvo::mutex> g(m);
        if (waiting) break;
    }
    delete cv;
}

TEST(ConditionLifetimeDeathTest, DestroyedUnderAnUnnotifiedWaiterEndsTheProgramWithAMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(destroy_under_an_unnotified_waiter(false, true),
                 "qen_kelvo: condition_variable 0x[0-9a-f]+ destroyed while 1 thread waits on it: they did not leave "
                 "within 10 s, so none of them was notified; aborting");
}

TEST(ConditionLifetimeDeathTest, DestroyedUnderAnUnnotifiedWaiterIsAFindingInCheckedMode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(destroy_under_an_unnotified_waiter(true, false),
                 "qen_kelvo checks: condition 0x[0-9a-f]+ destroyed while 1 thread waits on it, never notified, by "
                 "[^\n]*\n(.*\n)*  thread \"qk-forgotten\" \\(native id [0-9]+\\) waits on it\n"
                 "  fix: notify every waiter");
}

TEST(ConditionLifetime, DestroyedRightAfterNotifyAll) { notify_then_destroy(false); }

TEST(ConditionLifetime, DestroyedRightAfterNotifyAllWhileInterruptionsRace) { notify_then_destroy(true); }

}  // namespace
