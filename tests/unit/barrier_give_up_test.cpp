// A barrier participant that gives up after an interruption: dropping out
// while the phase it arrived in is still open counts a second arrival in
// that phase and ends it early; dropping out once that phase has ended, as
// barrier.hpp says to, leaves every phase waiting for the others.
#include <qen_kelvo/barrier.hpp>
#include <qen_kelvo/this_thread.hpp>

#include "wait_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <utility>

namespace {

using namespace qk_unit;
using qen_kelvo::thread_interrupted;

struct count_phases {
    std::atomic<int>* phases;
    void operator()() noexcept { phases->fetch_add(1); }
};
using counted_barrier = qen_kelvo::barrier<count_phases>;

// The participant: arrives in phase 0, is interrupted in its wait (the
// request is pending before it arrives, so the wait delivers it at once),
// and gives up through `give_up`. `caught` is set when the interruption has
// been caught.
template <class GiveUp>
std::unique_ptr<gated_thread> start_interrupted_participant(counted_barrier& b, event& caught, GiveUp give_up) {
    auto participant = std::make_unique<gated_thread>([&b, &caught, give_up] {
        counted_barrier::arrival_token token = b.arrive();
        try {
            b.wait(std::move(token));
            ADD_FAILURE() << "the wait was not interrupted";
        } catch (const thread_interrupted&) {
            caught.set();
            give_up(b, token);
        }
    });
    participant->handle().interrupt();
    participant->release();
    return participant;
}

TEST(barrier_give_up, dropping_out_while_the_phase_is_open_ends_it_early) {
    std::atomic<int> phases{0};
    counted_barrier b(3, count_phases{&phases});
    event caught;
    auto a = start_interrupted_participant(
        b, caught, [](counted_barrier& barrier, counted_barrier::arrival_token&) { barrier.arrive_and_drop(); });
    ASSERT_TRUE(a->finish());
    EXPECT_EQ(phases.load(), 0);
    // One more participant arrives; the third never does, yet the phase
    // ends: the drop was counted as the interrupted participant's second
    // arrival in it.
    (void)b.arrive();
    EXPECT_EQ(phases.load(), 1) << "phase 0 was expected to end early with the drop counted in it";
}

TEST(barrier_give_up, dropping_out_after_the_phase_ended_keeps_every_phase_whole) {
    std::atomic<int> phases{0};
    counted_barrier b(3, count_phases{&phases});
    event caught, dropped;
    // The documented form: wait for the phase it arrived in with
    // interruption disabled (the interrupted wait left the token as it
    // was), then drop.
    auto a = start_interrupted_participant(
        b, caught, [&dropped](counted_barrier& barrier, counted_barrier::arrival_token& token) {
            qen_kelvo::this_thread::disable_interruption no_interruption;
            barrier.wait(std::move(token));
            barrier.arrive_and_drop();
            dropped.set();
        });
    ASSERT_TRUE(caught.wait());
    // Phase 0: the interrupted participant has arrived; the other two
    // arrive here, and only the last arrival ends it.
    (void)b.arrive();
    EXPECT_EQ(phases.load(), 0) << "phase 0 ended before its third participant arrived";
    (void)b.arrive();
    EXPECT_EQ(phases.load(), 1);
    // Phase 1: the drop is the participant's arrival in it, the two others
    // complete it, and the participant is out of every later phase.
    ASSERT_TRUE(dropped.wait());
    ASSERT_TRUE(a->finish());
    EXPECT_EQ(phases.load(), 1);
    (void)b.arrive();
    EXPECT_EQ(phases.load(), 1) << "phase 1 ended before its last participant arrived";
    (void)b.arrive();
    EXPECT_EQ(phases.load(), 2) << "phase 1 did not count the drop as the participant's arrival";
    (void)b.arrive();
    EXPECT_EQ(phases.load(), 2) << "phase 2 ended before both remaining participants arrived";
    (void)b.arrive();
    EXPECT_EQ(phases.load(), 3) << "phase 2 still expected the participant that dropped out";
}

}  // namespace
