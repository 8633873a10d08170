// The scheduler itself: each strategy finds a lost update between two
// threads, the preemption bound means what it says, a printed schedule
// replays to the same failure, and a deadlock ends the program naming it.
#include "explore.hpp"

#include <qen_kelvo/detail/atomic.hpp>
#include <qen_kelvo/mutex.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

// Two threads each add one by a load and a store: a switch between one
// thread's load and its store loses the other's update.
qk_sched::outcome lost_update(const qk_sched::settings& how) {
    return qk_sched::explore("lost update", how, [](qk_sched::schedule& s) {
        auto x = std::make_shared<qen_kelvo::detail::atomic<int>>(0);
        for (int i = 0; i < 2; ++i) {
            s.thread([x] { x->store(x->load() + 1); });
        }
        s.check([x]() -> std::string {
            const int v = x->load();
            return v == 2 ? "" : "x is " + std::to_string(v);
        });
    });
}

qk_sched::settings with(qk_sched::strategy how, unsigned long schedules = 200) {
    qk_sched::settings s;
    s.how = how;
    s.schedules = schedules;
    s.preemptions = 1;
    return s;
}

std::string replay_line(const std::string& report) {
    const std::string key = "QK_SCHED_REPLAY='";
    const std::size_t at = report.find(key);
    if (at == std::string::npos) return "";
    const std::size_t from = at + key.size();
    return report.substr(from, report.find('\'', from) - from);
}

TEST(Scheduler, EveryStrategyFindsALostUpdate) {
    for (const qk_sched::strategy how :
         {qk_sched::strategy::random, qk_sched::strategy::pct, qk_sched::strategy::exhaustive}) {
        const qk_sched::outcome r = lost_update(with(how));
        EXPECT_FALSE(r.passed) << "strategy " << static_cast<int>(how) << ", " << r.schedules << " schedules";
        EXPECT_NE(r.report.find("x is 1"), std::string::npos) << r.report;
        EXPECT_FALSE(replay_line(r.report).empty()) << r.report;
    }
}

// Without a preemption the two threads run one after the other, in either
// order: two schedules, both sound, and the search knows it was complete.
TEST(Scheduler, NoPreemptionMeansOneThreadAfterTheOther) {
    qk_sched::settings s = with(qk_sched::strategy::exhaustive);
    s.preemptions = 0;
    const qk_sched::outcome r = lost_update(s);
    EXPECT_TRUE(r.passed) << r.report;
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.schedules, 2u);
}

TEST(Scheduler, APrintedScheduleReplaysToTheSameFailure) {
    const qk_sched::outcome first = lost_update(with(qk_sched::strategy::pct));
    ASSERT_FALSE(first.passed);
    const std::string choices = replay_line(first.report);
    ASSERT_FALSE(choices.empty()) << first.report;
    ASSERT_EQ(::setenv("QK_SCHED_REPLAY", choices.c_str(), 1), 0);
    const qk_sched::outcome again = lost_update(with(qk_sched::strategy::random));
    ::unsetenv("QK_SCHED_REPLAY");
    EXPECT_FALSE(again.passed);
    EXPECT_EQ(again.schedules, 1u);
    EXPECT_EQ(replay_line(again.report), choices) << again.report;
}

// Two threads take two mutexes in opposite orders.
TEST(SchedulerDeathTest, ADeadlockEndsTheProgramWithItsSchedule) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            qk_sched::settings s = with(qk_sched::strategy::exhaustive);
            (void)qk_sched::explore("two locks in opposite orders", s, [](qk_sched::schedule& sc) {
                struct state {
                    qen_kelvo::mutex a, b;
                };
                auto st = std::make_shared<state>();
                sc.thread([st] {
                    qen_kelvo::lock_guard<qen_kelvo::mutex> first(st->a);
                    qen_kelvo::lock_guard<qen_kelvo::mutex> second(st->b);
                });
                sc.thread([st] {
                    qen_kelvo::lock_guard<qen_kelvo::mutex> first(st->b);
                    qen_kelvo::lock_guard<qen_kelvo::mutex> second(st->a);
                });
            });
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "deadlock: every thread of the schedule is blocked(.|\n)*QK_SCHED_REPLAY=");
}

}  // namespace
