// The hang watchdog: once some thread has stayed in one library wait for
// the threshold, the thread report is printed once, with each cycle of
// waits among the blocked threads, and first the "all threads are blocked"
// line when every thread of the process is blocked without a deadline. Off
// by default, with no thread; a watchdog that cannot be started throws.
//
// The deadlocks are real, so they run in a child process (this program
// again, with only the probe named by QK_HANG_SCENARIO), started with the
// environment switch; the parent reads its standard error until the report
// is complete, for at most a bounded time, and then kills it.
#include "diagnostics_test_support.hpp"
#include "posix_interposer.hpp"
#include "thread_sanitizer.hpp"

#include <qen_kelvo/condition_variable.hpp>
#include <qen_kelvo/diagnostics.hpp>
#include <qen_kelvo/mutex.hpp>
#include <qen_kelvo/thread.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The threads of this process, and those of them named `name`.
int task_count(const char* name = nullptr) {
    DIR* const dir = opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    int n = 0;
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        if (name == nullptr) {
            ++n;
            continue;
        }
        char comm[32] = {};
        FILE* const f = std::fopen(("/proc/self/task/" + std::string(e->d_name) + "/comm").c_str(), "r");
        if (f == nullptr) continue;
        n += std::fgets(comm, sizeof comm, f) != nullptr && std::string(comm) == std::string(name) + "\n";
        std::fclose(f);
    }
    closedir(dir);
    return n;
}

struct child_result {
    std::string err;  // what the child printed to standard error
    bool complete;    // `until` was printed before the time ran out
};

// Runs probe `scenario` of this program in a child with `env` added, and
// reads its standard error until it holds `until` (or 20 s pass); then the
// child is killed.
child_result run_child(const char* scenario, std::vector<std::string> env_added, const std::string& until) {
    int err[2];
    if (pipe(err) != 0) return {"pipe failed", false};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    std::vector<std::string> own{std::string("QK_HANG_SCENARIO=") + scenario};
    own.insert(own.end(), env_added.begin(), env_added.end());
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "QEN_KELVO_", 10) != 0) env.push_back(*e);
    }
    for (std::string& e : own) env.push_back(e.data());
    env.push_back(nullptr);
    char program[] = "/proc/self/exe";
    std::string filter = std::string("--gtest_filter=hang_probe.") + scenario;
    char* argv[] = {program, filter.data(), nullptr};
    pid_t child = -1;
    const int r = posix_spawn(&child, program, &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(err[1]);
    child_result result{"", false};
    const auto end = std::chrono::steady_clock::now() + 20s;
    // Once `until` is out, the rest of the same report follows at once: the
    // reading ends when nothing more comes for 300 ms.
    while (r == 0 && std::chrono::steady_clock::now() < end) {
        const bool seen = result.err.find(until) != std::string::npos;
        pollfd p{err[0], POLLIN, 0};
        if (poll(&p, 1, seen ? 300 : 100) <= 0) {
            if (seen) break;
            continue;
        }
        char buffer[4096];
        const ssize_t n = read(err[0], buffer, sizeof buffer);
        if (n <= 0) break;
        result.err.append(buffer, static_cast<std::size_t>(n));
    }
    close(err[0]);
    if (r != 0) return {"spawn failed", false};
    result.complete = result.err.find(until) != std::string::npos;
    (void)kill(child, SIGKILL);
    int status = 0;
    (void)waitpid(child, &status, 0);
    return result;
}

bool scenario_is(const char* name) {
    const char* const s = std::getenv("QK_HANG_SCENARIO");
    return s != nullptr && std::strcmp(s, name) == 0;
}

// The main thread's wait for ever, on a condition no one notifies.
[[noreturn]] void wait_for_ever() {
    qen_kelvo::mutex gate;
    qen_kelvo::condition_variable never;
    qen_kelvo::unique_lock<qen_kelvo::mutex> lock(gate);
    for (;;) never.wait(lock);
}

// The probes: each runs only in a child that run_child() started.

TEST(hang_probe, counts_threads) {
    if (!scenario_is("counts_threads")) GTEST_SKIP() << "run by run_child only";
    std::fprintf(stderr, "tasks=%d watchdogs=%d\n", task_count(), task_count("qk-hang-watch"));
}

