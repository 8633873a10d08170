// condition_variable_any: every wait form with every kind of lock (the
// library's unique_lock and shared_lock, the standard's unique_lock, a
// user's own lock), on library threads and std::threads; interruption of
// each form with the caller's lock held again; timed forms that never end
// early on any clock; no notification lost to an interruption; destruction
// right after the notification while the waiters are still leaving; a
// notification in the window between giving up the lock and the wait.
#include <qen_kelvo/condition_variable_any.hpp>
#include <qen_kelvo/shared_mutex.hpp>
#include <qen_kelvo/thread.hpp>

#include "locking_test_support.hpp"
#include "test_time.hpp"
#include "thread_test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace qk = qen_kelvo;
using namespace std::chrono_literals;
using qk::cv_status;
using std::chrono::steady_clock;
using std::chrono::system_clock;

using qk_time::half_speed_clock;

// A user's own BasicLockable that tells whether it is held.
class counting_lock {
public:
    void lock() {
        m_.lock();
        held_ = true;
    }
    void unlock() {
        held_ = false;
        m_.unlock();
    }
    bool held() const { return held_.load(); }

private:
    std::mutex m_;
    std::atomic<bool> held_{false};
};

// The waits under test, each run until `ready()` as a consumer runs them.
// Each form loops over its own wake-ups.
using any_wait = std::function<void(qk::condition_variable_any&, const std::function<void()>& wait_on,
                                    const std::function<bool()>& ready)>;

// One lock kind: builds a lock held on `m` by the calling thread and runs
// a wait form with it, reporting whether the lock was held when the wait
// returned or threw.
struct lock_kind {
    const char* name;
    // Runs `form` with a held lock of this kind; `held_after` is set to
    // whether the lock was held when the form left.
    std::function<void(qk::condition_variable_any&, const std::function<bool()>& ready, int form,
                       bool& held_after)>
        run;
};

// The forms: 0 wait(pred), 1 wait() loop, 2 wait_for(pred), 3 wait_until
// steady loop, 4 wait_until system(pred), 5 wait_until on another clock.
constexpr int form_count = 6;
const char* const form_names[form_count] = {"wait(pred)",         "wait()",
                                            "wait_for(pred)",     "wait_until(steady)",
                                            "wait_until(system, pred)", "wait_until(other clock)"};

template <class Lock>
void run_form(qk::condition_variable_any& cv, Lock& lock, const std::function<bool()>& ready, int form) {
    const auto far = 1h;
    switch (form) {
    case 0:
        cv.wait(lock, ready);
        break;
    case 1:
        while (!ready()) cv.wait(lock);
        break;
    case 2:
        (void)cv.wait_for(lock, far, ready);
        break;
    case 3: {
        const auto end = steady_clock::now() + far;
        while (!ready()) (void)cv.wait_until(lock, end);
        break;
    }
    case 4:
        (void)cv.wait_until(lock, system_clock::now() + far, ready);
        break;
    default: {
        const auto end = half_speed_clock::now() + far;
        while (!ready()) (void)cv.wait_until(lock, end);
        break;
    }
    }
}

// The mutexes are shared by the waiters and the notifier of one test.
struct mutexes {
    qk::mutex plain;
    qk::shared_mutex shared;
    std::mutex standard;
    counting_lock own;
};

