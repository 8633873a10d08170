// The checked mode's findings and the thread report. Every finding is made
// on purpose, with the checks in report mode, and its printed block is
// captured from standard error: it must name the threads (by the names the
// test gives them) and say what happened. Each scenario runs on library
// threads, std::threads and raw POSIX threads. Nothing here deadlocks: the
// orders that close cycles are taken one thread after the other.
#include "diagnostics_test_support.hpp"
#include "posix_interposer.hpp"
#include "thread_sanitizer.hpp"
#include "wait_test_support.hpp"

#include <qen_kelvo/diagnostics.hpp>
#include <qen_kelvo/mutex.hpp>
#include <qen_kelvo/once.hpp>
#include <qen_kelvo/recursive_mutex.hpp>
#include <qen_kelvo/shared_mutex.hpp>
#include <qen_kelvo/thread.hpp>
#include <qen_kelvo/timed_mutex.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <mutex>
#include <thread>
#include <memory>
#include <new>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// The lock-order cycles and the destruction of a held mutex made here on
// purpose are ThreadSanitizer's findings too (and the destruction of one
// whose waiters then take it, a race to ThreadSanitizer).
QK_TSAN_SUPPRESSIONS("deadlock:diagnostics_test.cpp\ndeadlock:diagnostics_test_support.hpp\n"
                     "mutex:diagnostics_test.cpp\n"
                     "race:*a_mutex_destroyed_while_held_says_how_many_threads_wait_to_take_it*\n")

