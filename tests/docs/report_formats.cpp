// The program whose reports the guide shows (built as `deadlock`): each
// kind of report in a section of its own on standard error, headed
// "==== <kind>", for report_format_check to compare with the guide.
//   lock-order, self-deadlock: the guide's accounts/audit_log example;
//   wait-for: the main thread holds accounts and joins a thread that waits
//             for it (the join is refused);
//   hang: in a child process run with QEN_KELVO_CHECKS=report and
//         QEN_KELVO_HANG_REPORT=0.5, transfer holds accounts and waits on a
//         condition that is never notified, audit blocks taking accounts,
//         and the main thread joins transfer; the child's hang report is
//         copied here and the child killed.
#include <qen_kelvo/condition_variable.hpp>
#include <qen_kelvo/diagnostics.hpp>
#include <qen_kelvo/thread.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

qen_kelvo::mutex accounts;
qen_kelvo::mutex audit_log;

void transfer() {
    qen_kelvo::lock_guard<qen_kelvo::mutex> a(accounts);
    qen_kelvo::lock_guard<qen_kelvo::mutex> b(audit_log);
}

void audit() {
    qen_kelvo::lock_guard<qen_kelvo::mutex> b(audit_log);
    qen_kelvo::lock_guard<qen_kelvo::mutex> a(accounts);
}

qen_kelvo::thread start(const char* name, void (*body)()) {
    qen_kelvo::thread_attributes attributes;
    attributes.set_name(name);
    return qen_kelvo::thread(attributes, body);
}

void section(const char* kind) { std::fprintf(stderr, "==== %s\n", kind); }

// A lost notification under a held lock: transfer holds accounts and waits
// for a posting that no one announces; audit, holding audit_log, blocks
// taking accounts; the main thread joins transfer.
std::atomic<bool> accounts_held{false};
void transfer_and_wait_for_posting() {
    qen_kelvo::lock_guard<qen_kelvo::mutex> a(accounts);
    accounts_held.store(true);
    qen_kelvo::mutex gate;
    qen_kelvo::condition_variable posted;
    qen_kelvo::unique_lock<qen_kelvo::mutex> lock(gate);
    for (;;) posted.wait(lock);
}
void audit_after_transfer() {
    qen_kelvo::lock_guard<qen_kelvo::mutex> b(audit_log);
    while (!accounts_held.load()) std::this_thread::yield();
    qen_kelvo::lock_guard<qen_kelvo::mutex> a(accounts);
}

[[noreturn]] void hang() {
    qen_kelvo::thread one = start("transfer", transfer_and_wait_for_posting);
    qen_kelvo::thread two = start("audit", audit_after_transfer);
    one.join();
    std::abort();
}

// Runs this program with `hang` and copies the child's standard error from
// its first hang report line on, until nothing more comes for 500 ms (or
// 20 s pass); then kills it.
int copy_hang_report(const char* self) {
    int err[2];
    if (pipe(err) != 0) return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "QEN_KELVO_", 10) != 0) env.push_back(*e);
    }
    char checks[] = "QEN_KELVO_CHECKS=report";
    char threshold[] = "QEN_KELVO_HANG_REPORT=0.5";
    env.push_back(checks);
    env.push_back(threshold);
    env.push_back(nullptr);
    char mode[] = "hang";
    char* argv[] = {const_cast<char*>(self), mode, nullptr};
    pid_t child = -1;
    const int r = posix_spawn(&child, self, &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(err[1]);
    if (r != 0) return 1;
    std::string text;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        const bool seen = text.find("qen_kelvo hang: ") != std::string::npos;
        pollfd p{err[0], POLLIN, 0};
        if (poll(&p, 1, seen ? 500 : 100) <= 0) {
            if (seen) break;
            continue;
        }
        char buffer[4096];
        const ssize_t n = read(err[0], buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(err[0]);
    (void)kill(child, SIGKILL);
    int status = 0;
    (void)waitpid(child, &status, 0);
    const std::size_t at = text.find("qen_kelvo hang: ");
    if (at == std::string::npos) return 1;
    std::fputs(text.c_str() + at, stderr);
    return 0;
}

int main(int argc, char** argv) {
    qen_kelvo::this_thread::set_name("main");
    const bool hang_mode = argc > 1 && std::strcmp(argv[1], "hang") == 0;
    // The child of the hang report has the checks on from its environment.
    if (!hang_mode) qen_kelvo::diagnostics::set_checks(qen_kelvo::diagnostics::checks::report);
    qen_kelvo::diagnostics::name(accounts, "accounts");
    qen_kelvo::diagnostics::name(audit_log, "audit_log");
    if (hang_mode) hang();

    section("lock-order");
    start("transfer", transfer).join();
    start("audit", audit).join();

    section("self-deadlock");
    accounts.lock();
    try {
        accounts.lock();
        return 1;
    } catch (const qen_kelvo::lock_error& e) {
        if (e.code().value() != EDEADLK) return 1;
    }

    section("wait-for");
    qen_kelvo::thread worker = start("worker", [] {
        accounts.lock();
        accounts.unlock();
    });
    while (qen_kelvo::diagnostics::thread_report().find("waiting for mutex \"accounts\"") == std::string::npos) {
        std::this_thread::yield();
    }
    try {
        worker.join();
        return 1;
    } catch (const qen_kelvo::thread_resource_error& e) {
        if (e.code().value() != EDEADLK) return 1;
    }
    accounts.unlock();
    worker.join();

    section("hang");
    qen_kelvo::diagnostics::set_checks(qen_kelvo::diagnostics::checks::off);
    return copy_hang_report("/proc/self/exe");
}
