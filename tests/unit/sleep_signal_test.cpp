// The public chrono sleeps sleep at least the time asked for through a storm
// of signals whose handler was installed without SA_RESTART, on the main
// thread, on a std::thread and on a library thread, like the standard's.
#include "wait_test_support.hpp"

#include <qen_kelvo/thread.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <signal.h>
#include <string>
#include <thread>

namespace {

using namespace qk_unit;
namespace this_thread = qen_kelvo::this_thread;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;

std::atomic<unsigned> signals_caught{0};

void count_signal(int) { signals_caught.fetch_add(1, std::memory_order_relaxed); }

// SIGUSR1 counted by a handler that does not restart interrupted calls.
class signal_handler_without_restart {
public:
    signal_handler_without_restart() {
        struct sigaction sa {};
        sa.sa_handler = count_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(SIGUSR1, &sa, &saved_);
    }
    ~signal_handler_without_restart() { sigaction(SIGUSR1, &saved_, nullptr); }

private:
    struct sigaction saved_ {};
};

// Sends SIGUSR1 to `target` about every 300 microseconds until destroyed.
class signal_storm {
public:
    explicit signal_storm(pthread_t target)
        : thread_([this, target] {
              std::unique_lock<std::mutex> l(m_);
              while (!stop_) {
                  pthread_kill(target, SIGUSR1);
                  cv_.wait_for(l, std::chrono::microseconds(300));
              }
          }) {}
    ~signal_storm() {
        {
            std::lock_guard<std::mutex> g(m_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

constexpr milliseconds asked{25};

struct sleep_case {
    const char* name;
    void (*sleep)();
    // A sleep until a system-clock time promises that time of the system
    // clock, which may run a little faster or slower than the steady clock
    // while it is being adjusted: such a sleep is measured on its own clock.
    bool on_system_clock = false;
};

const sleep_case sleeps[] = {
    {"sleep_for", [] { this_thread::sleep_for(asked); }},
    {"sleep_until_steady", [] { this_thread::sleep_until(steady_clock::now() + asked); }},
    {"sleep_until_system", [] { this_thread::sleep_until(system_clock::now() + asked); }, true},
    {"plain_sleep_for", [] { this_thread::no_interruption_point::sleep_for(asked); }},
    {"plain_sleep_until_steady", [] { this_thread::no_interruption_point::sleep_until(steady_clock::now() + asked); }},
    {"plain_sleep_until_system", [] { this_thread::no_interruption_point::sleep_until(system_clock::now() + asked); }, true},
};

// Sleeps under a storm on the calling thread; returns the time slept and the
// number of signals caught meanwhile.
std::pair<steady_clock::duration, unsigned> sleep_under_storm(const sleep_case& c) {
    const unsigned before = signals_caught.load();
    steady_clock::time_point start, end;
    system_clock::time_point system_start, system_end;
    {
        signal_storm storm(pthread_self());
        system_start = system_clock::now();
        start = steady_clock::now();
        c.sleep();
        end = steady_clock::now();
        system_end = system_clock::now();
    }
    const steady_clock::duration slept =
        c.on_system_clock ? std::chrono::duration_cast<steady_clock::duration>(system_end - system_start) : end - start;
    return {slept, signals_caught.load() - before};
}

enum class on { main_thread, std_thread, library_thread };

class SleepUnderSignals : public ::testing::TestWithParam<std::tuple<sleep_case, on>> {};

TEST_P(SleepUnderSignals, SleepsAtLeastTheTimeAsked) {
    const sleep_case c = std::get<0>(GetParam());
    signal_handler_without_restart handler;
    std::pair<steady_clock::duration, unsigned> outcome{};
    auto body = [&] { outcome = sleep_under_storm(c); };
    switch (std::get<1>(GetParam())) {
    case on::main_thread:
        body();
        break;
    case on::std_thread:
        ASSERT_TRUE(run_on_std_thread(body));
        break;
    case on::library_thread:
        ASSERT_TRUE(run_on_library_thread(body));
        break;
    }
    EXPECT_GE(outcome.first, asked) << "the sleep ended early, after "
                                    << std::chrono::duration_cast<std::chrono::microseconds>(outcome.first).count()
                                    << " us and " << outcome.second << " signals";
    // A run in which no signal reached the sleeper would show nothing.
    EXPECT_GT(outcome.second, 0u) << "no signal arrived during the sleep";
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<sleep_case, on>>& i) {
    static const char* const where[] = {"main_thread", "std_thread", "library_thread"};
    return std::string(std::get<0>(i.param).name) + "_on_" + where[static_cast<int>(std::get<1>(i.param))];
}

INSTANTIATE_TEST_SUITE_P(EveryThread, SleepUnderSignals,
                         ::testing::Combine(::testing::ValuesIn(sleeps),
                                            ::testing::Values(on::main_thread, on::std_thread, on::library_thread)),
                         case_name);

}  // namespace
