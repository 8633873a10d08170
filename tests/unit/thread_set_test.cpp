// The thread set behind thread_group, thread_scope and thread_pool: a
// member is one from its first step; "holds the calling thread" is true for
// members only, on either kind of thread; interrupt_all reaches every
// member; join_all keeps its members and refuses a member's call; reap takes
// every member out; adoption, release and a start that fails leave the set
// as they say.
#include "wait_test_support.hpp"

#include <qen_kelvo/internal/thread_set.hpp>
#include <qen_kelvo/thread.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>

namespace {

using namespace qk_unit;
using qen_kelvo::thread;
using qen_kelvo::runtime::thread_set;

TEST(thread_set, a_member_is_held_from_its_first_step_and_nothing_else_is) {
    thread_set set;
    std::atomic<bool> held_at_start{false};
    event go;
    auto start = [&](thread& handle) {
        handle = thread([&] {
            held_at_start = set.holds_calling_thread();
            (void)go.wait();
        });
    };
    thread& member = set.start(start);
    EXPECT_TRUE(set.holds(&member));
    EXPECT_EQ(set.size(), 1u);
    std::atomic<int> outsiders_held{0};
    if (set.holds_calling_thread()) ++outsiders_held;  // the main thread
    thread outsider([&] {
        if (set.holds_calling_thread()) ++outsiders_held;
    });
    outsider.join();
    ASSERT_TRUE(run_on_std_thread([&] {
        if (set.holds_calling_thread()) ++outsiders_held;
    }));
    EXPECT_EQ(outsiders_held, 0);
    go.set();
    set.join_all("qk: join_all from a member");
    EXPECT_TRUE(held_at_start) << "a member did not find itself in the set at its first step";
    EXPECT_EQ(set.size(), 1u) << "join_all keeps its members";
    EXPECT_FALSE(member.joinable());
}

// Each member blocks for good unless interrupted; the first one asks the set
// to join everyone, itself included, which is refused at once.
TEST(thread_set, interrupt_all_reaches_every_member_and_join_all_refuses_a_member) {
    thread_set set;
    std::atomic<int> interrupted{0};
    std::atomic<int> refused_code{0};
    std::string refused_text;  // written by the first member before it blocks
    for (int i = 0; i < 3; ++i) {
        auto start = [&, i](thread& handle) {
            handle = thread([&, i] {
                if (i == 0) {
                    try {
                        set.join_all("qk: join_all from a member");
                    } catch (const qen_kelvo::thread_resource_error& e) {
                        refused_text = e.what();
                        refused_code = e.code().value();
                    }
                }
                try {
                    qen_kelvo::this_thread::sleep_for(patience);
                } catch (const qen_kelvo::thread_interrupted&) {
                    ++interrupted;
                }
            });
        };
        (void)set.start(start);
    }
    set.interrupt_all();
    set.join_all("qk: join_all from a member");
    EXPECT_EQ(interrupted, 3);
    EXPECT_EQ(refused_code, EDEADLK);
    EXPECT_EQ(refused_text, qen_kelvo::thread_resource_error(EDEADLK, "qk: join_all from a member").what());
}

TEST(thread_set, reap_takes_every_member_out_and_joins_it) {
    thread_set set;
    EXPECT_FALSE(set.reap());
    std::atomic<int> ended{0};
    for (int i = 0; i < 3; ++i) {
        auto start = [&](thread& handle) {
            handle = thread([&] {
                pause_for(std::chrono::milliseconds(5));
                ++ended;
            });
        };
        (void)set.start(start);
    }
    EXPECT_TRUE(set.reap());
    EXPECT_EQ(ended, 3) << "reap returned before its members ended";
    EXPECT_EQ(set.size(), 0u);
    EXPECT_FALSE(set.reap());
}

TEST(thread_set, adoption_release_and_a_failed_start_leave_the_set_as_they_say) {
    thread_set set;
    thread* const t = new thread([] {});
    set.adopt(t, "qk: already a member");
    try {
        set.adopt(t, "qk: already a member");
        ADD_FAILURE() << "a second adoption of one handle was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "qk: already a member");
    }
    auto failing = [](thread&) { throw std::runtime_error("no start"); };
    EXPECT_THROW((void)set.start(failing), std::runtime_error);
    EXPECT_THROW((void)set.start_separate(failing), std::runtime_error);
    EXPECT_EQ(set.size(), 1u);
    // A handle kept with its member is never given away; the others are.
    auto empty_body = [](thread& handle) { handle = thread([] {}); };
    thread& kept = set.start(empty_body);
    thread* const separate = &set.start_separate(empty_body);
    set.release(&kept);
    set.release(t);
    set.release(t);  // no longer a member: nothing
    set.release(separate);
    EXPECT_TRUE(set.holds(&kept));
    EXPECT_FALSE(set.holds(t));
    EXPECT_FALSE(set.holds(separate));
    EXPECT_EQ(set.size(), 1u);
    EXPECT_TRUE(set.reap());
    for (thread* const given : {t, separate}) {
        given->join();  // the caller owns the handle now
        delete given;
    }
}

}  // namespace
