// thread_group: membership, join_all and interrupt_all from every kind of
// thread, the join from a member refused, a failed start leaving the group
// unchanged, members that use the group while it is being joined, and the
// destructor's interrupt-and-join.
#include "structured_test_support.hpp"

#include <qen_kelvo/thread_group.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace qk_unit;
using qen_kelvo::thread;
using qen_kelvo::thread_group;
using qen_kelvo::thread_interrupted;
using qen_kelvo::thread_resource_error;
using qk_test::function;

class group_callers : public testing::TestWithParam<caller> {};

// The main path from each kind of calling thread: members run, are in the
// group, are interrupted and joined; the caller is not a member.
TEST_P(group_callers, creates_interrupts_and_joins) {
    run_on(GetParam(), [] {
        thread_group group;
        std::atomic<int> finished{0}, interrupted{0};
        std::atomic<bool> member_sees_itself{true};
        for (int i = 0; i < 3; ++i) {
            group.create_thread([&] {
                if (!group.is_this_thread_in()) member_sees_itself = false;
                ++finished;
            });
        }
        thread* sleeper = group.create_thread([&] {
            sleep_until_interrupted(interrupted);
        });
        EXPECT_TRUE(group.is_thread_in(sleeper));
        EXPECT_FALSE(group.is_this_thread_in());
        EXPECT_EQ(group.size(), 4u);
        group.interrupt_all();
        group.join_all();
        EXPECT_EQ(finished, 3);
        EXPECT_EQ(interrupted, 1);
        EXPECT_TRUE(member_sees_itself);
        EXPECT_FALSE(sleeper->joinable());
        EXPECT_EQ(group.size(), 4u);  // joined members stay until removed
    });
}

INSTANTIATE_TEST_SUITE_P(every_caller, group_callers, testing::ValuesIn(every_caller), caller_name);

TEST(thread_group, join_all_from_a_member_is_refused) {
    thread_group group;
    event go;
    std::string text;
    int number = 0;
    group.create_thread([&] {
        try {
            group.join_all();
        } catch (const thread_resource_error& e) {
            text = e.what();
            number = e.code().value();
        }
        go.set();
    });
    ASSERT_TRUE(go.wait());
    group.join_all();
    EXPECT_EQ(number, EDEADLK);
    EXPECT_EQ(text.rfind("qen_kelvo::thread_group::join_all called from a thread of the group", 0), 0u) << text;
}

TEST(thread_group, add_and_remove_move_ownership) {
    thread_group group;
    thread* t = new thread([] {});
    group.add_thread(t);
    group.add_thread(nullptr);
    EXPECT_EQ(group.size(), 1u);
    try {
        group.add_thread(t);
        ADD_FAILURE() << "a second add was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "qen_kelvo::thread_group::add_thread of a thread already in the group");
    }
    group.remove_thread(t);
    EXPECT_EQ(group.size(), 0u);
    EXPECT_FALSE(group.is_thread_in(t));
    group.remove_thread(t);  // not in the group: nothing
    t->join();                // the caller's again
    delete t;
}

// Attributes reach the member (its name, seen from inside, and its stack
// size); detached attributes are refused before anything starts.
TEST(thread_group, create_thread_takes_attributes) {
    thread_group group;
    qen_kelvo::thread_attributes named;
    named.set_name("qk-member");
    named.set_stack_size(1u << 20);
    std::string seen;
    thread* t = group.create_thread(named, [&seen](int n) { seen = std::string(qen_kelvo::this_thread::get_name()) + std::to_string(n); }, 7);
    group.join_all();
    EXPECT_EQ(seen, "qk-member7");
    EXPECT_TRUE(group.is_thread_in(t));

    qen_kelvo::thread_attributes detached;
    detached.set_detached(true);
    bool ran = false;
    try {
        group.create_thread(detached, [&ran] { ran = true; });
        ADD_FAILURE() << "a detached member was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "qen_kelvo::thread_group::create_thread with detached attributes");
    }
    EXPECT_FALSE(ran);
    EXPECT_EQ(group.size(), 1u);
}

