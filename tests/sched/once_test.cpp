// A once region's rollback against a thread waiting for the region, under
// the deterministic scheduler: an initialiser that throws gives the region
// back, and the waiter, woken, runs the initialiser itself; exactly one
// initialiser completes, and call_once never returns before it did.
#include "explore.hpp"

#include <qen_kelvo/once.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace {

TEST(OnceRegion, ARollbackHandsTheRegionToTheWaiter) {
    for (const qk_sched::kind waiter : {qk_sched::kind::library, qk_sched::kind::std_thread}) {
        qk_sched::settings how;
        how.how = qk_sched::strategy::exhaustive;
        how.preemptions = 2;
        const qk_sched::outcome r = qk_sched::explore("once region rollback against a waiter", how,
                                                      [&](qk_sched::schedule& s) {
            struct state {
                qen_kelvo::once_flag flag;
                int completed = 0;
                int failed = 0;
                bool early[2] = {false, false};
            };
            auto st = std::make_shared<state>();
            // Thread 0's initialiser throws; thread 1's completes.
            s.thread([st] {
                try {
                    qen_kelvo::call_once(st->flag, [st] {
                        ++st->failed;
                        throw std::runtime_error("initialiser failed");
                    });
                    st->early[0] = st->completed != 1;
                } catch (const std::runtime_error&) {
                }
            });
            s.thread(
                [st] {
                    qen_kelvo::call_once(st->flag, [st] { ++st->completed; });
                    st->early[1] = st->completed != 1;
                },
                waiter);
            s.check([st]() -> std::string {
                if (st->completed != 1) return "the initialiser completed " + std::to_string(st->completed) + " times";
                if (st->failed > 1) return "the failing initialiser ran " + std::to_string(st->failed) + " times";
                if (st->early[0] || st->early[1]) return "call_once returned before the initialiser completed";
                if (!st->flag.done()) return "the flag is not done";
                return "";
            });
        });
        EXPECT_TRUE(r.passed) << r.report;
        EXPECT_TRUE(r.complete || qk_sched::replaying()) << r.schedules << " schedules";
    }
}

}  // namespace
