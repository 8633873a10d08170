// The checked mode's wait-for graph: a thread that waits for another (a
// join, a wait for a future whose task the other runs, or a blocking lock
// of a mutex that the other holds) while that one,
// through any chain of such waits, waits for the first, is a deadlock that
// no wake-up can end. The wait that closes the cycle is refused (a join
// or a future's wait with thread_resource_error, a lock with lock_error,
// all resource_deadlock_would_occur) after one finding that names every thread
// of the cycle, what each waits for and what each holds. Waits whose waker
// is not known (a condition, a semaphore, a promise that any thread may
// set), shared holds that a shared lock does not wait for, and chains that
// end in a thread that runs make no finding. Each scenario runs with the first thread a library thread and
// a std::thread; every wait that the test needs is seen in the thread
// report before the next step, and every wait is bounded.
#include "diagnostics_test_support.hpp"
#include "thread_sanitizer.hpp"
#include "wait_test_support.hpp"
#include "../stress/stress_support.hpp"

#include <qen_kelvo/async.hpp>
#include <qen_kelvo/condition_variable.hpp>
#include <qen_kelvo/diagnostics.hpp>
#include <qen_kelvo/future.hpp>
#include <qen_kelvo/future_compose.hpp>
#include <qen_kelvo/mutex.hpp>
#include <qen_kelvo/semaphore.hpp>
#include <qen_kelvo/shared_mutex.hpp>
#include <qen_kelvo/thread.hpp>
#include <qen_kelvo/thread_pool.hpp>
#include <qen_kelvo/thread_scope.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <tuple>

// The cycles made here on purpose are ThreadSanitizer's lock-order findings
// too.
QK_TSAN_SUPPRESSIONS("deadlock:wait_for_test.cpp\n")