TEST(thread_group, a_start_that_fails_leaves_the_group_unchanged) {
    if (!qk_test::active(function::pthread_create)) GTEST_SKIP() << "pthread_create is not interposed";
    thread_group group;
    group.create_thread([] {});
    qk_test::reset();
    qk_test::script(function::pthread_create, {EAGAIN}, qk_test::options().from_this_thread());
    try {
        group.create_thread([] { ADD_FAILURE() << "the body of a thread that failed to start ran"; });
        ADD_FAILURE() << "create_thread did not throw";
    } catch (const thread_resource_error& e) {
        EXPECT_EQ(e.code().value(), EAGAIN);
        EXPECT_EQ(std::string(e.what()).rfind("qen_kelvo::thread_group::create_thread failed in pthread_create", 0),
                  0u)
            << e.what();
    }
    qk_test::reset();
    EXPECT_EQ(group.size(), 1u);
    group.join_all();
}

// Members add threads, ask for the size and remove others while the
// owner waits in join_all(), which also joins those added meanwhile.
// join_all() joins the members added while it waits too: a member that
// adds another and ends does not let join_all() return while the new one
// runs.
TEST(thread_group, join_all_waits_for_a_member_added_while_it_waits) {
    thread_group group;
    event first_go, second_go, joined;
    std::atomic<bool> first_done{false};
    group.create_thread([&] {
        ASSERT_TRUE(first_go.wait());
        group.create_thread([&] { ASSERT_TRUE(second_go.wait()); });
        first_done = true;
    });
    std::thread joiner([&] {
        group.join_all();
        joined.set();
    });
    first_go.set();
    ASSERT_TRUE(eventually([&] { return first_done.load(); }));
    // A sound join_all() waits for the second member however long this
    // lasts; one that stopped after the members it first saw returns as
    // soon as the first has ended.
    EXPECT_FALSE(joined.wait(200ms)) << "join_all() returned while a member added meanwhile ran";
    second_go.set();
    EXPECT_TRUE(joined.wait());
    joiner.join();
    EXPECT_EQ(group.size(), 2u);
}

TEST(thread_group, members_use_the_group_while_it_is_joined) {
    thread_group group;
    std::atomic<int> grandchildren{0};
    event joining;
    for (int i = 0; i < 4; ++i) {
        group.create_thread([&] {
            ASSERT_TRUE(joining.wait());
            for (int k = 0; k < 5; ++k) {
                group.create_thread([&] { ++grandchildren; });
                (void)group.size();
                (void)group.is_this_thread_in();
            }
        });
    }
    thread remover([&] {
        joining.wait();
        thread* mine = new thread([] {});
        group.add_thread(mine);
        group.remove_thread(mine);
        mine->join();
        delete mine;
    });
    joining.set();
    group.join_all();
    EXPECT_EQ(grandchildren, 20);
    EXPECT_EQ(group.size(), 24u);
    remover.join();
}

// A join_all() of an interrupted owner leaves with thread_interrupted; the
// member it waited for is joined by a later join_all().
TEST(thread_group, an_interrupted_join_all_can_be_resumed) {
    thread_group group;
    event release;
    group.create_thread([&] { release.wait(); });
    std::atomic<bool> owner_interrupted{false};
    thread owner([&] {
        try {
            group.join_all();
        } catch (const thread_interrupted&) {
            owner_interrupted = true;
        }
    });
    ASSERT_TRUE(eventually([&] { return published(*owner.get_thread_info()); }));
    owner.interrupt();
    owner.join();
    EXPECT_TRUE(owner_interrupted);
    release.set();
    group.join_all();
}

// The destructor interrupts and joins members that still run, also when it
// runs on a member of the group (which it detaches).
TEST(thread_group, destruction_interrupts_and_joins) {
    std::atomic<int> interrupted{0};
    {
        thread_group group;
        for (int i = 0; i < 3; ++i) {
            group.create_thread([&] {
                sleep_until_interrupted(interrupted);
            });
        }
    }
    EXPECT_EQ(interrupted, 3);

    // The member is detached: it shares the events, which outlive the test.
    auto created = std::make_shared<event>(), destroyed = std::make_shared<event>();
    auto* group = new thread_group;
    group->create_thread([group, created, destroyed] {
        created->wait();  // the creator is done with the group
        delete group;
        destroyed->set();
    });
    created->set();
    EXPECT_TRUE(destroyed->wait());
}

}  // namespace