namespace {

using namespace qk_diag;
using qen_kelvo::lock_error;

// ---- lock order ------------------------------------------------------------

class lock_order : public checked_test, public ::testing::WithParamInterface<thread_kind> {};

TEST_P(lock_order, a_cycle_of_two_is_reported_once_with_both_threads) {
    qen_kelvo::mutex a, b;
    run_named(GetParam(), "qk-first", [&] { lock_both(a, b); });
    const std::string report = capture([&] { run_named(GetParam(), "qk-second", [&] { lock_both(b, a); }); });
    EXPECT_EQ(count_of(report, "qen_kelvo checks: "), 1) << report;
    EXPECT_NE(report.find("lock-order cycle of 2 mutexes"), std::string::npos) << report;
    EXPECT_NE(report.find("thread \"qk-first\" (native id "), std::string::npos) << report;
    EXPECT_NE(report.find("thread \"qk-second\" (native id "), std::string::npos) << report;
    // The acquisition that closes the cycle is still waiting; the earlier
    // one is over. Each edge shows both sites: where the held mutex was
    // taken, and where the next one is (was) being taken.
    EXPECT_NE(report.find("now: thread \"qk-second\" (native id "), std::string::npos) << report;
    EXPECT_NE(report.find(") is taking mutex " + address(a) + " while holding mutex " + address(b) + "\n" +
                          "    mutex " + address(b) + " was taken at\n      #0 "),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("    mutex " + address(a) + " is being taken at\n      #0 "), std::string::npos) << report;
    EXPECT_NE(report.find(") took mutex " + address(b) + " while holding mutex " + address(a) + "\n" +
                          "    mutex " + address(a) + " was taken at\n      #0 "),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("    mutex " + address(b) + " was taken at\n      #0 "), std::string::npos) << report;
    // Four sites, named where the program exports its symbols.
    EXPECT_EQ(count_of(report, "      #0 "), 4) << report;
    EXPECT_EQ(count_of(report, "lock_both"), 4) << report;
    // It ends with the fix: the order seen first, everywhere.
    const std::string fix = "  fix: take mutex " + address(a) + " before mutex " + address(b) +
                            " everywhere, as the earlier orders do, or hold one at a time\n";
    EXPECT_EQ(report.substr(report.size() - std::min(report.size(), fix.size())), fix) << report;

    // Seen again: no second report, in either order.
    EXPECT_EQ(capture([&] {
                  run_named(GetParam(), "qk-second", [&] { lock_both(b, a); });
                  run_named(GetParam(), "qk-first", [&] { lock_both(a, b); });
              }),
              "");
}

TEST_P(lock_order, a_cycle_of_three_across_three_threads_that_never_deadlock) {
    qen_kelvo::mutex a, b, c;
    run_named(GetParam(), "qk-ab", [&] { lock_both(a, b); });
    run_named(GetParam(), "qk-bc", [&] { lock_both(b, c); });
    const std::string report = capture([&] { run_named(GetParam(), "qk-ca", [&] { lock_both(c, a); }); });
    EXPECT_EQ(count_of(report, "qen_kelvo checks: "), 1) << report;
    EXPECT_NE(report.find("lock-order cycle of 3 mutexes"), std::string::npos) << report;
    for (const char* name : {"\"qk-ab\"", "\"qk-bc\"", "\"qk-ca\""}) {
        EXPECT_NE(report.find(name), std::string::npos) << name << "\n" << report;
    }
}

INSTANTIATE_TEST_SUITE_P(kinds, lock_order, ::testing::ValuesIn(all_thread_kinds), kind_name);

class checked : public checked_test {};

TEST_F(checked, orders_of_different_lock_forms_meet_in_one_graph) {
    // The order A then B taken through std::scoped_lock's pieces, a
    // shared hold and a timed mutex; B then A through unique_lock.
    qen_kelvo::shared_mutex a;
    qen_kelvo::timed_mutex b;
    {
        qen_kelvo::shared_lock<qen_kelvo::shared_mutex> first(a);
        qen_kelvo::unique_lock<qen_kelvo::timed_mutex> second(b);
    }
    const std::string report = capture([&] {
        qen_kelvo::unique_lock<qen_kelvo::timed_mutex> first(b);
        qen_kelvo::unique_lock<qen_kelvo::shared_mutex> second(a);
    });
    EXPECT_NE(report.find("lock-order cycle of 2 mutexes"), std::string::npos) << report;
}

TEST_F(checked, std_lock_and_scoped_lock_add_no_order_of_their_own) {
    qen_kelvo::mutex a, b;
    const std::string report = capture([&] {
        { std::scoped_lock both(a, b); }
        { std::scoped_lock both(b, a); }
        std::lock(a, b);
        a.unlock();
        b.unlock();
    });
    EXPECT_EQ(report, "");
}

TEST_F(checked, a_destroyed_mutex_leaves_the_graph_and_its_address_starts_clean) {
    qen_kelvo::mutex a;
    alignas(qen_kelvo::mutex) unsigned char storage[sizeof(qen_kelvo::mutex)];
    auto* b = new (storage) qen_kelvo::mutex;
    lock_both(a, *b);
    b->~mutex();
    b = new (storage) qen_kelvo::mutex;  // the same address
    EXPECT_EQ(capture([&] { lock_both(*b, a); }), "");
    b->~mutex();
}

TEST_F(checked, ten_thousand_mutexes_in_a_chain_close_one_cycle) {
    constexpr int count = 10000;
    std::vector<qen_kelvo::mutex> chain(count);
    for (int i = 0; i + 1 < count; ++i) lock_both(chain[i], chain[i + 1]);
    const std::string report = capture([&] { lock_both(chain[count - 1], chain[0]); });
    EXPECT_EQ(count_of(report, "qen_kelvo checks: "), 1);
    EXPECT_NE(report.find("lock-order cycle of 10000 mutexes"), std::string::npos) << report.substr(0, 300);
    EXPECT_EQ(capture([&] { lock_both(chain[count - 1], chain[0]); }), "");
}

// ---- self-deadlock, stray unlock, destroyed while held ------------------------

class misuse : public checked_test, public ::testing::WithParamInterface<thread_kind> {};

TEST_P(misuse, a_second_lock_of_a_held_mutex_throws_instead_of_hanging) {
    run_named(GetParam(), "qk-relock", [] {
        qen_kelvo::mutex m;
        qen_kelvo::timed_mutex t;
        qen_kelvo::shared_mutex s;
        std::string report;
        m.lock();
        report = capture([&] { expect_lock_error(EDEADLK, [&] { m.lock(); }); });
        EXPECT_NE(report.find("self-deadlock: thread \"qk-relock\" (native id "), std::string::npos) << report;
        EXPECT_NE(report.find("locks mutex " + address(m) + ", which it holds"), std::string::npos) << report;
        m.unlock();  // still held once, and released
        EXPECT_TRUE(m.try_lock());
        m.unlock();

        t.lock();
        (void)capture([&] { expect_lock_error(EDEADLK, [&] { t.lock(); }); });
        t.unlock();

        s.lock_shared();
        (void)capture([&] {
            expect_lock_error(EDEADLK, [&] { s.lock(); });
            expect_lock_error(EDEADLK, [&] { s.lock_shared(); });
        });
        s.unlock_shared();

        // The recursive kinds may be locked again.
        qen_kelvo::recursive_mutex r;
        EXPECT_EQ(capture([&] {
                      r.lock();
                      r.lock();
                      r.unlock();
                      r.unlock();
                  }),
                  "");
    });
}

TEST_P(misuse, a_stray_unlock_throws_and_leaves_the_mutex_as_it_was) {
    qen_kelvo::mutex m;
    qen_kelvo::shared_mutex s;
    std::string report;
    run_named(GetParam(), "qk-stray", [&] {
        report = capture([&] {
            expect_lock_error(EPERM, [&] { m.unlock(); });
            expect_lock_error(EPERM, [&] { s.unlock_shared(); });
            expect_lock_error(EPERM, [&] { s.unlock(); });
        });
    });
    EXPECT_EQ(count_of(report, "stray unlock: thread \"qk-stray\""), 3) << report;
    EXPECT_NE(report.find("unlocks mutex " + address(m) + ", which it does not hold (not held)"), std::string::npos)
        << report;
    // The shared mutex was left free: a writer gets it at once.
    EXPECT_TRUE(s.try_lock());
    s.unlock();

    // Held by another thread, the mutex stays held by it.
    m.lock();
    run_named(GetParam(), "qk-stray", [&] {
        report = capture([&] { expect_lock_error(EPERM, [&] { m.unlock(); }); });
        EXPECT_FALSE(m.try_lock());
    });
    EXPECT_NE(report.find("(held by thread \""), std::string::npos) << report;
    m.unlock();
}

TEST_P(misuse, a_mutex_destroyed_while_held_is_reported) {
    std::string report;
    run_named(GetParam(), "qk-destroyer", [&] {
        report = capture([] {
            auto m = std::make_unique<qen_kelvo::timed_mutex>();
            m->lock();
            m.reset();
        });
    });
    EXPECT_NE(report.find(" destroyed while held by thread \"qk-destroyer\""), std::string::npos) << report;
}

// A mutex destroyed while another thread holds it: the finding names the
// holder, and the holder's hold goes with the mutex, so that a new mutex at
// the same address is a new one to it (no self-deadlock, no stray unlock).
TEST_F(checked, a_mutex_destroyed_under_another_threads_hold_leaves_that_thread_clean) {
    alignas(qen_kelvo::mutex) unsigned char storage[sizeof(qen_kelvo::mutex)];
    qen_kelvo::mutex* const m = new (storage) qen_kelvo::mutex;
    std::atomic<int> phase{0};
    std::string later = "not run";
    {
        run_named_async holder("qk-left-holding", [&] {
            m->lock();
            phase = 1;
            if (!qk_unit::eventually([&] { return phase.load() == 2; })) return;
            later = capture([&] {
                try {
                    m->lock();  // the mutex made again at the same address
                    m->unlock();
                } catch (const lock_error& e) {
                    std::fprintf(stderr, "lock_error %d\n", e.code().value());
                }
            });
        });
        ASSERT_TRUE(qk_unit::eventually([&] { return phase.load() == 1; }));
        const std::string report = capture([&] { m->~mutex(); });
        EXPECT_NE(report.find(" destroyed while held by thread \"qk-left-holding\""), std::string::npos) << report;
        new (storage) qen_kelvo::mutex;
        phase = 2;
    }
    EXPECT_EQ(later, "");
    m->~mutex();
}

// A mutex destroyed while held, with threads blocked in its lock: the
// finding says how many wait. (The native mutex refuses to be destroyed
// while locked and stays as it was, so the test can still unlock it.)
TEST_F(checked, a_mutex_destroyed_while_held_says_how_many_threads_wait_to_take_it) {
    alignas(qen_kelvo::mutex) unsigned char storage[sizeof(qen_kelvo::mutex)];
    qen_kelvo::mutex* const m = new (storage) qen_kelvo::mutex;
    std::atomic<int> took{0};
    run_named(thread_kind::library, "qk-destroyer", [&] {
        m->lock();
        run_named_async first("qk-waits-1", [&] {
            m->lock();
            m->unlock();
            ++took;
        });
        run_named_async second("qk-waits-2", [&] {
            m->lock();
            m->unlock();
            ++took;
        });
        ASSERT_TRUE(qk_unit::eventually([&] {
            const std::string threads = qen_kelvo::diagnostics::thread_report();
            return count_of(threads, "waiting for mutex " + address(*m)) == 2;
        }));
        const std::string report = capture([&] { m->~mutex(); });
        EXPECT_NE(report.find(" destroyed while held by thread \"qk-destroyer\" (native id "), std::string::npos)
            << report;
        EXPECT_NE(report.find(") and 2 threads wait to take it, by "), std::string::npos) << report;
        (void)pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t*>(storage));
    });
    EXPECT_EQ(took.load(), 2);
    (void)pthread_mutex_destroy(reinterpret_cast<pthread_mutex_t*>(storage));
}

