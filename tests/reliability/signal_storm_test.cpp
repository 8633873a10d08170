// A storm of signals over every kind of blocking call.
//
// A handler installed without SA_RESTART makes every blocking system call
// that the signal interrupts return early (EINTR, or a short nanosleep). A
// storm thread sends such a signal to one thread every 100 us while that
// thread sleeps, waits on a condition (untimed, timed, with and without a
// predicate), joins, waits in a once region or waits on a future. The call
// must behave as if no signal had come: a timed call that times out does
// not return before its deadline, a call that is ended by a notification,
// a join, a commit or a value returns normally, and nothing throws (neither
// a condition_error for EINTR nor a thread_interrupted for a request nobody
// made). Each case runs on a thread the library started, on a std::thread
// and on the main thread.
#include "reliability_support.hpp"

#include <qen_kelvo/thread.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace qk = qen_kelvo;
using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;
using system_clock = std::chrono::system_clock;

std::atomic<unsigned long> signals_caught{0};
void on_signal(int) { signals_caught.fetch_add(1, std::memory_order_relaxed); }

// Sends SIGUSR1 to one thread every 100 us for its own lifetime; made and
// destroyed on the target thread itself, so that the target outlives it.
// The constructor returns once the target has caught the storm's first
// signal: the storm is under way when the scenario begins.
class storm {
public:
    explicit storm(pthread_t target) : target_(target) {
        const unsigned long before = signals_caught.load();
        thread_ = std::thread([this] { run(); });
        const auto give_up = steady::now() + std::chrono::seconds(10);
        while (signals_caught.load() == before && steady::now() < give_up) std::this_thread::yield();
    }
    ~storm() {
        stop_ = true;
        thread_.join();
    }
    storm(const storm&) = delete;
    storm& operator=(const storm&) = delete;

private:
    void run() {
        while (!stop_) {
            (void)pthread_kill(target_, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    pthread_t target_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// What one case found wrong; empty when nothing.
struct findings {
    std::string text;
    void add(const std::string& what) { text += what + "\n"; }
    template <class TimePoint>
    void not_early(const char* what, TimePoint deadline, TimePoint now) {
        if (now < deadline) {
            add(std::string(what) + " returned " +
                std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count()) +
                " us before its deadline");
        }
    }
};

constexpr milliseconds span{25};  // the length of each timed call
constexpr milliseconds later{15}; // when a helper notifies, commits or sets

// The helpers that notify, commit, end or set a value run on std::threads
// (no storm on them).
struct scenario {
    const char* name;
    void (*run)(findings&);
};

const scenario scenarios[] = {
    {"sleep_for",
     [](findings& f) {
         const auto begin = steady::now();
         qk::this_thread::sleep_for(span);
         f.not_early("sleep_for", begin + span, steady::now());
     }},
    {"sleep_until_steady",
     [](findings& f) {
         const auto tp = steady::now() + span;
         qk::this_thread::sleep_until(tp);
         f.not_early("sleep_until(steady_clock)", tp, steady::now());
     }},
    {"sleep_until_system",
     [](findings& f) {
         const auto tp = system_clock::now() + span;
         qk::this_thread::sleep_until(tp);
         f.not_early("sleep_until(system_clock)", tp, system_clock::now());
     }},
    {"no_interruption_point_sleep_for",
     [](findings& f) {
         const auto begin = steady::now();
         qk::this_thread::no_interruption_point::sleep_for(span);
         f.not_early("no_interruption_point::sleep_for", begin + span, steady::now());
     }},
    {"no_interruption_point_sleep_until",
     [](findings& f) {
         const auto tp = system_clock::now() + span;
         qk::this_thread::no_interruption_point::sleep_until(tp);
         f.not_early("no_interruption_point::sleep_until(system_clock)", tp, system_clock::now());
     }},
    {"wait_for_timeout",
     [](findings& f) {
         qk::mutex m;
         qk::condition_variable cv;
         qk::unique_lock<qk::mutex> lock(m);
         const auto begin = steady::now();
         // Spurious wake-ups are allowed: wait again until the deadline.
         const auto tp = begin + span;
         while (cv.wait_until(lock, tp) == qk::cv_status::no_timeout) {
         }
         f.not_early("wait_until(steady_clock) without a predicate", tp, steady::now());
         const auto begin2 = steady::now();
         if (cv.wait_for(lock, span, [] { return false; })) f.add("wait_for with a false predicate returned true");
         f.not_early("wait_for with a predicate", begin2 + span, steady::now());
     }},
    {"wait_until_system_timeout",
     [](findings& f) {
         qk::mutex m;
         qk::condition_variable cv;
         qk::unique_lock<qk::mutex> lock(m);
         const auto tp = system_clock::now() + span;
         if (cv.wait_until(lock, tp, [] { return false; })) f.add("wait_until with a false predicate returned true");
         f.not_early("wait_until(system_clock) with a predicate", tp, system_clock::now());
     }},
    {"wait_notified",
     [](findings& f) {
         qk::mutex m;
         qk::condition_variable cv;
         bool ready = false;
         std::thread notifier([&] {
             std::this_thread::sleep_for(later);
             qk::unique_lock<qk::mutex> lock(m);
             ready = true;
             cv.notify_all();
         });
         {
             qk::unique_lock<qk::mutex> lock(m);
             cv.wait(lock, [&] { return ready; });
         }
         {
             // And a timed wait ended by a notification long before its deadline.
             qk::unique_lock<qk::mutex> lock(m);
             ready = false;
         }
         notifier.join();
         std::thread again([&] {
             std::this_thread::sleep_for(later);
             qk::unique_lock<qk::mutex> lock(m);
             ready = true;
             cv.notify_all();
         });
         {
             qk::unique_lock<qk::mutex> lock(m);
             if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return ready; })) {
                 f.add("a timed wait notified long before its deadline timed out");
             }
         }
         again.join();
     }},
    {"join",
     [](findings& f) {
         qk::thread t([] { std::this_thread::sleep_for(later); });
         const auto begin = steady::now();
         if (t.try_join_for(span)) {
             // It may end within the span on a loaded machine: then joined.
             f.not_early("a try_join_for that joined a thread sleeping for less", begin, steady::now());
         } else {
             f.not_early("try_join_for", begin + span, steady::now());
             t.join();
         }
         qk::thread u([] { std::this_thread::sleep_for(later); });
         u.join();
         qk::thread slow([] { std::this_thread::sleep_for(span * 4); });
         const auto tp = system_clock::now() + span;
         if (slow.try_join_until(tp)) {
             f.add("try_join_until joined a thread that sleeps four times longer than its deadline");
         } else {
             f.not_early("try_join_until(system_clock)", tp, system_clock::now());
         }
         slow.join();
     }},
    {"once_region",
     [](findings& f) {
         qk::once_flag flag;
         std::atomic<int> runs{0};
         qk_reliability::latch claimed(1);
         std::thread holder([&] {
             qk::call_once(flag, [&] {
                 ++runs;
                 claimed.count_down();
                 std::this_thread::sleep_for(later);
             });
         });
         claimed.wait();
         qk::call_once(flag, [&] { ++runs; });
         holder.join();
         if (runs != 1) f.add("the once region ran " + std::to_string(runs.load()) + " times");
     }},
    {"future",
     [](findings& f) {
         qk::promise<int> p;
         qk::future<int> fut = p.get_future();
         const auto begin = steady::now();
         if (fut.wait_for(span) != qk::future_status::timeout) f.add("wait_for on an empty state did not time out");
         f.not_early("a future's wait_for", begin + span, steady::now());
         const auto tp = system_clock::now() + span;
         if (fut.wait_until(tp) != qk::future_status::timeout) f.add("wait_until on an empty state did not time out");
         f.not_early("a future's wait_until(system_clock)", tp, system_clock::now());
         std::thread setter([&] {
             std::this_thread::sleep_for(later);
             p.set_value(7);
         });
         if (fut.get() != 7) f.add("get() returned another value");
         setter.join();
     }},
};

