// thread_group::interrupt_all() called by a member of the group: every
// member gets the request, the caller included, whose next interruption
// point throws thread_interrupted.
#include "structured_test_support.hpp"

#include <qen_kelvo/thread_group.hpp>

#include <gtest/gtest.h>

#include <atomic>

namespace {

using namespace qk_unit;
using qen_kelvo::thread_group;
using qen_kelvo::thread_interrupted;

// Starts two sleeping members and a third that interrupts the whole group, then joins them all and
// checks that the request reached the siblings and the third member itself.
TEST(thread_group, interrupt_all_from_a_member_reaches_the_caller_too) {
    thread_group group;
    std::atomic<int> siblings_interrupted{0};
    std::atomic<bool> requested_after{false}, caller_interrupted{false};
    event all_in;
    for (int i = 0; i < 2; ++i) {
        group.create_thread([&] { sleep_until_interrupted(siblings_interrupted); });
    }
    group.create_thread([&] {
        if (!all_in.wait()) return;
        group.interrupt_all();
        // Read before the interruption point, so the pending request is checked separately from
        // the throw.
        requested_after = qen_kelvo::this_thread::interruption_requested();
        try {
            qen_kelvo::this_thread::interruption_point();
        } catch (const thread_interrupted&) {
            caller_interrupted = true;
        }
    });
    // Set only after the third create_thread() has returned, so interrupt_all() cannot run while
    // the group is still being filled.
    all_in.set();
    group.join_all();
    EXPECT_TRUE(requested_after.load()) << "interrupt_all() made no request for the member that called it";
    EXPECT_TRUE(caller_interrupted.load())
        << "the caller's interruption point after its own interrupt_all() did not throw";
    // The caller records its own interruption in caller_interrupted, so the count is 2, not 3.
    EXPECT_EQ(siblings_interrupted.load(), 2);
}

}  // namespace