std::vector<lock_kind> lock_kinds(mutexes& m) {
    return {
        {"qen_kelvo::unique_lock",
         [&m](qk::condition_variable_any& cv, const std::function<bool()>& ready, int form, bool& held_after) {
             qk::unique_lock<qk::mutex> lock(m.plain);
             try {
                 run_form(cv, lock, ready, form);
             } catch (...) {
                 held_after = lock.owns_lock() && qk_unit::is_locked(m.plain);
                 throw;
             }
             held_after = lock.owns_lock() && qk_unit::is_locked(m.plain);
         }},
        {"qen_kelvo::shared_lock",
         [&m](qk::condition_variable_any& cv, const std::function<bool()>& ready, int form, bool& held_after) {
             qk::shared_lock<qk::shared_mutex> lock(m.shared);
             const auto check = [&] {
                 // Held shared: a writer could not get in.
                 auto writer = std::async(std::launch::async, [&] {
                     const bool w = m.shared.try_lock();
                     if (w) m.shared.unlock();
                     return w;
                 });
                 return lock.owns_lock() && !writer.get();
             };
             try {
                 run_form(cv, lock, ready, form);
             } catch (...) {
                 held_after = check();
                 throw;
             }
             held_after = check();
         }},
        {"std::unique_lock",
         [&m](qk::condition_variable_any& cv, const std::function<bool()>& ready, int form, bool& held_after) {
             std::unique_lock<std::mutex> lock(m.standard);
             try {
                 run_form(cv, lock, ready, form);
             } catch (...) {
                 held_after = lock.owns_lock();
                 throw;
             }
             held_after = lock.owns_lock();
         }},
        {"a user's lock",
         [&m](qk::condition_variable_any& cv, const std::function<bool()>& ready, int form, bool& held_after) {
             m.own.lock();
             try {
                 run_form(cv, m.own, ready, form);
             } catch (...) {
                 held_after = m.own.held();
                 m.own.unlock();
                 throw;
             }
             held_after = m.own.held();
             m.own.unlock();
         }},
    };
}

// Runs `body` on a library thread or on a std::thread and waits for it.
void on_thread(bool library_thread, const std::function<void()>& body) {
    if (library_thread) {
        qk::thread t(body);
        qk_test::join_or_die(t, "a waiter");
    } else {
        auto done = std::async(std::launch::async, body);
        qk_unit::ready_or_die(done, "a waiter");
        done.get();
    }
}

TEST(ConditionVariableAny, EveryFormWithEveryLockIsWokenByANotification) {
    mutexes m;
    for (const lock_kind& kind : lock_kinds(m)) {
        for (int form = 0; form < form_count; ++form) {
            for (bool library_thread : {true, false}) {
                for (bool notify_one : {true, false}) {
                    SCOPED_TRACE(std::string(kind.name) + " " + form_names[form] +
                                 (library_thread ? " on a library thread" : " on a std::thread") +
                                 (notify_one ? " notify_one" : " notify_all"));
                    qk::condition_variable_any cv;
                    std::atomic<bool> flag{false};
                    std::atomic<bool> waiting{false};
                    bool held_after = false;
                    std::thread notifier([&] {
                        while (!waiting.load()) std::this_thread::yield();
                        // The flag is set without the waiter's lock; the
                        // waiter may miss it only if a notification is lost.
                        flag = true;
                        const auto end = steady_clock::now() + qk_unit::patience;
                        while (waiting.load() && steady_clock::now() < end) {
                            if (notify_one) {
                                cv.notify_one();
                            } else {
                                cv.notify_all();
                            }
                            std::this_thread::sleep_for(1ms);
                        }
                    });
                    on_thread(library_thread, [&] {
                        kind.run(cv, [&] { return waiting = true, flag.load(); }, form, held_after);
                        waiting = false;
                    });
                    notifier.join();
                    EXPECT_TRUE(flag.load());
                    EXPECT_TRUE(held_after) << "the caller's lock is held again on return";
                }
            }
        }
    }
}