enum class thread_kind { library, std_thread, main_thread };

struct storm_case {
    const scenario* what;
    thread_kind kind;
};

void PrintTo(const storm_case& c, std::ostream* os) { *os << c.what->name; }

std::string case_name(const testing::TestParamInfo<storm_case>& info) {
    const char* kind = info.param.kind == thread_kind::library      ? "library"
                       : info.param.kind == thread_kind::std_thread ? "std_thread"
                                                                    : "main";
    return std::string(info.param.what->name) + "_on_" + kind;
}

std::vector<storm_case> all_cases() {
    std::vector<storm_case> cases;
    for (const scenario& s : scenarios) {
        for (const thread_kind k : {thread_kind::library, thread_kind::std_thread, thread_kind::main_thread}) {
            cases.push_back({&s, k});
        }
    }
    return cases;
}

class SignalStorm : public testing::TestWithParam<storm_case> {
protected:
    static void SetUpTestSuite() {
        struct sigaction action {};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: blocking calls return early
        ASSERT_EQ(sigaction(SIGUSR1, &action, &saved_), 0);
    }
    static void TearDownTestSuite() { (void)sigaction(SIGUSR1, &saved_, nullptr); }
    static struct sigaction saved_;
};
struct sigaction SignalStorm::saved_ {};

// Runs one repetition of the scenario under a storm aimed at the thread that
// runs it; returns what it found wrong, with the signals it caught.
std::string run_once(const scenario& s, unsigned long& caught) {
    findings f;
    const unsigned long before = signals_caught.load();
    try {
        storm rain(pthread_self());
        s.run(f);
    } catch (const std::exception& e) {
        f.add(std::string("threw: ") + e.what());
    } catch (const qk::thread_interrupted&) {
        f.add("threw thread_interrupted, and nobody asked for it");
    }
    caught = signals_caught.load() - before;
    return f.text;
}

