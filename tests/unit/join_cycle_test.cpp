// A cycle of joins (A joins B while B joins A, and a cycle of three) is the
// program's deadlock, which interrupt() breaks: interrupt() returns, every
// join of the cycle ends (by thread_interrupted, or normally once the thread
// it joins has ended, with its own request left pending), and no two state
// mutexes are ever taken in both orders (ThreadSanitizer's lock-order check).
#include "wait_test_support.hpp"
#include "../stress/stress_support.hpp"

#include <qen_kelvo/thread.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace qk_unit;
using qen_kelvo::thread_interrupted;

void break_join_cycles(int length, int rounds) {
    qk_stress::watchdog dog;
    for (int round = 1; round <= rounds; ++round) {
        const std::string where = "cycle of " + std::to_string(length) + ", round " + std::to_string(round);
        dog.arm(where + ": joins entering", qk_stress::phase_limit);
        std::vector<qen_kelvo::thread> threads(length);
        std::vector<record_ptr> records(length);
        std::atomic<int> interrupted{0}, returned{0};
        qk_stress::latch handles_ready(1);
        // Each thread joins its own handle of the next record (a handle
        // object belongs to one thread at a time); the test keeps the
        // first handles and interrupts through them.
        std::vector<std::shared_ptr<qen_kelvo::thread>> joined_handles(length);
        for (int i = 0; i < length; ++i) {
            threads[i] = qen_kelvo::thread([&handles_ready, &joined_handles, &interrupted, &returned, i] {
                handles_ready.wait();
                qen_kelvo::thread& next = *joined_handles[i];
                try {
                    next.join();
                    ++returned;
                } catch (const thread_interrupted&) {
                    ++interrupted;
                    next.detach();  // the test's handle joins it
                }
            });
            records[i] = threads[i].get_thread_info();
        }
        for (int i = 0; i < length; ++i) {
            joined_handles[i] =
                std::make_shared<qen_kelvo::thread>(qen_kelvo::detail::adopt_record, records[(i + 1) % length]);
        }
        handles_ready.count_down();
        // Every thread blocked in its join (published for interrupt()).
        for (int i = 0; i < length; ++i) {
            ASSERT_TRUE(eventually([&] { return published(*records[i]); })) << where << ": thread " << i
                                                                          << " never waited in its join";
        }
        dog.arm(where + ": interrupt", qk_stress::phase_limit);
        for (int i = 0; i < length; ++i) threads[i].interrupt();
        dog.arm(where + ": joins ending", qk_stress::phase_limit);
        // The first interrupted join ends its thread, which may let the
        // join of that thread return normally before its own request
        // arrives; that request then stays pending, never lost.
        for (qen_kelvo::thread& t : threads) t.join();
        EXPECT_GE(interrupted.load(), 1) << where << ": no join of the cycle ended by thread_interrupted";
        int pending = 0;
        for (const record_ptr& r : records) pending += under_state_lock(*r, [](auto& x) { return x.interrupt_pending.load(); });
        EXPECT_EQ(pending, returned.load()) << where << ": a request was swallowed";
    }
    dog.disarm();
}

TEST(JoinCycle, OfTwoIsBrokenByInterrupt) { break_join_cycles(2, 200); }

TEST(JoinCycle, OfThreeIsBrokenByInterrupt) { break_join_cycles(3, 150); }

}  // namespace
