// explore.hpp -- runs a protocol test under the deterministic scheduler.
//
// A protocol test is a scenario: a function that, for each schedule, makes a
// fresh state, names the threads that act on it and the invariant that must
// hold once they are all done:
//
//     const qk_sched::outcome r = qk_sched::explore("latch opening", settings, [](qk_sched::schedule& s) {
//         auto st = std::make_shared<state>();
//         s.thread([st] { st->l.count_down(2); });
//         s.thread([st] { st->l.wait(); st->passed = true; }, qk_sched::kind::library);
//         s.check([st] { return st->passed ? "" : "the waiter did not pass"; });
//     });
//     EXPECT_TRUE(r.passed) << r.report;
//
// Every thread is started (a qen_kelvo::thread or a std::thread) before the
// schedule runs; then the scheduler runs them one at a time to their ends;
// then they are joined and the check runs, on the calling thread, with no
// schedule running. The check returns what went wrong, or an empty text. A
// body's escaping exception, a use of destroyed storage (mark_destroyed) and
// a failed check all fail the schedule; the first failing schedule ends the
// exploration, its report (with the QK_SCHED_REPLAY line) is printed on
// standard error and returned.
#ifndef QK_SCHED_EXPLORE_HPP
#define QK_SCHED_EXPLORE_HPP

#include "scheduler.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qen_kelvo {
class thread;
}

namespace qk_sched {

enum class kind { library, std_thread };

class schedule {
public:
    // Adds a thread; at most 8.
    void thread(std::function<void()> body, kind k = kind::std_thread);
    void check(std::function<std::string()> invariant);
    // Requests interruption of thread `index`, which must be a library thread.
    void interrupt(unsigned index);

private:
    friend struct runner;
    struct member {
        std::function<void()> body;
        kind k;
    };
    std::vector<member> members_;
    std::function<std::string()> check_;
    std::vector<std::unique_ptr<qen_kelvo::thread>>* library_ = nullptr;
};

struct outcome {
    bool passed = true;
    std::string report;           // the failing schedule, when one failed
    unsigned long schedules = 0;  // schedules run
    bool complete = false;        // exhaustive: every schedule within the bound was run
};

// Every schedule with at most `preemptions` preemptions.
inline settings exhaustive(unsigned preemptions) {
    settings s;
    s.how = strategy::exhaustive;
    s.preemptions = preemptions;
    return s;
}

// `schedules` PCT schedules, of the default depth.
inline settings pct(unsigned long schedules) {
    settings s;
    s.how = strategy::pct;
    s.schedules = schedules;
    return s;
}

outcome explore(const char* name, const settings& how, const std::function<void(schedule&)>& scenario);

// Settings for `name` from the environment, for a run by hand:
// QK_SCHED_STRATEGY (random, pct, exhaustive), QK_SCHED_SCHEDULES,
// QK_SCHED_SEED, QK_SCHED_DEPTH, QK_SCHED_PREEMPTIONS override `how`.
settings from_environment(settings how);

}  // namespace qk_sched

#endif
