// explore.cpp -- the harness of explore.hpp.
#include "explore.hpp"

#include <qen_kelvo/thread.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

namespace qk_sched {

// Runs a scenario under schedule after schedule until the scheduler offers no more or one fails.
// For each schedule the scenario fills a fresh schedule object with thread bodies and a check; the
// runner starts a real thread per body, lets them go, joins them and gathers what went wrong. The
// threads and the runner share the failure text under a mutex, and interrupt() finds its target
// through a pointer to the runner's library threads. The calls must keep their order: begin, then
// next_schedule, go and the joins for each schedule, and end last.
void schedule::thread(std::function<void()> body, kind k) { members_.push_back(member{std::move(body), k}); }

void schedule::check(std::function<std::string()> invariant) { check_ = std::move(invariant); }

// Works only from a running body: library_ is set before the scenario runs, but its slots are
// filled after the scenario returns. An index past the end and the empty slot of a std::thread
// both give null, and abort the program.
void schedule::interrupt(unsigned index) {
    qen_kelvo::thread* t = index < library_->size() ? (*library_)[index].get() : nullptr;
    if (t == nullptr) {
        std::fputs("qk_sched: interrupt() of a thread that is not a library thread\n", stderr);
        std::abort();
    }
    t->interrupt();
}

struct runner {
    static outcome run(const char* name, const settings& how, const std::function<void(schedule&)>& scenario) {
        outcome out;
        begin(how, name);
        for (;;) {
            // The scenario runs before next_schedule() because that call needs the thread count.
            // So the last scenario of an exploration that ends without a failure is built and
            // dropped with none of its bodies run.
            schedule s;
            std::vector<std::unique_ptr<qen_kelvo::thread>> library;
            std::vector<std::thread> others;
            s.library_ = &library;
            scenario(s);
            const unsigned n = static_cast<unsigned>(s.members_.size());
            if (!next_schedule(n)) break;
            // One slot per member keeps indexes equal to the scenario's numbering. With a library
            // thread, then a std::thread, library[0] is set, library[1] stays null and others[0]
            // runs body(1).
            library.resize(n);
            others.reserve(n);
            std::mutex failure_guard;
            std::string failures;
            // Catches everything, since an exception leaving a std::thread's function would
            // terminate the program, and so that finish() is reached on each of these paths.
            auto body = [&](unsigned i) {
                attach(i);
                try {
                    s.members_[i].body();
                } catch (const qen_kelvo::thread_interrupted&) {
                    std::lock_guard<std::mutex> hold(failure_guard);
                    failures += "thread " + std::to_string(i) + " ended by an unexpected thread_interrupted\n";
                } catch (const std::exception& e) {
                    std::lock_guard<std::mutex> hold(failure_guard);
                    failures += "thread " + std::to_string(i) + " threw: " + e.what() + "\n";
                } catch (...) {
                    std::lock_guard<std::mutex> hold(failure_guard);
                    failures += "thread " + std::to_string(i) + " threw an unknown exception\n";
                }
                finish();
            };
            for (unsigned i = 0; i < n; ++i) {
                if (s.members_[i].k == kind::library) {
                    library[i] = std::make_unique<qen_kelvo::thread>([&body, i] { body(i); });
                } else {
                    others.emplace_back([&body, i] { body(i); });
                }
            }
            go();
            for (auto& t : library) {
                if (t) t->join();
            }
            for (auto& t : others) t.join();
            std::string wrong = failure();
            if (!wrong.empty()) wrong += "\n";
            wrong += failures;
            // The check is skipped once a body or the scheduler has reported a failure.
            if (wrong.empty() && s.check_) {
                const std::string c = s.check_();
                if (!c.empty()) wrong = c + "\n";
            }
            clear_destroyed();
            if (!wrong.empty()) {
                out.passed = false;
                out.report = std::string(name) + ": " + wrong + "  " + describe() + "\n";
                std::fputs(out.report.c_str(), stderr);
                break;
            }
        }
        out.schedules = schedules_run();
        out.complete = complete();
        end();
        if (std::getenv("QK_SCHED_VERBOSE") != nullptr) {
            std::fprintf(stderr, "%s: %lu schedules%s\n", name, out.schedules, out.complete ? ", all within the bound" : "");
        }
        return out;
    }
};

outcome explore(const char* name, const settings& how, const std::function<void(schedule&)>& scenario) {
    return runner::run(name, from_environment(how), scenario);
}

// An unknown strategy name leaves the setting alone, but a number that does not parse becomes 0:
// QK_SCHED_SCHEDULES=abc sets schedules to 0.
settings from_environment(settings how) {
    if (const char* v = std::getenv("QK_SCHED_STRATEGY")) {
        if (std::strcmp(v, "random") == 0) how.how = strategy::random;
        if (std::strcmp(v, "pct") == 0) how.how = strategy::pct;
        if (std::strcmp(v, "exhaustive") == 0) how.how = strategy::exhaustive;
    }
    if (const char* v = std::getenv("QK_SCHED_SCHEDULES")) how.schedules = std::strtoul(v, nullptr, 10);
    if (const char* v = std::getenv("QK_SCHED_SEED")) how.seed = std::strtoull(v, nullptr, 10);
    if (const char* v = std::getenv("QK_SCHED_DEPTH")) how.depth = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
    if (const char* v = std::getenv("QK_SCHED_PREEMPTIONS")) {
        how.preemptions = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
    }
    return how;
}

namespace {

// Where a sanitizer's interceptors take the native calls before the
// scheduler can (ThreadSanitizer's do), a scheduled thread would block in a
// real lock held by a thread that waits for its turn: every test of the
// program is skipped instead.
class needs_the_scheduler : public ::testing::Environment {
public:
    void SetUp() override {
        if (!interposed()) GTEST_SKIP() << "the native calls do not reach the scheduler in this build";
    }
};

// Registered during static initialization; googletest takes ownership of the object.
[[maybe_unused]] ::testing::Environment* const check_interposition =
    ::testing::AddGlobalTestEnvironment(new needs_the_scheduler);

}  // namespace

}  // namespace qk_sched