TEST_P(SignalStorm, NothingEarlyAndNoError) {
    const storm_case c = GetParam();
    const unsigned repetitions = qk_stress::iterations(3, 1);
    qk_stress::watchdog dog;
    dog.arm(case_name({c, 0}), qk_stress::phase_limit);
    for (unsigned r = 0; r < repetitions; ++r) {
        // The storm really hit the thread during the scenario, after the
        // first signal that the storm waits for. A signal sent every 100 us
        // would be caught a hundred times in the shortest case; on a loaded
        // machine the storm's own thread may be off its processor for the
        // whole scenario, and a standard signal that is already pending is
        // not sent again, so one more is required, and a repetition that the
        // storm missed is run again (a few times) rather than counted.
        unsigned long caught = 0;
        for (int attempt = 0; attempt < 5 && caught < 2; ++attempt) {
            std::string found;
            caught = 0;
            switch (c.kind) {
            case thread_kind::library: {
                qk::thread t([&] { found = run_once(*c.what, caught); });
                t.join();
                break;
            }
            case thread_kind::std_thread: {
                std::thread t([&] { found = run_once(*c.what, caught); });
                t.join();
                break;
            }
            case thread_kind::main_thread:
                found = run_once(*c.what, caught);
                break;
            }
            EXPECT_EQ(found, "") << "repetition " << r << ", attempt " << attempt;
        }
        EXPECT_GE(caught, 2u) << "repetition " << r << ": the storm missed the thread five times";
    }
    dog.disarm();
}

INSTANTIATE_TEST_SUITE_P(EveryWaitOnEveryThread, SignalStorm, testing::ValuesIn(all_cases()), case_name);

// One signal in the middle of a sleep: the sleep goes on for the time left.
// (The storm above shows the same with hundreds of signals; a single one
// shows a sleep that gives up after a few resumptions too.)
const scenario sleeps[] = {
    {"sleep_for", [](findings& f) {
         const auto begin = steady::now();
         qk::this_thread::sleep_for(span * 2);
         f.not_early("sleep_for", begin + span * 2, steady::now());
     }},
    {"sleep_until_system", [](findings& f) {
         const auto tp = system_clock::now() + span * 2;
         qk::this_thread::sleep_until(tp);
         f.not_early("sleep_until(system_clock)", tp, system_clock::now());
     }},
    {"sleep_until_steady", [](findings& f) {
         const auto tp = steady::now() + span * 2;
         qk::this_thread::sleep_until(tp);
         f.not_early("sleep_until(steady_clock)", tp, steady::now());
     }},
    {"no_interruption_point_sleep_for", [](findings& f) {
         const auto begin = steady::now();
         qk::this_thread::no_interruption_point::sleep_for(span * 2);
         f.not_early("no_interruption_point::sleep_for", begin + span * 2, steady::now());
     }},
    {"no_interruption_point_sleep_until_system", [](findings& f) {
         const auto tp = system_clock::now() + span * 2;
         qk::this_thread::no_interruption_point::sleep_until(tp);
         f.not_early("no_interruption_point::sleep_until(system_clock)", tp, system_clock::now());
     }},
    {"no_interruption_point_sleep_until_steady", [](findings& f) {
         const auto tp = steady::now() + span * 2;
         qk::this_thread::no_interruption_point::sleep_until(tp);
         f.not_early("no_interruption_point::sleep_until(steady_clock)", tp, steady::now());
     }},
};

std::vector<storm_case> sleep_cases() {
    std::vector<storm_case> cases;
    for (const scenario& s : sleeps) {
        for (const thread_kind k : {thread_kind::library, thread_kind::std_thread, thread_kind::main_thread}) {
            cases.push_back({&s, k});
        }
    }
    return cases;
}

class OneSignal : public SignalStorm {};

// Runs the sleep while another thread sends one signal some 10 ms into it.
std::string sleep_through_one_signal(const scenario& s) {
    findings f;
    qk_reliability::latch sleeping(1);
    const pthread_t self = pthread_self();
    std::thread sender([&] {
        sleeping.wait();
        std::this_thread::sleep_for(milliseconds(10));
        (void)pthread_kill(self, SIGUSR1);
    });
    sleeping.count_down();
    try {
        s.run(f);
    } catch (const std::exception& e) {
        f.add(std::string("threw: ") + e.what());
    } catch (const qk::thread_interrupted&) {
        f.add("threw thread_interrupted, and nobody asked for it");
    }
    sender.join();
    return f.text;
}

TEST_P(OneSignal, SleepGoesOnForTheTimeLeft) {
    const storm_case c = GetParam();
    qk_stress::watchdog dog;
    dog.arm(case_name({c, 0}), qk_stress::phase_limit);
    std::string found;
    switch (c.kind) {
    case thread_kind::library: {
        qk::thread t([&] { found = sleep_through_one_signal(*c.what); });
        t.join();
        break;
    }
    case thread_kind::std_thread: {
        std::thread t([&] { found = sleep_through_one_signal(*c.what); });
        t.join();
        break;
    }
    case thread_kind::main_thread:
        found = sleep_through_one_signal(*c.what);
        break;
    }
    EXPECT_EQ(found, "");
    dog.disarm();
}

INSTANTIATE_TEST_SUITE_P(EverySleepOnEveryThread, OneSignal, testing::ValuesIn(sleep_cases()), case_name);

}  // namespace