TEST_P(misuse, an_initialiser_that_enters_its_own_once_region_throws) {
    std::string report;
    run_named(GetParam(), "qk-once", [&] {
        qen_kelvo::once_flag flag;
        int runs = 0;
        report = capture([&] {
            expect_lock_error(EDEADLK, [&] {
                qen_kelvo::call_once(flag, [&] {
                    ++runs;
                    qen_kelvo::call_once(flag, [] {});
                });
            });
        });
        // The region was rolled back: the next caller runs it.
        qen_kelvo::call_once(flag, [&] { ++runs; });
        EXPECT_EQ(runs, 2);
        EXPECT_TRUE(flag.done());
    });
    EXPECT_NE(report.find("self-deadlock: thread \"qk-once\""), std::string::npos) << report;
    EXPECT_NE(report.find("enters the once region"), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(kinds, misuse, ::testing::ValuesIn(all_thread_kinds), kind_name);

// ---- the thread report ----------------------------------------------------------

// The report's line for the thread named `name` (the line that starts
// with it, not one that names it as the thread it joins), or an empty text.
std::string line_of(const std::string& report, const std::string& name) {
    const std::string head = "thread \"" + name + "\"";
    std::size_t at = report.compare(0, head.size(), head) == 0 ? 0 : report.find("\n" + head);
    if (at == std::string::npos) return "";
    if (report[at] == '\n') ++at;
    return report.substr(at, report.find('\n', at) - at);
}

TEST(thread_report, names_a_running_library_thread_and_its_interruption_state) {
    std::atomic<bool> stop{false};
    qen_kelvo::thread t([&] {
        qen_kelvo::this_thread::set_name("qk-runner");
        while (!stop.load()) qen_kelvo::this_thread::yield();
    });
    std::string line;
    ASSERT_TRUE(qk_unit::eventually([&] { return !(line = line_of(qen_kelvo::diagnostics::thread_report(), "qk-runner")).empty(); }));
    EXPECT_NE(line.find("(native id "), std::string::npos) << line;
    EXPECT_NE(line.find(", interruption enabled: running"), std::string::npos) << line;
    t.interrupt();
    line = line_of(qen_kelvo::diagnostics::thread_report(), "qk-runner");
    EXPECT_NE(line.find(", interruption enabled, interruption pending: running"), std::string::npos) << line;
    stop = true;
    t.join();
    EXPECT_EQ(line_of(qen_kelvo::diagnostics::thread_report(), "qk-runner"), "");
}

TEST(thread_report, shows_a_thread_that_was_never_named_by_its_native_id) {
    std::atomic<pid_t> tid{0};
    std::atomic<bool> stop{false};
    qen_kelvo::thread t([&] {
        tid = static_cast<pid_t>(gettid());
        while (!stop.load()) qen_kelvo::this_thread::yield();
    });
    ASSERT_TRUE(qk_unit::eventually([&] { return tid.load() != 0; }));
    const std::string head = "thread " + std::to_string(tid.load()) + ", interruption enabled: running\n";
    std::string report;
    EXPECT_TRUE(qk_unit::eventually([&] {
        report = "\n" + qen_kelvo::diagnostics::thread_report();
        return report.find("\n" + head) != std::string::npos;
    })) << report;
    EXPECT_EQ(report.find("(native id " + std::to_string(tid.load()) + ")"), std::string::npos) << report;
    stop = true;
    t.join();
}

// The lock and the unlock of the kinds built on a pthread mutex reach the
// checks around their native calls: a native unlock that fails leaves the
// mutex held and its hold recorded, so the unlock that follows is no stray
// one; a lock retried after EINTR records one hold, so a second unlock is.
template <class Mutex>
void native_failures_keep_the_holds_right() {
    Mutex m;
    qk_test::script(qk_test::function::pthread_mutex_lock, {EINTR, qk_test::real}, qk_test::options().on(&m));
    qk_test::script(qk_test::function::pthread_mutex_unlock, {EINVAL}, qk_test::options().on(&m));
    const std::string report = capture([&] {
        m.lock();
        expect_lock_error(EINVAL, [&] { m.unlock(); });
        m.unlock();
    });
    EXPECT_EQ(report, "");
    EXPECT_EQ(qk_test::calls(qk_test::function::pthread_mutex_lock, &m), 2u);
    EXPECT_EQ(qk_test::calls(qk_test::function::pthread_mutex_unlock, &m), 2u);
    (void)capture([&] { expect_lock_error(EPERM, [&] { m.unlock(); }); });
    EXPECT_TRUE(m.try_lock()) << "the mutex is free after its one hold was released";
    m.unlock();
}

TEST_F(checked, failed_and_interrupted_native_calls_keep_the_holds_right) {
    if (!qk_test::active(qk_test::function::pthread_mutex_lock) ||
        !qk_test::active(qk_test::function::pthread_mutex_unlock) || qk_test::thread_sanitizer()) {
        // A sanitizer runtime takes the calls, or ThreadSanitizer's model
        // cannot follow an unlock that failed.
        GTEST_SKIP() << "the native mutex calls cannot be scripted in this build";
    }
    // The counts per target start empty (earlier tests may have filled the
    // interposer's table of targets).
    qk_test::reset();
    native_failures_keep_the_holds_right<qen_kelvo::mutex>();
    qk_test::reset();
    native_failures_keep_the_holds_right<qen_kelvo::timed_mutex>();
    qk_test::reset();
    native_failures_keep_the_holds_right<qen_kelvo::recursive_mutex>();
}

// Internal linkage: in no dynamic symbol table, even of a program linked
// with -rdynamic; only the program's full symbol table names it.
[[gnu::noinline]] void take_in_order(qen_kelvo::mutex& first, qen_kelvo::mutex& second) {
    qen_kelvo::lock_guard<qen_kelvo::mutex> a(first);
    qen_kelvo::lock_guard<qen_kelvo::mutex> b(second);
    asm volatile("" ::: "memory");  // no tail call: this frame stays on the stack
}

TEST_F(checked, every_frame_of_the_program_and_of_the_library_is_named) {
    qen_kelvo::mutex a, b;
    run_named(thread_kind::library, "qk-one", [&] { take_in_order(a, b); });
    const std::string report = capture([&] { run_named(thread_kind::library, "qk-two", [&] { take_in_order(b, a); }); });
    // Both sites of both edges are in the function of internal linkage.
    EXPECT_EQ(count_of(report, " in (anonymous namespace)::take_in_order("), 4) << report;
    // Every frame of the program and of the library has its function.
    std::size_t frames = 0;
    for (std::size_t at = report.find("    #"); at != std::string::npos; at = report.find("    #", at + 1)) {
        const std::string line = report.substr(at, report.find('\n', at) - at);
        if (line.find("(diagnostics_test+") == std::string::npos && line.find("(libqen_kelvo_thread") == std::string::npos) {
            continue;
        }
        ++frames;
        EXPECT_NE(line.find(" in "), std::string::npos) << line << "\n" << report;
    }
    EXPECT_GE(frames, 6u) << report;
}

TEST_F(checked, the_report_shows_who_waits_for_a_mutex_and_who_holds_it) {
    qen_kelvo::mutex m;
    qen_kelvo::shared_mutex s;
    qen_kelvo::diagnostics::name(m, "accounts");
    qen_kelvo::this_thread::set_name("qk-holder");
    s.lock_shared();
    m.lock();
    std::string line;
    run_named_async waiter("qk-waiter", [&] {
        m.lock();
        m.unlock();
    });
    ASSERT_TRUE(qk_unit::eventually([&] {
        line = line_of(qen_kelvo::diagnostics::thread_report(), "qk-waiter");
        return line.find("waiting for mutex") != std::string::npos;
    })) << line;
    EXPECT_NE(line.find("waiting for mutex \"accounts\" (" + address(m) + ")"), std::string::npos) << line;
    const std::string holder = line_of(qen_kelvo::diagnostics::thread_report(), "qk-holder");
    EXPECT_NE(holder.find("; holds " + address(s) + " shared, \"accounts\" (" + address(m) + ") exclusive"),
              std::string::npos)
        << holder;
    m.unlock();
    s.unlock_shared();
    // An empty name takes the name away.
    qen_kelvo::diagnostics::name(m, "");
    m.lock();
    EXPECT_NE(line_of(qen_kelvo::diagnostics::thread_report(), "qk-holder").find("; holds " + address(m) + " exclusive"),
              std::string::npos);
    m.unlock();
}

TEST(thread_report, says_which_condition_a_thread_waits_on_and_until_when_it_sleeps) {
    qen_kelvo::mutex m;
    qen_kelvo::condition_variable cond;
    // A condition_variable_any shows as itself, not as the condition inside
    // it that the wait blocks on.
    qen_kelvo::condition_variable_any any_cond;
    bool go = false;  // guarded by m
    auto waiter = [&] {
        qen_kelvo::unique_lock<qen_kelvo::mutex> lock(m);
        while (!go) cond.wait(lock);
    };
    auto any_waiter = [&] {
        qen_kelvo::unique_lock<qen_kelvo::mutex> lock(m);
        any_cond.wait(lock, [&] { return go; });
    };
    run_named_async library_waiter("qk-cond-lib", waiter);
    std::thread std_waiter([&] {
        qen_kelvo::this_thread::set_name("qk-cond-std");
        waiter();
    });
    run_named_async library_any_waiter("qk-any-lib", any_waiter);
    std::thread std_any_waiter([&] {
        qen_kelvo::this_thread::set_name("qk-any-std");
        any_waiter();
    });
    run_named_async sleeper("qk-sleeper", [] {
        try {
            qen_kelvo::this_thread::sleep_for(std::chrono::hours(1));
        } catch (const qen_kelvo::thread_interrupted&) {
        }
    });
    const std::string waiting = "waiting on condition " + address(cond);
    for (const char* name : {"qk-cond-lib", "qk-cond-std"}) {
        ASSERT_TRUE(qk_unit::eventually([&] {
            return line_of(qen_kelvo::diagnostics::thread_report(), name).find(waiting) != std::string::npos;
        })) << name << ": " << qen_kelvo::diagnostics::thread_report();
    }
    const std::string waiting_any = "waiting on condition " + address(any_cond);
    for (const char* name : {"qk-any-lib", "qk-any-std"}) {
        ASSERT_TRUE(qk_unit::eventually([&] {
            return line_of(qen_kelvo::diagnostics::thread_report(), name).find(waiting_any) != std::string::npos;
        })) << name << ": " << qen_kelvo::diagnostics::thread_report();
    }
    ASSERT_TRUE(qk_unit::eventually([&] {
        return line_of(qen_kelvo::diagnostics::thread_report(), "qk-sleeper").find(": sleeping until 20") !=
               std::string::npos;
    })) << qen_kelvo::diagnostics::thread_report();
    EXPECT_EQ(line_of(qen_kelvo::diagnostics::thread_report(), "qk-sleeper").back(), 'Z');
    {
        qen_kelvo::lock_guard<qen_kelvo::mutex> guard(m);
        go = true;
    }
    cond.notify_all();
    any_cond.notify_all();
    std_waiter.join();
    std_any_waiter.join();
    sleeper.interrupt();
}

TEST(thread_report, names_the_thread_a_join_waits_for) {
    std::atomic<bool> release{false};
    qen_kelvo::thread target([&] {
        qen_kelvo::this_thread::set_name("qk-target");
        while (!release.load()) qen_kelvo::this_thread::yield();
    });
    std::string line;
    run_named_async joiner("qk-joiner", [&] { target.join(); });
    const bool seen = qk_unit::eventually([&] {
        line = line_of(qen_kelvo::diagnostics::thread_report(), "qk-joiner");
        return line.find(": joining thread \"qk-target\" (native id ") != std::string::npos;
    });
    release = true;
    EXPECT_TRUE(seen) << line;
}

// ---- join cycles ----------------------------------------------------------------

// Each thread of a cycle joins the next through a handle of its own; the
// join that closes the cycle is refused, its thread ends, and the others'
// joins then end in turn.
void join_in_a_cycle(int length) {
    std::vector<qen_kelvo::thread> threads(length);
    std::vector<std::shared_ptr<qen_kelvo::thread>> next(length);
    std::vector<std::shared_ptr<qen_kelvo::detail::thread_data_base>> records(length);
    std::atomic<int> refused{0};
    std::atomic<bool> go{false};
    std::string report;
    for (int i = 0; i < length; ++i) {
        threads[i] = qen_kelvo::thread([&, i] {
            qen_kelvo::this_thread::set_name("qk-join-" + std::to_string(i));
            while (!go.load()) qen_kelvo::this_thread::yield();
            // Thread i joins once thread i-1 is joining it, so that the last
            // join is the one that closes the cycle.
            if (i > 0) {
                const std::string me = "qk-join-" + std::to_string(i - 1);
                while (line_of(qen_kelvo::diagnostics::thread_report(), me).find("joining") == std::string::npos) {
                    qen_kelvo::this_thread::yield();
                }
            }
            try {
                next[i]->join();
            } catch (const qen_kelvo::thread_resource_error& e) {
                EXPECT_EQ(e.code().value(), EDEADLK);
                ++refused;
                next[i]->detach();
            } catch (const qen_kelvo::thread_interrupted&) {
                next[i]->detach();  // the test broke a cycle that was not refused
            }
        });
        records[i] = threads[i].get_thread_info();
    }
    for (int i = 0; i < length; ++i) {
        next[i] = std::make_shared<qen_kelvo::thread>(qen_kelvo::detail::adopt_record, records[(i + 1) % length]);
    }
    bool refused_in_time = false;
    report = capture([&] {
        go = true;
        refused_in_time = qk_unit::eventually([&] { return refused.load() == 1; });
        if (!refused_in_time) {
            std::fprintf(stdout, "no refusal; the threads:\n%s", qen_kelvo::diagnostics::thread_report().c_str());
            for (auto& t : threads) t.interrupt();
        }
        for (auto& t : threads) t.join();
    });
    EXPECT_TRUE(refused_in_time) << "the cycle was not refused; interrupt() broke it";
    EXPECT_EQ(refused.load(), 1);
    EXPECT_EQ(count_of(report, "qen_kelvo checks: join cycle: "), 1) << report;
    for (int i = 0; i < length; ++i) {
        EXPECT_NE(report.find("thread \"qk-join-" + std::to_string(i) + "\""), std::string::npos) << report;
    }
}

TEST_F(checked, a_join_that_closes_a_cycle_of_two_is_refused) { join_in_a_cycle(2); }
TEST_F(checked, a_join_that_closes_a_cycle_of_three_is_refused) { join_in_a_cycle(3); }

TEST_F(checked, a_condition_wait_without_its_mutex_held_is_refused) {
    qen_kelvo::mutex m;
    qen_kelvo::condition_variable cond;
    m.lock();
    qen_kelvo::unique_lock<qen_kelvo::mutex> lock(m, qen_kelvo::adopt_lock);
    std::string report;
    run_named(thread_kind::std_thread, "qk-waiter", [&] {
        report = capture([&] { expect_lock_error(EPERM, [&] { cond.wait(lock); }); });
    });
    EXPECT_NE(report.find("thread \"qk-waiter\" (native id "), std::string::npos) << report;
    EXPECT_NE(report.find(" waits on condition " + address(cond) + " without holding its mutex " + address(m)),
              std::string::npos)
        << report;
}

// ---- modes ------------------------------------------------------------------

TEST(checks_mode, abort_prints_the_finding_then_aborts) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_DEATH(
        {
            qen_kelvo::diagnostics::set_checks(qen_kelvo::diagnostics::checks::abort);
            qen_kelvo::mutex m;
            m.unlock();
        },
        "qen_kelvo checks: stray unlock: thread");
}

TEST(checks_mode, off_finds_nothing_and_switching_on_starts_with_no_holds) {
    const checks_saver saved;
    qen_kelvo::diagnostics::set_checks(qen_kelvo::diagnostics::checks::off);
    EXPECT_EQ(qen_kelvo::diagnostics::current_checks(), qen_kelvo::diagnostics::checks::off);
    qen_kelvo::mutex a, b;
    EXPECT_EQ(capture([&] {
                  lock_both(a, b);
                  lock_both(b, a);
              }),
              "");
    qen_kelvo::diagnostics::set_checks(qen_kelvo::diagnostics::checks::report);
    EXPECT_EQ(capture([&] { lock_both(a, b); }), "");
}

TEST(checks_mode, the_environment_switch_is_read_when_the_library_loads) {
    for (const char* value : {"report", "abort", "off"}) {
        EXPECT_EQ(mode_in_child_with(value), value);
    }
    EXPECT_EQ(mode_in_child_with("loud"), "off");
}

// A fork in checked mode: the child has only the forking thread; another
// thread's holds are forgotten, and the child checks and reports as before.
TEST_F(checked, a_forked_child_goes_on_checking) {
    qen_kelvo::mutex held_elsewhere, a, b;
    qk_diag::holder other(held_elsewhere);
    lock_both(a, b);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        std::string report = capture([&] { lock_both(b, a); });
        const bool cycle = report.find("lock-order cycle of 2 mutexes") != std::string::npos;
        report = qen_kelvo::diagnostics::thread_report();
        const bool one_thread = count_of(report, "\n") == 1;
        _exit(cycle && one_thread ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace

// The probe of mode_in_child_with: prints the mode when asked to.
TEST(checks_probe, prints_the_mode) {
    if (std::getenv("QK_PRINT_CHECKS") == nullptr) GTEST_SKIP() << "run by mode_in_child_with only";
    static const char* const names[] = {"off", "report", "abort"};
    std::printf("mode=%s\n", names[static_cast<int>(qen_kelvo::diagnostics::current_checks())]);
}
