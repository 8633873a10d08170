// diagnostics_test_support.hpp -- what the tests of the checked mode share:
// the kinds of thread a scenario runs on, each named by the test; a fixture
// that switches the checks to report mode and back; the capture of what a
// finding prints; and the child process that shows the mode that the
// environment switch chose.
#ifndef QK_UNIT_DIAGNOSTICS_TEST_SUPPORT_HPP
#define QK_UNIT_DIAGNOSTICS_TEST_SUPPORT_HPP

#include <qen_kelvo/diagnostics.hpp>
#include <qen_kelvo/exceptions.hpp>
#include <qen_kelvo/this_thread.hpp>
#include <qen_kelvo/thread.hpp>

#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace qk_diag {

enum class thread_kind { library, std_thread, posix };
inline constexpr std::array<thread_kind, 3> all_thread_kinds{thread_kind::library, thread_kind::std_thread,
                                                             thread_kind::posix};

inline std::string kind_name(const ::testing::TestParamInfo<thread_kind>& info) {
    switch (info.param) {
    case thread_kind::library: return "library_thread";
    case thread_kind::std_thread: return "std_thread";
    default: return "posix_thread";
    }
}

// Runs `body` to its end on a new thread of `kind` that first names itself.
inline void run_named(thread_kind kind, const char* name, const std::function<void()>& body) {
    const std::function<void()> named = [&] {
        qen_kelvo::this_thread::set_name(name);
        body();
    };
    switch (kind) {
    case thread_kind::library: {
        qen_kelvo::thread t(named);
        t.join();
        break;
    }
    case thread_kind::std_thread: {
        std::thread t(named);
        t.join();
        break;
    }
    case thread_kind::posix: {
        pthread_t t;
        ASSERT_EQ(pthread_create(
                      &t, nullptr,
                      [](void* p) -> void* {
                          (*static_cast<const std::function<void()>*>(p))();
                          return nullptr;
                      },
                      const_cast<std::function<void()>*>(&named)),
                  0);
        ASSERT_EQ(pthread_join(t, nullptr), 0);
        break;
    }
    }
}

// A library thread that names itself and runs `body`; joined when the
// object goes.
class run_named_async {
public:
    run_named_async(const char* name, std::function<void()> body)
        : thread_([name, body = std::move(body)] {
              qen_kelvo::this_thread::set_name(name);
              body();
          }) {}
    ~run_named_async() { thread_.join(); }
    void interrupt() { thread_.interrupt(); }
    run_named_async(const run_named_async&) = delete;
    run_named_async& operator=(const run_named_async&) = delete;

private:
    qen_kelvo::thread thread_;
};

// What `body` printed to standard error.
inline std::string capture(const std::function<void()>& body) {
    ::testing::internal::CaptureStderr();
    body();
    return ::testing::internal::GetCapturedStderr();
}

inline int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

inline std::string address(const void* p) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%p", p);
    return buffer;
}
template <class M>
std::string address(const M& m) {
    return address(static_cast<const void*>(&m));
}

// Locks `first`, then `second`, then unlocks both. Exported and never
// inlined, so that the findings' stacks can name it.
template <class A, class B>
[[gnu::noinline, gnu::visibility("default")]] void lock_both(A& first, B& second) {
    first.lock();
    second.lock();
    second.unlock();
    first.unlock();
}

template <class Body>
void expect_lock_error(int code, Body body) {
    try {
        body();
        ADD_FAILURE() << "no lock_error";
    } catch (const qen_kelvo::lock_error& e) {
        EXPECT_EQ(e.code().value(), code) << e.what();
    }
}

// Puts the mode back as the test found it (the suite may run with the
// environment switch on).
class checks_saver {
public:
    checks_saver() : saved(qen_kelvo::diagnostics::current_checks()) {}
    ~checks_saver() { qen_kelvo::diagnostics::set_checks(saved); }
    checks_saver(const checks_saver&) = delete;
    checks_saver& operator=(const checks_saver&) = delete;

private:
    qen_kelvo::diagnostics::checks saved;
};

// Report mode for the test's length.
class checked_test : public ::testing::Test {
protected:
    void SetUp() override { qen_kelvo::diagnostics::set_checks(qen_kelvo::diagnostics::checks::report); }

private:
    checks_saver saved;
};

// A std::thread that holds `m` until the holder goes.
template <class M>
class holder {
public:
    explicit holder(M& m) : thread_([this, &m] {
        std::unique_lock<M> held(m);
        std::unique_lock<std::mutex> lock(gate_);
        holding_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return done_; });
    }) {
        std::unique_lock<std::mutex> lock(gate_);
        changed_.wait(lock, [this] { return holding_; });
    }
    ~holder() {
        {
            std::lock_guard<std::mutex> lock(gate_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

private:
    std::mutex gate_;
    std::condition_variable changed_;
    bool holding_ = false;
    bool done_ = false;
    std::thread thread_;
};

// The mode that a new process of this test program reads from
// QEN_KELVO_CHECKS=value: the program is run again with only the probe
// below, which prints the mode.
inline std::string mode_in_child_with(const char* value) {
    int out[2];
    if (pipe(out) != 0) return "pipe failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string env_value = std::string("QEN_KELVO_CHECKS=") + value;
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "QEN_KELVO_CHECKS=", 17) != 0) env.push_back(*e);
    }
    env.push_back(const_cast<char*>(env_value.c_str()));
    env.push_back(const_cast<char*>("QK_PRINT_CHECKS=1"));
    env.push_back(nullptr);
    char program[] = "/proc/self/exe";
    char filter[] = "--gtest_filter=checks_probe.prints_the_mode";
    char* argv[] = {program, filter, nullptr};
    pid_t child = -1;
    const int r = posix_spawn(&child, program, &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    if (r != 0) return "spawn failed";
    int status = 0;
    (void)waitpid(child, &status, 0);
    const std::size_t at = text.find("mode=");
    if (at == std::string::npos) return "no mode printed";
    return text.substr(at + 5, text.find('\n', at) - at - 5);
}

}  // namespace qk_diag

#endif