TEST(ConditionVariableAny, EveryFormIsAnInterruptionPointAndLeavesTheLockHeld) {
    mutexes m;
    for (const lock_kind& kind : lock_kinds(m)) {
        for (int form = 0; form < form_count; ++form) {
            for (bool pending_on_entry : {true, false}) {
                SCOPED_TRACE(std::string(kind.name) + " " + form_names[form] +
                             (pending_on_entry ? " request pending on entry" : " request while waiting"));
                qk::condition_variable_any cv;
                std::atomic<bool> waiting{false};
                std::atomic<int> outcome{0};  // 1 interrupted with the lock held, 2 without, 3 returned
                bool held_after = false;
                qk_test::latch go;
                qk::thread t([&] {
                    go.wait();
                    try {
                        kind.run(cv, [&] { return waiting = true, false; }, form, held_after);
                        outcome = 3;
                    } catch (const qk::thread_interrupted&) {
                        outcome = held_after ? 1 : 2;
                    }
                });
                if (pending_on_entry) {
                    t.interrupt();
                    go.count_down();
                } else {
                    go.count_down();
                    const auto end = steady_clock::now() + qk_unit::patience;
                    while (!waiting.load() && steady_clock::now() < end) std::this_thread::yield();
                    // The request may come just before the waiter is inside
                    // its native wait: it is seen on entry or wakes it.
                    t.interrupt();
                }
                qk_test::join_or_die(t, "an interrupted waiter");
                EXPECT_EQ(outcome.load(), 1) << "1: interrupted, lock held; 2: lock not held; 3: returned";
            }
        }
    }
}

TEST(ConditionVariableAny, TimedFormsNeverEndEarlyOnAnyClock) {
    qk::condition_variable_any cv;
    qk::mutex m;
    qk::unique_lock<qk::mutex> lock(m);
    constexpr auto wait = 50ms;

    auto t0 = steady_clock::now();
    while (cv.wait_for(lock, wait - (steady_clock::now() - t0)) == cv_status::no_timeout) {
    }
    EXPECT_GE(steady_clock::now() - t0, wait);
    EXPECT_TRUE(lock.owns_lock());

    t0 = steady_clock::now();
    EXPECT_FALSE(cv.wait_for(lock, wait, [] { return false; }));
    EXPECT_GE(steady_clock::now() - t0, wait);

    const auto sys_end = system_clock::now() + wait;
    EXPECT_FALSE(cv.wait_until(lock, sys_end, [] { return false; }));
    EXPECT_GE(system_clock::now(), sys_end);

    const auto half_end = half_speed_clock::now() + wait;
    t0 = steady_clock::now();
    EXPECT_FALSE(cv.wait_until(lock, half_end, [] { return false; }));
    EXPECT_GE(half_speed_clock::now(), half_end);
    EXPECT_GE(steady_clock::now() - t0, 2 * wait);

    // Passed and lowest deadlines time out at once; a true predicate is
    // returned without waiting.
    EXPECT_EQ(cv.wait_until(lock, steady_clock::time_point::min()), cv_status::timeout);
    EXPECT_EQ(cv.wait_until(lock, system_clock::time_point::min()), cv_status::timeout);
    EXPECT_EQ(cv.wait_for(lock, std::chrono::hours::min()), cv_status::timeout);
    EXPECT_TRUE(cv.wait_for(lock, -1s, [] { return true; }));
    EXPECT_TRUE(lock.owns_lock());

    // The highest mean "for ever": still waiting after a while, then notified.
    std::atomic<bool> flag{false};
    auto waiter = std::async(std::launch::async, [&] {
        qk::unique_lock<qk::mutex> l(m);
        return cv.wait_until(l, steady_clock::time_point::max(), [&] { return flag.load(); });
    });
    lock.unlock();
    EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout) << "time_point::max() overflowed";
    {
        qk::lock_guard<qk::mutex> g(m);
        flag = true;
    }
    cv.notify_all();
    qk_unit::ready_or_die(waiter, "a waiter for ever after the notification");
    EXPECT_TRUE(waiter.get());
}

TEST(ConditionVariableAny, ALockThatIsNotHeldIsRefusedByItsOwnUnlock) {
    qk::condition_variable_any cv;
    qk::mutex m;
    qk::unique_lock<qk::mutex> not_owning(m, qk::defer_lock);
    qk_unit::expect_library_error<qk::lock_error>([&] { cv.wait(not_owning); }, EPERM,
                                                  "kelvo unique_lock doesn't own the mutex");
    EXPECT_FALSE(not_owning.owns_lock());
    EXPECT_FALSE(qk_unit::is_locked(m));
    // The condition is still usable: nothing was left held.
    qk::unique_lock<qk::mutex> lock(m);
    EXPECT_EQ(cv.wait_for(lock, 1ms), cv_status::timeout);
}