// Checked mode, a lost notification under a held lock: qk-one holds
// `accounts` and waits on a condition that no one notifies; qk-two blocks
// taking `accounts`; the main thread waits on a condition. Every thread is
// blocked for good, and no cycle of waits the checks know can be refused.
template <class Thread>
void lost_notification() {
    qen_kelvo::mutex accounts;
    qen_kelvo::diagnostics::name(accounts, "accounts");
    std::atomic<bool> held{false};
    Thread one([&] {
        qen_kelvo::this_thread::set_name("qk-one");
        accounts.lock();
        held.store(true);
        wait_for_ever();
    });
    Thread two([&] {
        qen_kelvo::this_thread::set_name("qk-two");
        while (!held.load()) std::this_thread::yield();
        accounts.lock();
    });
    wait_for_ever();
}

TEST(hang_probe, lost_notification_library_threads) {
    if (!scenario_is("lost_notification_library_threads")) GTEST_SKIP() << "run by run_child only";
    lost_notification<qen_kelvo::thread>();
}

TEST(hang_probe, lost_notification_std_threads) {
    if (!scenario_is("lost_notification_std_threads")) GTEST_SKIP() << "run by run_child only";
    lost_notification<std::thread>();
}

// Checked mode, the cycle refused and the hang that follows: qk-one holds
// `a` and blocks taking `b`; qk-two holds `b`, is refused `a` (the cycle
// would close), says so, and then waits for good on a condition, still
// holding `b`.
template <class Thread>
void refused_cycle() {
    qen_kelvo::mutex a;
    qen_kelvo::mutex b;
    qen_kelvo::diagnostics::name(a, "a");
    qen_kelvo::diagnostics::name(b, "b");
    std::atomic<int> holding{0};
    Thread one([&] {
        qen_kelvo::this_thread::set_name("qk-one");
        a.lock();
        holding.fetch_add(1);
        while (holding.load() != 2) std::this_thread::yield();
        b.lock();
    });
    Thread two([&] {
        qen_kelvo::this_thread::set_name("qk-two");
        b.lock();
        holding.fetch_add(1);
        while (qen_kelvo::diagnostics::thread_report().find("waiting for mutex \"b\"") == std::string::npos) {
            std::this_thread::yield();
        }
        try {
            a.lock();
            std::fprintf(stderr, "not refused\n");
        } catch (const qen_kelvo::lock_error& e) {
            std::fprintf(stderr, "refused: %d %s\n", e.code().value(), e.what());
        }
        wait_for_ever();
    });
    wait_for_ever();
}

TEST(hang_probe, refused_cycle_library_threads) {
    if (!scenario_is("refused_cycle_library_threads")) GTEST_SKIP() << "run by run_child only";
    refused_cycle<qen_kelvo::thread>();
}

TEST(hang_probe, refused_cycle_std_threads) {
    if (!scenario_is("refused_cycle_std_threads")) GTEST_SKIP() << "run by run_child only";
    refused_cycle<std::thread>();
}

// A cycle the checks cannot refuse: qk-one joins qk-two while the checks
// are off; then they are switched on, and qk-two joins qk-one.
TEST(hang_probe, join_cycle_across_the_switch) {
    if (!scenario_is("join_cycle_across_the_switch")) GTEST_SKIP() << "run by run_child only";
    qen_kelvo::thread* handles[2] = {nullptr, nullptr};
    std::atomic<int> step{0};
    qen_kelvo::thread one([&] {
        qen_kelvo::this_thread::set_name("qk-one");
        while (step.load() != 1) std::this_thread::yield();
        handles[1]->join();
    });
    qen_kelvo::thread two([&] {
        qen_kelvo::this_thread::set_name("qk-two");
        while (step.load() != 2) std::this_thread::yield();
        try {
            handles[0]->join();
        } catch (const qen_kelvo::thread_resource_error& e) {
            std::fprintf(stderr, "refused: %d %s\n", e.code().value(), e.what());
        }
    });
    handles[0] = &one;
    handles[1] = &two;
    step.store(1);
    while (qen_kelvo::diagnostics::thread_report().find(": joining thread \"qk-two\"") == std::string::npos) {
        std::this_thread::yield();
    }
    qen_kelvo::diagnostics::set_checks(qen_kelvo::diagnostics::checks::report);
    step.store(2);
    wait_for_ever();
}

