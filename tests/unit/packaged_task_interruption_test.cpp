// A packaged task whose function is interrupted stores thread_interrupted
// in its future and leaves the request pending on the thread that ran it,
// so that a pool of workers shut down by interrupting each worker ends.
#include "wait_test_support.hpp"

#include <qen_kelvo/future.hpp>
#include <qen_kelvo/thread.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <vector>

namespace {

using namespace qk_unit;
using qen_kelvo::condition_variable;
using qen_kelvo::future;
using qen_kelvo::mutex;
using qen_kelvo::packaged_task;
using qen_kelvo::thread_interrupted;
using qen_kelvo::unique_lock;
namespace this_thread = qen_kelvo::this_thread;

TEST(PackagedTaskInterruption, IsStoredInTheFutureAndStaysPendingOnTheThread) {
    for (const bool at_thread_exit : {false, true}) {
        SCOPED_TRACE(at_thread_exit ? "make_ready_at_thread_exit" : "operator()");
        packaged_task<int()> task([] {
            this_thread::sleep_for(std::chrono::hours(1));
            return 1;
        });
        future<int> f = task.get_future();
        std::atomic<bool> pending_after{false}, delivered_again{false};
        {
            gated_thread worker([&] {
                if (at_thread_exit) {
                    task.make_ready_at_thread_exit();
                } else {
                    task();
                }
                pending_after = this_thread::interruption_requested();
                try {
                    this_thread::interruption_point();
                } catch (const thread_interrupted&) {
                    delivered_again = true;
                }
            });
            worker.release();
            ASSERT_TRUE(eventually([&] { return published(worker.record()); }));
            worker.handle().interrupt();
            ASSERT_TRUE(worker.finish());
        }  // the record goes: a state made ready at thread exit is ready now
        EXPECT_THROW(f.get(), thread_interrupted);
        EXPECT_TRUE(pending_after) << "the interruption caught by the task silenced the thread's request";
        EXPECT_TRUE(delivered_again);
    }
}

// A task that throws thread_interrupted itself on a thread without a record
// stores it; nothing is made pending and no record is made.
TEST(PackagedTaskInterruption, OnAThreadWithoutARecordMakesNoRecord) {
    packaged_task<void()> task([] { throw thread_interrupted(); });
    future<void> f = task.get_future();
    ASSERT_TRUE(run_on_std_thread([&] {
        task();
        EXPECT_EQ(qen_kelvo::detail::get_current_thread_data(), nullptr);
    }));
    EXPECT_THROW(f.get(), thread_interrupted);
}

// The usual shutdown of a pool: interrupt every worker, then join each. A
// worker may be inside a task (which stores the interruption) or waiting
// for the next one; either way it ends.
TEST(PackagedTaskInterruption, APoolShutsDownByInterruptingItsWorkers) {
    mutex m;
    condition_variable cv;
    std::deque<packaged_task<void()>> queue;  // guarded by m
    std::vector<future<void>> results;
    std::atomic<int> running{0};
    for (int i = 0; i < 8; ++i) {
        queue.emplace_back([&running] {
            ++running;
            this_thread::sleep_for(std::chrono::hours(1));
        });
        results.push_back(queue.back().get_future());
    }
    auto work = [&] {
        for (;;) {
            this_thread::interruption_point();  // the request a task left pending ends the worker here
            packaged_task<void()> task;
            {
                unique_lock<mutex> l(m);
                cv.wait(l, [&] { return !queue.empty(); });
                task = std::move(queue.front());
                queue.pop_front();
            }
            task();
        }
    };
    std::vector<qen_kelvo::thread> workers;
    for (int i = 0; i < 3; ++i) workers.emplace_back(work);
    ASSERT_TRUE(eventually([&] { return running == 3; }));
    for (qen_kelvo::thread& w : workers) w.interrupt();
    std::vector<record_ptr> records;
    for (qen_kelvo::thread& w : workers) records.push_back(w.get_thread_info());
    auto finished = [&] {
        for (const record_ptr& r : records) {
            if (!under_state_lock(*r, [](auto& x) { return x.finished; })) return false;
        }
        return true;
    };
    ASSERT_TRUE(eventually(finished)) << "a worker went on after its task stored the interruption";
    for (qen_kelvo::thread& w : workers) w.join();
    int interrupted = 0;
    for (future<void>& f : results) {
        if (f.wait_for(std::chrono::seconds(0)) != qen_kelvo::future_status::ready) continue;
        try {
            f.get();
        } catch (const thread_interrupted&) {
            ++interrupted;
        }
    }
    EXPECT_EQ(interrupted, 3);
    queue.clear();  // broken promises for the tasks never run
}

}  // namespace