namespace {

using namespace qk_diag;

// A scenario that the checks fail to break deadlocks: the watchdog names
// it instead of a hang.
class wait_for_base : public checked_test {
protected:
    void SetUp() override {
        checked_test::SetUp();
        dog.arm(::testing::UnitTest::GetInstance()->current_test_info()->name(), std::chrono::seconds(30));
    }

private:
    qk_stress::watchdog dog;
};

class wait_for : public wait_for_base, public ::testing::WithParamInterface<thread_kind> {};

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

TEST_P(wait_for, two_threads_that_each_take_the_mutex_the_other_holds_are_refused_where_the_cycle_closes) {
    qen_kelvo::mutex first, second;
    int code = 0;
    const std::string report = capture([&] {
        run_named(GetParam(), "qk-a", [&] {
            qen_kelvo::unique_lock<qen_kelvo::mutex> held(first);
            qen_kelvo::thread b = named_thread("qk-b", [&] {
                qen_kelvo::lock_guard<qen_kelvo::mutex> mine(second);
                if (!shown("qk-a", "waiting for mutex " + address(second))) return;
                try {
                    first.lock();
                    first.unlock();
                } catch (const qen_kelvo::lock_error& e) {
                    code = e.code().value();
                }
            });
            ASSERT_TRUE(shown("qk-b", "; holds " + address(second)));
            second.lock();  // blocks until b's refused lock lets it unlock
            second.unlock();
            held.unlock();
            b.join();
        });
    });
    EXPECT_EQ(code, EDEADLK) << report;
    // One deadlock (besides the lock-order finding of the new order, when
    // the graph had not seen it yet).
    EXPECT_EQ(count_of(report, "qen_kelvo checks: deadlock: "), 1) << report;
    EXPECT_NE(report.find("qen_kelvo checks: deadlock: 2 threads wait for one another"), std::string::npos) << report;
    EXPECT_NE(report.find(") is taking mutex " + address(first) + ", held by thread \"qk-a\""), std::string::npos)
        << report;
    EXPECT_NE(report.find("; holds " + address(second) + " exclusive\n"), std::string::npos) << report;
    EXPECT_NE(report.find(") waits for mutex " + address(second) + ", held by thread \"qk-b\""), std::string::npos)
        << report;
    EXPECT_NE(report.find("; holds " + address(first) + " exclusive\n"), std::string::npos) << report;
}

// A shared lock does not wait for other shared holds: two readers that
// each hold the lock shared while one waits for a mutex the other holds are
// no cycle.
TEST_P(wait_for, a_shared_lock_under_other_shared_holds_makes_no_finding) {
    qen_kelvo::shared_mutex rw;
    qen_kelvo::mutex m;
    std::atomic<bool> took{false};
    const std::string report = capture([&] {
        run_named(GetParam(), "qk-reader", [&] {
            qen_kelvo::shared_lock<qen_kelvo::shared_mutex> reading(rw);
            qen_kelvo::thread other = named_thread("qk-other", [&] {
                qen_kelvo::lock_guard<qen_kelvo::mutex> mine(m);
                if (!shown("qk-reader", "waiting for mutex " + address(m))) return;
                qen_kelvo::shared_lock<qen_kelvo::shared_mutex> also(rw);
                took = true;
            });
            ASSERT_TRUE(shown("qk-other", "; holds " + address(m)));
            m.lock();
            m.unlock();
            other.join();
        });
    });
    EXPECT_TRUE(took.load());
    EXPECT_EQ(report.find("deadlock"), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(kinds, wait_for, ::testing::Values(thread_kind::library, thread_kind::std_thread), kind_name);

// ---- futures whose task runs on a known thread ---------------------------------

// A way to run a task whose thread the checked mode knows while it runs;
// `keep` holds what it runs on until the scenario is over.
struct producer {
    const char* name;
    qen_kelvo::future<void> (*start)(std::function<void()> task, std::shared_ptr<void>& keep);
};

// A packaged task run on a library thread, joined when `keep` goes.
struct task_thread {
    qen_kelvo::thread thread;
    ~task_thread() { thread.join(); }
};

const producer producers[] = {
    {"async",
     [](std::function<void()> task, std::shared_ptr<void>&) { return qen_kelvo::async(qen_kelvo::launch::async, task); }},
    {"packaged_task",
     [](std::function<void()> task, std::shared_ptr<void>& keep) {
         qen_kelvo::packaged_task<void()> packaged(task);
         qen_kelvo::future<void> f = packaged.get_future();
         auto runner = std::make_shared<task_thread>();
         runner->thread = qen_kelvo::thread(std::move(packaged));
         keep = runner;
         return f;
     }},
    {"pool_task",
     [](std::function<void()> task, std::shared_ptr<void>& keep) {
         auto pool = std::make_shared<qen_kelvo::thread_pool>(1);
         keep = pool;
         return pool->submit(task);
     }},
    {"spawn_future",
     [](std::function<void()> task, std::shared_ptr<void>& keep) {
         auto scope = std::make_shared<qen_kelvo::thread_scope>();
         keep = scope;
         return qen_kelvo::spawn_future(*scope, task);
     }},
    {"cancellable_async",
     [](std::function<void()> task, std::shared_ptr<void>&) { return qen_kelvo::cancellable_async(task); }},
};

// Which wait closes the cycle: the future's wait (the task already waits
// for the waiter's mutex) or the task's lock (the waiter already waits).
enum class closing { future_wait, task_lock };

using future_case = std::tuple<thread_kind, const producer*, closing>;

class future_wait_for : public wait_for_base, public ::testing::WithParamInterface<future_case> {};

std::string future_case_name(const ::testing::TestParamInfo<future_case>& info) {
    const auto& [kind, made, closer] = info.param;
    return std::string(kind == thread_kind::library ? "library_thread_" : "std_thread_") + made->name +
           (closer == closing::future_wait ? "_closed_by_the_wait" : "_closed_by_the_lock");
}

// The waiter holds `m` and waits for the future of a task that takes `m`.
TEST_P(future_wait_for, a_wait_for_a_task_that_waits_for_the_waiters_mutex_is_refused) {
    const thread_kind kind = std::get<0>(GetParam());
    const producer* const made = std::get<1>(GetParam());
    const closing closer = std::get<2>(GetParam());
    qen_kelvo::mutex m;
    int wait_code = 0;
    int lock_code = 0;
    const std::string report = capture([&] {
        run_named(kind, "qk-waiter", [&] {
            qen_kelvo::unique_lock<qen_kelvo::mutex> held(m);
            std::shared_ptr<void> keep;
            qen_kelvo::future<void> f = made->start(
                [&] {
                    qen_kelvo::this_thread::set_name("qk-task");
                    if (closer == closing::task_lock && !shown("qk-waiter", "waiting on condition")) return;
                    try {
                        qen_kelvo::lock_guard<qen_kelvo::mutex> taken(m);
                    } catch (const qen_kelvo::lock_error& e) {
                        lock_code = e.code().value();
                    }
                },
                keep);
            if (closer == closing::future_wait) {
                ASSERT_TRUE(shown("qk-task", "waiting for mutex " + address(m)));
                try {
                    f.wait();
                } catch (const qen_kelvo::thread_resource_error& e) {
                    wait_code = e.code().value();
                }
                ASSERT_TRUE(f.valid());  // the refused wait leaves the future as it was
                held.unlock();
            }
            f.get();
        });
    });
    if (closer == closing::future_wait) {
        EXPECT_EQ(wait_code, EDEADLK) << report;
        EXPECT_EQ(lock_code, 0) << report;
        EXPECT_NE(report.find(") is waiting for future "), std::string::npos) << report;
        EXPECT_NE(report.find(", whose task thread \"qk-task\" (native id "), std::string::npos) << report;
        EXPECT_NE(report.find(") waits for mutex " + address(m) + ", held by thread \"qk-waiter\""),
                  std::string::npos)
            << report;
    } else {
        EXPECT_EQ(lock_code, EDEADLK) << report;
        EXPECT_NE(report.find(") is taking mutex " + address(m) + ", held by thread \"qk-waiter\""),
                  std::string::npos)
            << report;
        EXPECT_NE(report.find(") waits for future "), std::string::npos) << report;
    }
    EXPECT_EQ(count_of(report, "qen_kelvo checks: "), 1) << report;
    EXPECT_NE(report.find("qen_kelvo checks: deadlock: 2 threads wait for one another"), std::string::npos) << report;
    EXPECT_NE(report.find("; holds " + address(m) + " exclusive\n"), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(producers, future_wait_for,
                         ::testing::Combine(::testing::Values(thread_kind::library, thread_kind::std_thread),
                                            ::testing::Values(&producers[0], &producers[1], &producers[2],
                                                              &producers[3], &producers[4]),
                                            ::testing::Values(closing::future_wait, closing::task_lock)),
                         future_case_name);

class mixed_wait_for : public wait_for_base, public ::testing::WithParamInterface<thread_kind> {};

// a holds `first` and waits for the future of b's task; b's task waits for
// `second`, held by c; c takes `first`: c -> a -> b -> c, closed by c.
TEST_P(mixed_wait_for, a_chain_of_three_through_a_future_and_two_mutexes_is_refused_where_it_closes) {
    qen_kelvo::mutex first, second;
    int code = 0;
    const std::string report = capture([&] {
        run_named(GetParam(), "qk-a", [&] {
            qen_kelvo::unique_lock<qen_kelvo::mutex> held(first);
            qen_kelvo::thread c = named_thread("qk-c", [&] {
                qen_kelvo::lock_guard<qen_kelvo::mutex> mine(second);
                if (!shown("qk-b-0", "waiting for mutex " + address(second)) || !shown("qk-a", "waiting on condition")) {
                    return;
                }
                try {
                    first.lock();
                    first.unlock();
                } catch (const qen_kelvo::lock_error& e) {
                    code = e.code().value();
                }
            });
            ASSERT_TRUE(shown("qk-c", "; holds " + address(second)));
            qen_kelvo::thread_pool pool(1, qen_kelvo::thread_pool_options{"qk-b", 0, {}});
            qen_kelvo::future<void> f = pool.submit([&] { qen_kelvo::lock_guard<qen_kelvo::mutex> taken(second); });
            f.get();
            held.unlock();
            c.join();
        });
    });
    EXPECT_EQ(code, EDEADLK) << report;
    EXPECT_EQ(count_of(report, "qen_kelvo checks: "), 1) << report;
    EXPECT_NE(report.find("qen_kelvo checks: deadlock: 3 threads wait for one another"), std::string::npos) << report;
    EXPECT_NE(report.find(") waits for future "), std::string::npos) << report;
    EXPECT_NE(report.find(", whose task thread \"qk-b-0\" (native id "), std::string::npos) << report;
    EXPECT_NE(report.find(") waits for mutex " + address(second) + ", held by thread \"qk-c\""), std::string::npos)
        << report;
}

// Waits whose waker the library cannot know: the waiter holds `m` while a
// task that waits for `m` runs, and a third thread wakes the waiter.
struct unknown_waker {
    const char* name;
    // Blocks until `wake` is called.
    void (*wait)(void* self);
    void (*wake)(void* self);
};

struct waker_objects {
    qen_kelvo::promise<void> promise;
    qen_kelvo::future<void> future = promise.get_future();
    qen_kelvo::counting_semaphore<1> semaphore{0};
};

const unknown_waker unknown_wakers[] = {
    {"promise", [](void* p) { static_cast<waker_objects*>(p)->future.get(); },
     [](void* p) { static_cast<waker_objects*>(p)->promise.set_value(); }},
    {"semaphore", [](void* p) { static_cast<waker_objects*>(p)->semaphore.acquire(); },
     [](void* p) { static_cast<waker_objects*>(p)->semaphore.release(); }},
};

class unknown_wait_for : public wait_for_base,
                         public ::testing::WithParamInterface<std::tuple<thread_kind, const unknown_waker*>> {};

TEST_P(unknown_wait_for, a_wait_whose_waker_is_unknown_makes_no_finding) {
    const thread_kind kind = std::get<0>(GetParam());
    const unknown_waker* const waker = std::get<1>(GetParam());
    qen_kelvo::mutex m;
    waker_objects objects;
    std::atomic<int> steps{0};
    const std::string report = capture([&] {
        run_named(kind, "qk-waiter", [&] {
            qen_kelvo::unique_lock<qen_kelvo::mutex> held(m);
            qen_kelvo::thread blocked = named_thread("qk-blocked", [&] {
                qen_kelvo::lock_guard<qen_kelvo::mutex> taken(m);
                ++steps;
            });
            qen_kelvo::thread wakes = named_thread("qk-waker", [&] {
                if (!shown("qk-blocked", "waiting for mutex " + address(m))) return;
                if (!shown("qk-waiter", "waiting on ")) return;
                ++steps;
                waker->wake(&objects);
            });
            ASSERT_TRUE(shown("qk-blocked", "waiting for mutex " + address(m)));
            waker->wait(&objects);
            held.unlock();
            wakes.join();
            blocked.join();
        });
    });
    EXPECT_EQ(steps.load(), 2);
    EXPECT_EQ(report, "");
}

INSTANTIATE_TEST_SUITE_P(wakers, unknown_wait_for,
                         ::testing::Combine(::testing::Values(thread_kind::library, thread_kind::std_thread),
                                            ::testing::Values(&unknown_wakers[0], &unknown_wakers[1])),
                         [](const ::testing::TestParamInfo<std::tuple<thread_kind, const unknown_waker*>>& info) {
                             return std::string(std::get<0>(info.param) == thread_kind::library ? "library_thread_"
                                                                                                 : "std_thread_") +
                                    std::get<1>(info.param)->name;
                         });

INSTANTIATE_TEST_SUITE_P(kinds, mixed_wait_for, ::testing::Values(thread_kind::library, thread_kind::std_thread),
                         kind_name);

}  // namespace
