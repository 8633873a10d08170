// scoped_thread: a joining handle that interrupts and joins its thread when
// it is destroyed (or assigned over) while joinable.
#include "wait_test_support.hpp"

#include <qen_kelvo/thread.hpp>

#include <gtest/gtest.h>

namespace {

using namespace qk_unit;
using qen_kelvo::condition_variable;
using qen_kelvo::mutex;
using qen_kelvo::scoped_thread;
using qen_kelvo::thread_interrupted;
using qen_kelvo::unique_lock;

// A body that waits, interruptibly, for a notification that never comes.
struct blocked_body {
    std::shared_ptr<std::atomic<int>> interrupted;
    std::shared_ptr<std::atomic<bool>> waiting;
    void operator()() const {
        mutex m;
        condition_variable cv;
        unique_lock<mutex> l(m);
        *waiting = true;
        try {
            cv.wait(l, [] { return false; });
        } catch (const thread_interrupted&) {
            ++*interrupted;
            throw;  // ends the thread normally
        }
    }
};

struct blocked {
    std::shared_ptr<std::atomic<int>> interrupted = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<bool>> waiting = std::make_shared<std::atomic<bool>>(false);
    blocked_body body() const { return blocked_body{interrupted, waiting}; }
};

TEST(ScopedThread, DestructionInterruptsAndJoinsABlockedThread) {
    blocked b;
    std::weak_ptr<qen_kelvo::detail::thread_data_base> record;
    ASSERT_TRUE(run_on_std_thread([&] {
        scoped_thread s(b.body());
        EXPECT_TRUE(s.joinable());
        record = s.get().get_thread_info();
        ASSERT_TRUE(eventually([&] { return b.waiting->load(); }));
    }));
    EXPECT_EQ(b.interrupted->load(), 1);
    EXPECT_TRUE(record.expired()) << "the thread was not joined";
}

TEST(ScopedThread, FromAThreadHandleAndByMoveAssignment) {
    blocked first, second;
    ASSERT_TRUE(run_on_std_thread([&] {
        scoped_thread s(qen_kelvo::thread(first.body()));
        ASSERT_TRUE(eventually([&] { return first.waiting->load(); }));
        // Assigning over a joinable scoped_thread stops the old thread first.
        s = scoped_thread(second.body());
        EXPECT_EQ(first.interrupted->load(), 1);
        EXPECT_EQ(second.interrupted->load(), 0);
        ASSERT_TRUE(eventually([&] { return second.waiting->load(); }));
    }));
    EXPECT_EQ(second.interrupted->load(), 1);
}

TEST(ScopedThread, JoinedDetachedAndEmptyOnesDoNothing) {
    std::atomic<int> runs{0};
    ASSERT_TRUE(run_on_std_thread([&] {
        scoped_thread joined([&] { ++runs; });
        joined.join();
        EXPECT_FALSE(joined.joinable());
        scoped_thread empty;
        EXPECT_FALSE(empty.joinable());
        EXPECT_EQ(empty.get_id(), qen_kelvo::thread::id());
        scoped_thread moved_from([&] { ++runs; });
        scoped_thread target(std::move(moved_from));
        EXPECT_FALSE(moved_from.joinable());
        EXPECT_TRUE(target.joinable());
        EXPECT_NE(target.get_id(), qen_kelvo::thread::id());
    }));
    EXPECT_EQ(runs, 2);
}

// The owner's own pending interruption does not cut the join short: the
// thread is joined all the same and the request stays pending for the owner.
TEST(ScopedThread, OwnersPendingRequestSurvivesTheJoin) {
    blocked b;
    std::atomic<bool> pending_after{false}, delivered{false};
    std::weak_ptr<qen_kelvo::detail::thread_data_base> record;
    gated_thread owner([&] {
        {
            scoped_thread s(b.body());
            record = s.get().get_thread_info();
            if (!eventually([&] { return b.waiting->load(); })) {
                ADD_FAILURE() << "body never waited";
            }
            // Leaving the scope destroys s while the owner has a request pending.
            EXPECT_TRUE(qen_kelvo::this_thread::interruption_requested());
        }
        EXPECT_TRUE(record.expired());
        pending_after = qen_kelvo::this_thread::interruption_requested();
        try {
            qen_kelvo::this_thread::interruption_point();
        } catch (const thread_interrupted&) {
            delivered = true;
        }
    });
    owner.handle().interrupt();
    owner.release();
    ASSERT_TRUE(owner.finish());
    EXPECT_EQ(b.interrupted->load(), 1);
    EXPECT_TRUE(pending_after);
    EXPECT_TRUE(delivered);
}

}  // namespace