// A notify_one() raced by an interruption of the waiters is never lost:
// each round one token is produced with one notify_one() while one of the
// waiters is interrupted; the token is always consumed.
TEST(ConditionVariableAny, NotifyOneIsNotLostToAnInterruption) {
    constexpr int waiters = 4;
    const int rounds = qk_test::thread_sanitizer() ? 100 : 400;
    qk::condition_variable_any cv;
    qk::shared_mutex m;  // waited on through a unique_lock of a shared mutex
    int tokens = 0;       // guarded by m
    int consumed = 0;     // guarded by m
    bool stop = false;    // guarded by m
    std::atomic<int> interrupted{0};
    std::atomic<int> rounds_done{0};
    std::atomic<bool> quitting{false};
    std::vector<qk::thread> pool;
    std::vector<std::thread> std_pool;
    const auto consumer = [&] {
        qk::unique_lock<qk::shared_mutex> lock(m);
        for (;;) {
            try {
                cv.wait(lock, [&] { return tokens > 0 || stop; });
            } catch (const qk::thread_interrupted&) {
                // Out of the race until the round is over: only a
                // notification passed on to another waiter ends it.
                interrupted.fetch_add(1);
                const int seen = rounds_done.load();
                lock.unlock();
                while (rounds_done.load() == seen && !quitting.load()) std::this_thread::yield();
                lock.lock();
                continue;
            }
            if (tokens > 0) {
                --tokens;
                ++consumed;
            } else if (stop) {
                return;
            }
        }
    };
    for (int i = 0; i < waiters; ++i) pool.emplace_back(consumer);
    std_pool.emplace_back(consumer);  // a waiter that cannot be interrupted
    for (int round = 0; round < rounds; ++round) {
        {
            qk::unique_lock<qk::shared_mutex> lock(m);
            ++tokens;
        }
        cv.notify_one();
        pool[static_cast<std::size_t>(round % waiters)].interrupt();
        const auto end = steady_clock::now() + 10s;
        bool lost = false;
        for (;;) {
            {
                qk::shared_lock<qk::shared_mutex> lock(m);
                if (consumed == round + 1) break;
            }
            if (steady_clock::now() >= end) {
                lost = true;
                break;
            }
            std::this_thread::yield();
        }
        EXPECT_FALSE(lost) << "round " << round << ": the notification was lost";
        rounds_done.store(round + 1);
        if (lost) break;
    }
    quitting = true;
    {
        qk::unique_lock<qk::shared_mutex> lock(m);
        stop = true;
    }
    cv.notify_all();
    for (auto& t : pool) qk_test::join_or_die(t, "a consumer");
    for (auto& t : std_pool) t.join();
    EXPECT_GT(interrupted.load(), 0);
}