// Two library threads, "qk-one" and "qk-two", that join each other; the
// calling thread then waits for ever.
[[noreturn]] void join_cycle_then_wait_for_ever() {
    qen_kelvo::thread* handles[2] = {nullptr, nullptr};
    std::atomic<int> ready{0};
    auto join_other = [&](int self, const char* name) {
        qen_kelvo::this_thread::set_name(name);
        ready.fetch_add(1);
        while (ready.load() != 3) std::this_thread::yield();
        handles[1 - self]->join();
    };
    qen_kelvo::thread one([&] { join_other(0, "qk-one"); });
    qen_kelvo::thread two([&] { join_other(1, "qk-two"); });
    handles[0] = &one;
    handles[1] = &two;
    ready.fetch_add(1);
    wait_for_ever();
}

// With the checks off: two library threads join each other.
TEST(hang_probe, join_cycle_unchecked) {
    if (!scenario_is("join_cycle_unchecked")) GTEST_SKIP() << "run by run_child only";
    join_cycle_then_wait_for_ever();
}

// The same join cycle beside a std::thread that never waits in the library
// and keeps running (until the child is killed).
TEST(hang_probe, join_cycle_beside_a_busy_thread) {
    if (!scenario_is("join_cycle_beside_a_busy_thread")) GTEST_SKIP() << "run by run_child only";
    std::thread busy([] {
        for (volatile unsigned long n = 0;; n = n + 1) {
        }
    });
    join_cycle_then_wait_for_ever();
}

const std::string report_head = "qen_kelvo hang: ";
const std::string all_blocked = "qen_kelvo hang: all threads are blocked, none with a deadline: deadlock!\n";

// The line of `text` that holds `part`, or "".
std::string line_with(const std::string& text, const std::string& part) {
    const std::size_t at = text.find(part);
    if (at == std::string::npos) return "";
    const std::size_t begin = at == 0 ? 0 : text.rfind('\n', at - 1) + 1;
    return text.substr(begin, text.find('\n', at) - begin);
}

