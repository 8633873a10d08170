// The checked mode's wait-for graph: a thread that waits for another (a
// join, or a blocking lock of a mutex that the other holds) while that one,
// through any chain of such waits, waits for the first, is a deadlock that
// no wake-up can end. The wait that closes the cycle is refused (a join
// with thread_resource_error, a lock with lock_error, both
// resource_deadlock_would_occur) after one finding that names every thread
// of the cycle, what each waits for and what each holds. Waits whose waker
// is not known (a condition) and chains that end in a thread that runs make
// no finding. Each scenario runs with the first thread a library thread and
// a std::thread; every wait that the test needs is seen in the thread
// report before the next step, and every wait is bounded.
#include "diagnostics_test_support.hpp"
#include "thread_sanitizer.hpp"
#include "wait_test_support.hpp"
#include "../stress/stress_support.hpp"

#include <qen_kelvo/condition_variable.hpp>
#include <qen_kelvo/diagnostics.hpp>
#include <qen_kelvo/mutex.hpp>
#include <qen_kelvo/thread.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>

// The cycles made here on purpose are ThreadSanitizer's lock-order findings
// too.
QK_TSAN_SUPPRESSIONS("deadlock:wait_for_test.cpp\n")

namespace {

using namespace qk_diag;

// A scenario that the checks fail to break deadlocks: the watchdog names
// it instead of a hang.
class wait_for : public checked_test, public ::testing::WithParamInterface<thread_kind> {
protected:
    void SetUp() override {
        checked_test::SetUp();
        dog.arm(::testing::UnitTest::GetInstance()->current_test_info()->name(), std::chrono::seconds(30));
    }

private:
    qk_stress::watchdog dog;
};

// True once the thread report's line of the thread named `name` contains
// `state`.
bool shown(const char* name, const std::string& state) {
    return qk_unit::eventually([&] {
        const std::string report = "\n" + qen_kelvo::diagnostics::thread_report();
        const std::size_t at = report.find("\nthread \"" + std::string(name) + "\"");
        return at != std::string::npos && report.substr(at, report.find('\n', at + 1) - at).find(state) != std::string::npos;
    });
}

// A library thread named `name` that runs `body`.
qen_kelvo::thread named_thread(const char* name, std::function<void()> body) {
    return qen_kelvo::thread([name, body = std::move(body)] {
        qen_kelvo::this_thread::set_name(name);
        body();
    });
}

TEST_P(wait_for, a_join_of_a_thread_that_waits_for_a_held_mutex_is_refused) {
    qen_kelvo::mutex m;
    bool refused = false;
    const std::string report = capture([&] {
        run_named(GetParam(), "qk-joiner", [&] {
            m.lock();
            qen_kelvo::thread blocked = named_thread("qk-blocked", [&] {
                m.lock();
                m.unlock();
            });
            ASSERT_TRUE(shown("qk-blocked", "waiting for mutex " + address(m)));
            try {
                blocked.join();
            } catch (const qen_kelvo::thread_resource_error& e) {
                refused = e.code().value() == EDEADLK;
            }
            m.unlock();
            if (blocked.joinable()) blocked.join();
        });
    });
    EXPECT_TRUE(refused) << report;
    EXPECT_EQ(count_of(report, "qen_kelvo checks: "), 1) << report;
    EXPECT_NE(report.find("qen_kelvo checks: deadlock: 2 threads wait for one another"), std::string::npos) << report;
    EXPECT_NE(report.find("\"qk-joiner\" (native id "), std::string::npos) << report;
    EXPECT_NE(report.find(") is joining thread \"qk-blocked\""), std::string::npos) << report;
    EXPECT_NE(report.find(") waits for mutex " + address(m) + ", held by thread \"qk-joiner\""), std::string::npos)
        << report;
    EXPECT_NE(report.find("; holds " + address(m) + " exclusive\n"), std::string::npos) << report;
    EXPECT_NE(report.find("\n  fix: "), std::string::npos) << report;
}

TEST_P(wait_for, a_lock_of_a_mutex_held_by_the_thread_that_joins_this_one_is_refused) {
    qen_kelvo::mutex m;
    int code = 0;
    const std::string report = capture([&] {
        run_named(GetParam(), "qk-joiner", [&] {
            m.lock();
            qen_kelvo::thread joined = named_thread("qk-joined", [&] {
                if (!shown("qk-joiner", ": joining thread \"qk-joined\"")) return;
                try {
                    m.lock();
                    m.unlock();
                } catch (const qen_kelvo::lock_error& e) {
                    code = e.code().value();
                }
            });
            joined.join();  // ends when the refused lock lets the thread end
            m.unlock();
        });
    });
    EXPECT_EQ(code, EDEADLK) << report;
    EXPECT_EQ(count_of(report, "qen_kelvo checks: "), 1) << report;
    EXPECT_NE(report.find(") is taking mutex " + address(m) + ", held by thread \"qk-joiner\""), std::string::npos)
        << report;
    EXPECT_NE(report.find(") joins thread \"qk-joined\""), std::string::npos) << report;
}

TEST_P(wait_for, a_chain_of_three_through_a_join_and_two_mutexes_is_refused_where_it_closes) {
    qen_kelvo::mutex first, second;
    int code = 0;
    const std::string report = capture([&] {
        run_named(GetParam(), "qk-a", [&] {
            first.lock();
            // c holds `second` and, once b waits for it and a joins b,
            // takes `first`: c -> a (holds first) -> b (joined) -> c.
            qen_kelvo::thread c = named_thread("qk-c", [&] {
                second.lock();
                if (shown("qk-b", "waiting for mutex " + address(second)) && shown("qk-a", ": joining")) {
                    try {
                        first.lock();
                        first.unlock();
                    } catch (const qen_kelvo::lock_error& e) {
                        code = e.code().value();
                    }
                }
                second.unlock();
            });
            ASSERT_TRUE(shown("qk-c", "; holds " + address(second)));
            qen_kelvo::thread b = named_thread("qk-b", [&] {
                second.lock();
                second.unlock();
            });
            b.join();
            first.unlock();
            c.join();
        });
    });
    EXPECT_EQ(code, EDEADLK) << report;
    EXPECT_NE(report.find("qen_kelvo checks: deadlock: 3 threads wait for one another"), std::string::npos) << report;
    EXPECT_NE(report.find("\"qk-c\" (native id "), std::string::npos) << report;
    EXPECT_NE(report.find(") joins thread \"qk-b\""), std::string::npos) << report;
    EXPECT_NE(report.find(") waits for mutex " + address(second) + ", held by thread \"qk-c\""), std::string::npos)
        << report;
}

TEST_P(wait_for, waits_that_a_running_thread_or_a_notification_ends_make_no_finding) {
    qen_kelvo::mutex m, gate;
    qen_kelvo::condition_variable cond;
    bool go = false;
    std::atomic<bool> release{false};
    std::atomic<int> steps{0};
    const std::string report = capture([&] {
        run_named(GetParam(), "qk-joiner", [&] {
            m.lock();
            // A thread that waits for a mutex held by a third thread, which
            // runs: the join waits, and no cycle closes.
            qen_kelvo::thread owner = named_thread("qk-owner", [&] {
                qen_kelvo::lock_guard<qen_kelvo::mutex> held(gate);
                while (!release.load()) qen_kelvo::this_thread::yield();
            });
            qen_kelvo::thread waiter = named_thread("qk-waiter", [&] {
                if (!shown("qk-owner", "; holds " + address(gate))) return;
                ++steps;
                gate.lock();
                gate.unlock();
                // A condition wait, while the joiner holds `m`: its waker is
                // not known, so it is no edge.
                qen_kelvo::unique_lock<qen_kelvo::mutex> lock(gate);
                cond.wait(lock, [&] { return go; });
                ++steps;
            });
            qen_kelvo::thread releaser = named_thread("qk-releaser", [&] {
                // Both waits are seen while the joiner holds `m` and joins.
                if (!shown("qk-waiter", "waiting for mutex " + address(gate))) return;
                if (!shown("qk-joiner", ": joining")) return;
                ++steps;
                release = true;
                if (!shown("qk-waiter", "waiting on condition")) return;
                ++steps;
                qen_kelvo::lock_guard<qen_kelvo::mutex> lock(gate);
                go = true;
                cond.notify_all();
            });
            waiter.join();
            m.unlock();
            releaser.join();
            owner.join();
        });
    });
    EXPECT_EQ(steps.load(), 4);
    EXPECT_EQ(report, "");
}

INSTANTIATE_TEST_SUITE_P(kinds, wait_for, ::testing::Values(thread_kind::library, thread_kind::std_thread), kind_name);

}  // namespace
