// reliability_support.hpp -- what the reliability tests share: the run's
// size (from stress_support.hpp), a latch, and the running of a scenario in
// a child process with a deadline.
#ifndef QK_RELIABILITY_SUPPORT_HPP
#define QK_RELIABILITY_SUPPORT_HPP

#include "stress_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qk_reliability {

using qk_stress::latch;

// A check inside a child process: prints and ends the child with status 1.
#define QK_CHILD_CHECK(cond, ...)                                                        \
    do {                                                                                 \
        if (!(cond)) {                                                                   \
            std::fprintf(stderr, "child: FAILED at %s:%d: %s: ", __FILE__, __LINE__, #cond); \
            std::fprintf(stderr, __VA_ARGS__);                                           \
            std::fputc('\n', stderr);                                                    \
            std::fflush(stderr);                                                         \
            _exit(1);                                                                    \
        }                                                                                \
    } while (0)

// Runs `body` in a child process made by fork() from the calling thread;
// the child ends with _exit(body()). A child that is still running after
// `limit` is killed, and the test fails naming `phase`. Returns the child's
// exit status, or -1 when it did not exit normally.
inline int run_in_child(const char* phase, std::chrono::seconds limit, const std::function<int()>& body) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed: " << std::strerror(errno);
        return -1;
    }
    if (pid == 0) {
        // A hang in the child ends it even if the parent were gone.
        alarm(static_cast<unsigned>(limit.count()) + 5);
        int status = 1;
        try {
            status = body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "child: exception: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "child: unknown exception\n");
        }
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(status);
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) {
            ADD_FAILURE() << "waitpid failed: " << std::strerror(errno);
            return -1;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            (void)waitpid(pid, &status, 0);
            ADD_FAILURE() << "the child process did not end within " << limit.count() << " s: " << phase;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    ADD_FAILURE() << phase << ": the child process ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return -1;
}

}  // namespace qk_reliability

#endif