// The hang report's line of the thread named `name` (a finding before the
// report may name the thread on a line of the same form).
std::string report_line(const std::string& text, const char* name) {
    const std::size_t head = text.find(report_head);
    if (head == std::string::npos) return "";
    const std::size_t at = text.find("\n  thread \"" + std::string(name) + "\" (native id", head);
    if (at == std::string::npos) return "";
    return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

// The thread kinds every checked-mode probe runs on.
const char* const thread_kinds[] = {"library_threads", "std_threads"};

std::string kind_name(const ::testing::TestParamInfo<const char*>& info) { return info.param; }

// A lost notification under a held lock: nothing is refused and no cycle
// is shown, but every thread is blocked for good, and the report shows
// who holds the mutex that another waits for.
class hang_lost_notification : public ::testing::TestWithParam<const char*> {};

TEST_P(hang_lost_notification, is_reported_all_blocked_with_the_holds) {
    const std::string scenario = std::string("lost_notification_") + GetParam();
    const child_result r =
        run_child(scenario.c_str(), {"QEN_KELVO_CHECKS=report", "QEN_KELVO_HANG_REPORT=0.3"}, report_head);
    ASSERT_TRUE(r.complete) << r.err;
    EXPECT_EQ(r.err.find("qen_kelvo checks: "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("  cycle: "), std::string::npos) << r.err;
    // ThreadSanitizer's own thread, which the library does not know, keeps
    // the "all blocked" line away there.
    if (!QK_TEST_TSAN) {
        EXPECT_EQ(r.err.find(report_head), r.err.find(all_blocked)) << r.err;
    }
    const std::string head = line_with(r.err, " blocked in the library for 0.3 s or longer: ");
    EXPECT_NE(head.find("thread \"qk-one\""), std::string::npos) << r.err;
    EXPECT_NE(head.find("thread \"qk-two\""), std::string::npos) << r.err;
    const std::string one = report_line(r.err, "qk-one");
    EXPECT_NE(one.find(": waiting on condition 0x"), std::string::npos) << r.err;
    EXPECT_NE(one.find("; holds \"accounts\" (0x"), std::string::npos) << r.err;
    EXPECT_NE(report_line(r.err, "qk-two").find(": waiting for mutex \"accounts\""), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(thread_kinds, hang_lost_notification, ::testing::ValuesIn(thread_kinds), kind_name);

// The two-lock cycle is refused before it forms (one finding, lock_error
// EDEADLK); the refused thread then waits for good, and the report shows
// the hang that is left, with no cycle in it.
class hang_refused_cycle : public ::testing::TestWithParam<const char*> {};

TEST_P(hang_refused_cycle, is_reported_after_the_finding_without_a_cycle) {
    const std::string scenario = std::string("refused_cycle_") + GetParam();
    const child_result r =
        run_child(scenario.c_str(), {"QEN_KELVO_CHECKS=report", "QEN_KELVO_HANG_REPORT=0.3"}, report_head);
    ASSERT_TRUE(r.complete) << r.err;
    const std::size_t refused = r.err.find("refused: " + std::to_string(EDEADLK) + " ");
    const std::size_t head = r.err.find(report_head);
    ASSERT_NE(refused, std::string::npos) << r.err;
    EXPECT_GT(head, refused) << r.err;
    // The lock-order finding, then the one of the refused wait.
    EXPECT_EQ(qk_diag::count_of(r.err, "qen_kelvo checks: deadlock: 2 threads wait for one another"), 1) << r.err;
    EXPECT_LT(r.err.find("qen_kelvo checks: deadlock: "), refused) << r.err;
    EXPECT_EQ(r.err.find("  cycle: "), std::string::npos) << r.err;
    if (!QK_TEST_TSAN) {
        EXPECT_EQ(head, r.err.find(all_blocked)) << r.err;
    }
    const std::string one = report_line(r.err, "qk-one");
    const std::string two = report_line(r.err, "qk-two");
    EXPECT_NE(one.find(": waiting for mutex \"b\""), std::string::npos) << r.err;
    EXPECT_NE(one.find("; holds \"a\" (0x"), std::string::npos) << r.err;
    EXPECT_NE(two.find(": waiting on condition 0x"), std::string::npos) << r.err;
    EXPECT_NE(two.find("; holds \"b\" (0x"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(thread_kinds, hang_refused_cycle, ::testing::ValuesIn(thread_kinds), kind_name);

// In checked mode a cycle line shows a cycle that formed without the
// checks seeing it: here through a join begun while they were off.
TEST(hang_watchdog, shows_in_checked_mode_a_join_cycle_begun_with_the_checks_off) {
    const child_result r = run_child("join_cycle_across_the_switch", {"QEN_KELVO_HANG_REPORT=0.3"}, "  cycle: ");
    ASSERT_TRUE(r.complete) << r.err;
    EXPECT_EQ(r.err.find("refused: "), std::string::npos) << r.err;
    const std::string cycle = line_with(r.err, "  cycle: ");
    EXPECT_NE(cycle.find("thread \"qk-one\" (native id"), std::string::npos) << cycle;
    EXPECT_NE(cycle.find("joins thread \"qk-two\""), std::string::npos) << cycle;
    EXPECT_NE(cycle.find(", which joins thread \"qk-one\""), std::string::npos) << cycle;
}

TEST(hang_watchdog, finds_a_join_cycle_with_the_checks_off) {
    const child_result r = run_child("join_cycle_unchecked", {"QEN_KELVO_HANG_REPORT=0.3"}, "  cycle: ");
    ASSERT_TRUE(r.complete) << r.err;
    const std::string cycle = line_with(r.err, "  cycle: ");
    EXPECT_NE(cycle.find("joins thread \"qk-two\""), std::string::npos) << cycle;
    EXPECT_NE(cycle.find("joins thread \"qk-one\""), std::string::npos) << cycle;
    EXPECT_NE(cycle.find(", which joins thread"), std::string::npos) << cycle;
    if (!QK_TEST_TSAN) {
        EXPECT_EQ(r.err.find(report_head), r.err.find(all_blocked)) << r.err;
    }
}

// A thread the library does not know may wake the others: with one that
// runs, the cycle is shown but "all threads are blocked" is not said.
TEST(hang_watchdog, says_nothing_of_all_blocked_while_a_thread_it_does_not_know_runs) {
    const child_result r = run_child("join_cycle_beside_a_busy_thread", {"QEN_KELVO_HANG_REPORT=0.3"}, "  cycle: ");
    ASSERT_TRUE(r.complete) << r.err;
    EXPECT_NE(r.err.find(report_head), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("all threads are blocked"), std::string::npos) << r.err;
}

TEST(hang_watchdog, is_off_by_default_and_starts_its_thread_when_asked) {
    const child_result off = run_child("counts_threads", {}, "tasks=");
    const child_result on = run_child("counts_threads", {"QEN_KELVO_HANG_REPORT=5"}, "tasks=");
    ASSERT_TRUE(off.complete && on.complete) << off.err << on.err;
    const int off_tasks = std::stoi(off.err.substr(off.err.find("tasks=") + 6));
    const int on_tasks = std::stoi(on.err.substr(on.err.find("tasks=") + 6));
    EXPECT_NE(off.err.find(" watchdogs=0\n"), std::string::npos) << off.err;
    EXPECT_NE(on.err.find(" watchdogs=1\n"), std::string::npos) << on.err;
    // ThreadSanitizer starts a thread of its own with the program's first.
    EXPECT_EQ(on_tasks - off_tasks, QK_TEST_TSAN ? 2 : 1) << off.err << on.err;
}

TEST(hang_watchdog, refuses_a_threshold_that_is_no_number) {
    const child_result r = run_child("counts_threads", {"QEN_KELVO_HANG_REPORT=2s"}, "tasks=");
    ASSERT_TRUE(r.complete) << r.err;
    EXPECT_NE(r.err.find("qen_kelvo hang: QEN_KELVO_HANG_REPORT=2s is not a number of seconds: no hang report\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(" watchdogs=0\n"), std::string::npos) << r.err;
}

// A slow program that is live: the test's thread joins one that sleeps, or
// waits on a condition with a deadline, for longer than the threshold, or
// sleeps many short times as long. The report comes once for the long
// waits, never says that all are blocked (the deadline can end them), and
// counts no short wait as long.
struct live_case {
    const char* name;
    bool long_wait;  // one wait lasts past the threshold
    void (*body)();
};

const live_case live_cases[] = {
    {"sleeps", true, [] { qen_kelvo::this_thread::sleep_for(1200ms); }},
    {"waits_with_a_deadline", true,
     [] {
         qen_kelvo::mutex m;
         qen_kelvo::condition_variable c;
         qen_kelvo::unique_lock<qen_kelvo::mutex> lock(m);
         (void)c.wait_for(lock, 1200ms, [] { return false; });
     }},
    {"sleeps_short_times", false,
     [] {
         for (int i = 0; i < 80; ++i) qen_kelvo::this_thread::sleep_for(15ms);
     }},
};

void PrintTo(const live_case& c, std::ostream* os) { *os << c.name; }

class hang_live : public ::testing::TestWithParam<live_case> {};

TEST_P(hang_live, is_reported_once_and_never_all_blocked) {
    const live_case& c = GetParam();
    const std::string err = qk_diag::capture([&] {
        qen_kelvo::diagnostics::report_hangs_after(200ms);
        qen_kelvo::thread live([&] {
            qen_kelvo::this_thread::set_name("qk-live");
            c.body();
        });
        live.join();
        qen_kelvo::diagnostics::report_hangs_off();
    });
    // The joining thread's own wait is long in every case.
    EXPECT_EQ(qk_diag::count_of(err, " blocked in the library for 0.2 s or longer: "), 1) << err;
    EXPECT_EQ(err.find("all threads are blocked"), std::string::npos) << err;
    EXPECT_EQ(err.find("  cycle: "), std::string::npos) << err;
    const std::string head = line_with(err, " blocked in the library for ");
    EXPECT_EQ(head.find("thread \"qk-live\"") != std::string::npos, c.long_wait) << err;
    EXPECT_NE(report_line(err, "qk-live"), "") << err;
}

INSTANTIATE_TEST_SUITE_P(cases, hang_live, ::testing::ValuesIn(live_cases),
                         [](const ::testing::TestParamInfo<live_case>& info) { return std::string(info.param.name); });

TEST(hang_watchdog, a_thread_that_cannot_be_started_is_an_error) {
    using qk_test::function;
    qk_test::reset();
    if (!qk_test::active(function::pthread_create)) GTEST_SKIP() << "pthread_create is not interposed";
    const int before = task_count();
    qk_test::script(function::pthread_create, {EAGAIN}, qk_test::options().from_this_thread());
    try {
        qen_kelvo::diagnostics::report_hangs_after(1s);
        ADD_FAILURE() << "no thread_resource_error";
    } catch (const qen_kelvo::thread_resource_error& e) {
        EXPECT_EQ(e.code().value(), EAGAIN);
        EXPECT_EQ(std::string(e.what()),
                  std::string("qen_kelvo::diagnostics::report_hangs_after failed in pthread_create: ") +
                      std::strerror(EAGAIN));
    }
    qk_test::reset();
    EXPECT_EQ(task_count(), before);
    // Nothing was left half started: the next call starts the thread, and
    // off ends it.
    qen_kelvo::diagnostics::report_hangs_after(1s);
    EXPECT_EQ(task_count(), before + 1);
    qen_kelvo::diagnostics::report_hangs_off();
    EXPECT_EQ(task_count(), before);
}

}  // namespace