// The owner of a one-shot event notifies and destroys the condition at once,
// while the woken waiters are still on their way out of the wait.
TEST(ConditionVariableAny, MayBeDestroyedRightAfterTheNotification) {
    const int rounds = qk_test::thread_sanitizer() ? 200 : 1000;
    for (int form : {0, 2, 3, 4, 5}) {
        SCOPED_TRACE(form_names[form]);
        for (int round = 0; round < rounds / 5; ++round) {
            auto* cv = new qk::condition_variable_any;
            qk::mutex m;
            bool flag = false;  // guarded by m
            std::atomic<int> inside{0}, left{0};
            std::vector<qk::thread> waiters;
            std::vector<std::thread> std_waiters;
            const auto body = [&, cv] {
                qk::unique_lock<qk::mutex> lock(m);
                inside.fetch_add(1);
                run_form(*cv, lock, [&] { return flag; }, form);
                left.fetch_add(1);
            };
            waiters.emplace_back(body);
            waiters.emplace_back(body);
            std_waiters.emplace_back(body);
            const auto end = steady_clock::now() + qk_unit::patience;
            while (inside.load() < 3 && steady_clock::now() < end) std::this_thread::yield();
            {
                qk::lock_guard<qk::mutex> g(m);
                flag = true;
                cv->notify_all();
                delete cv;
            }
            // A waiter left asleep cannot be woken through a destroyed
            // condition, nor joined: the program ends, saying why.
            const auto out_by = steady_clock::now() + qk_unit::wake_limit;
            while (left.load() < 3 && steady_clock::now() < out_by) std::this_thread::sleep_for(1ms);
            if (left.load() < 3) {
                std::fprintf(stderr, "FATAL: %s, round %d: %d of 3 waiters not woken by the notification made "
                                     "right before the condition was destroyed\n",
                             form_names[form], round, 3 - left.load());
                std::abort();
            }
            for (auto& w : waiters) qk_test::join_or_die(w, "a waiter of a destroyed condition");
            for (auto& w : std_waiters) w.join();
        }
    }
}

// A lock whose first unlock() calls `on_first_unlock` after releasing, so
// that a test can act in the window between a wait giving up the caller's
// lock and the wait reaching its condition.
class handing_lock {
public:
    explicit handing_lock(std::function<void()> on_first_unlock) : on_first_unlock_(std::move(on_first_unlock)) {}
    void lock() { m_.lock(); }
    void unlock() {
        m_.unlock();
        if (!handed_) {
            handed_ = true;
            on_first_unlock_();
        }
    }

private:
    std::mutex m_;
    bool handed_ = false;  // touched by the waiting thread only
    std::function<void()> on_first_unlock_;
};

// A notification made right after the wait gave up the caller's lock, before
// the wait reached its condition, is held back until the wait is in place
// and then wakes it: a notification must not find "no waiter" in that
// window. The notifier is given up to 200 ms to get through; with a sound
// condition it cannot, whatever the time, and the wait then ends.
TEST(ConditionVariableAny, ANotificationRightAfterTheLockIsGivenUpIsNotLost) {
    for (bool library_thread : {true, false}) {
        for (bool all : {false, true}) {
            SCOPED_TRACE(std::string(library_thread ? "library thread" : "std::thread") +
                         (all ? ", notify_all" : ", notify_one"));
            qk::condition_variable_any cv;
            std::promise<void> go;
            std::atomic<bool> notified{false};
            bool notified_before_wait = false;
            std::thread notifier([&] {
                go.get_future().wait();
                if (all) {
                    cv.notify_all();
                } else {
                    cv.notify_one();
                }
                notified = true;
            });
            // Where the notification got through (and so was lost), a
            // rescuer notifies until the waiter is out, so that the test
            // fails at once instead of hanging.
            std::atomic<bool> waiter_out{false};
            std::thread rescuer;
            handing_lock lock([&] {
                go.set_value();
                const auto end = steady_clock::now() + 200ms;
                while (!notified.load() && steady_clock::now() < end) std::this_thread::sleep_for(1ms);
                notified_before_wait = notified.load();
                if (notified_before_wait) {
                    rescuer = std::thread([&] {
                        while (!waiter_out.load()) {
                            cv.notify_all();
                            std::this_thread::sleep_for(1ms);
                        }
                    });
                }
            });
            // One plain wait: only the notification (or a spurious wake-up)
            // ends it.
            on_thread(library_thread, [&] {
                lock.lock();
                cv.wait(lock);
                lock.unlock();
            });
            waiter_out = true;
            if (rescuer.joinable()) rescuer.join();
            notifier.join();
            EXPECT_FALSE(notified_before_wait) << "the notification got through before the wait was in place";
        }
    }
}

}  // namespace
