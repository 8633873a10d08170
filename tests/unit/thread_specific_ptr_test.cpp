// thread_specific_ptr<T>: the accessors, reset and release, the three kinds
// of cleanup (delete, a function, none), cleanup at the exit of threads that
// the library started and of threads that it did not, one value per thread,
// and lookups that make no record.
#include "per_thread_support.hpp"

#include <qen_kelvo/thread.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using qen_kelvo::thread_specific_ptr;
using qk_unit::has_record;
using qk_unit::run_on;
using qk_unit::run_on_std_thread;
using qk_unit::thread_kind;

// A value that counts its destructions and notes the thread that ran the
// last one.
struct tracked {
    explicit tracked(std::atomic<int>& d) : deletions(d) {}
    ~tracked() {
        ++deletions;
        std::lock_guard<std::mutex> lock(thread_mutex());
        last_deleting_thread() = std::this_thread::get_id();
    }
    static std::mutex& thread_mutex() {
        static std::mutex m;
        return m;
    }
    static std::thread::id& last_deleting_thread() {
        static std::thread::id id;
        return id;
    }
    static std::thread::id deleted_on() {
        std::lock_guard<std::mutex> lock(thread_mutex());
        return last_deleting_thread();
    }
    std::atomic<int>& deletions;
};

// A cleanup function given as a plain function pointer.
std::mutex custom_mutex;
std::vector<tracked*> custom_arguments;
void custom_cleanup(tracked* t) {
    {
        std::lock_guard<std::mutex> lock(custom_mutex);
        custom_arguments.push_back(t);
    }
    delete t;
}
std::vector<tracked*> take_custom_arguments() {
    std::lock_guard<std::mutex> lock(custom_mutex);
    std::vector<tracked*> result;
    result.swap(custom_arguments);
    return result;
}

TEST(ThreadSpecificPtr, AccessorsResetAndRelease) {
    run_on_std_thread([] {
        std::atomic<int> deletions{0};
        thread_specific_ptr<tracked> p;
        EXPECT_EQ(p.get(), nullptr);

        tracked* const a = new tracked(deletions);
        p.reset(a);
        EXPECT_EQ(p.get(), a);
        EXPECT_EQ(&p->deletions, &deletions);
        EXPECT_EQ(&*p, a);

        p.reset(a);  // the same value: nothing is cleaned up
        EXPECT_EQ(deletions.load(), 0);
        EXPECT_EQ(p.get(), a);

        tracked* const b = new tracked(deletions);
        p.reset(b);  // the old value goes
        EXPECT_EQ(deletions.load(), 1);
        EXPECT_EQ(p.get(), b);

        EXPECT_EQ(p.release(), b);  // handed back, not cleaned up
        EXPECT_EQ(p.get(), nullptr);
        EXPECT_EQ(deletions.load(), 1);
        EXPECT_EQ(p.release(), nullptr);
        delete b;

        p.reset(new tracked(deletions));
        p.reset();
        EXPECT_EQ(deletions.load(), 3);
        EXPECT_EQ(p.get(), nullptr);
    });
}

TEST(ThreadSpecificPtr, CustomCleanupFunctionOnReset) {
    take_custom_arguments();
    run_on_std_thread([] {
        std::atomic<int> deletions{0};
        thread_specific_ptr<tracked> p(&custom_cleanup);
        tracked* const a = new tracked(deletions);
        p.reset(a);
        p.reset(new tracked(deletions));
        EXPECT_EQ(take_custom_arguments(), std::vector<tracked*>{a});
        EXPECT_EQ(deletions.load(), 1);
        p.reset();
        EXPECT_EQ(deletions.load(), 2);
    });
}

TEST(ThreadSpecificPtr, NullCleanupFunctionCleansUpNothing) {
    std::atomic<int> deletions{0};
    tracked a(deletions);
    tracked b(deletions);
    thread_specific_ptr<tracked> p(nullptr);
    run_on_std_thread([&] {
        p.reset(&a);
        p.reset(&b);
        EXPECT_EQ(p.get(), &b);
    });  // and nothing at thread end either
    EXPECT_EQ(deletions.load(), 0);
}

// Each thread's value is cleaned up on that thread when it ends, whoever
// started it.
class ThreadSpecificPtrAtExit : public ::testing::TestWithParam<thread_kind> {};

TEST_P(ThreadSpecificPtrAtExit, ValuesAreCleanedUpOnTheEndingThread) {
    take_custom_arguments();
    std::atomic<int> deleted_values{0};
    std::atomic<int> kept_values{0};
    tracked kept(kept_values);
    thread_specific_ptr<tracked> deleting;
    thread_specific_ptr<tracked> custom(&custom_cleanup);
    thread_specific_ptr<tracked> none(nullptr);
    tracked* custom_value = nullptr;
    std::thread::id worker;
    run_on(GetParam(), [&] {
        worker = std::this_thread::get_id();
        deleting.reset(new tracked(deleted_values));
        custom_value = new tracked(deleted_values);
        custom.reset(custom_value);
        none.reset(&kept);
    });
    EXPECT_EQ(deleted_values.load(), 2);
    EXPECT_EQ(tracked::deleted_on(), worker);
    EXPECT_EQ(take_custom_arguments(), std::vector<tracked*>{custom_value});
    EXPECT_EQ(kept_values.load(), 0);
}

// The cleanup function outlives the thread_specific_ptr: a value stored on
// another thread is cleaned up when that thread ends, after the pointer
// object itself is gone.
TEST_P(ThreadSpecificPtrAtExit, ValueOutlivesThePointerObject) {
    std::atomic<int> deletions{0};
    auto p = std::make_unique<thread_specific_ptr<tracked>>();
    thread_specific_ptr<tracked>* const raw = p.get();
    std::mutex m;
    std::condition_variable cv;
    bool stored = false;
    bool destroyed = false;
    qk_unit::started_thread worker(GetParam(), [&] {
        raw->reset(new tracked(deletions));
        std::unique_lock<std::mutex> lock(m);
        stored = true;
        cv.notify_all();
        EXPECT_TRUE(cv.wait_until(lock, qk_unit::deadline(), [&] { return destroyed; }));
    });
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_until(lock, qk_unit::deadline(), [&] { return stored; }));
        p.reset();  // on this thread, which has no value of its own
        EXPECT_EQ(deletions.load(), 0);
        destroyed = true;
        cv.notify_all();
    }
    worker.join();
    EXPECT_EQ(deletions.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Threads, ThreadSpecificPtrAtExit,
                         ::testing::Values(thread_kind::library, thread_kind::external), qk_unit::kind_name);

// Threads of both kinds hold their own values of one pointer at the same
// time; the test thread, which stored none, sees null.
TEST(ThreadSpecificPtr, EachThreadSeesItsOwnValue) {
    constexpr int thread_count = 4;
    std::atomic<int> deletions{0};
    thread_specific_ptr<tracked> p;
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    std::atomic<int> saw_own{0};

    const auto body = [&] {
        tracked* const mine = new tracked(deletions);
        p.reset(mine);
        std::unique_lock<std::mutex> lock(m);
        ++arrived;
        cv.notify_all();
        // All values are stored before any thread checks its own.
        EXPECT_TRUE(cv.wait_until(lock, qk_unit::deadline(), [&] { return arrived == thread_count; }));
        if (p.get() == mine) ++saw_own;
    };
    {
        qen_kelvo::thread library_a(body);
        qen_kelvo::thread library_b(body);
        std::thread external_a(body);
        std::thread external_b(body);
        library_a.join();
        library_b.join();
        external_a.join();
        external_b.join();
    }
    EXPECT_EQ(saw_own.load(), thread_count);
    EXPECT_EQ(deletions.load(), thread_count);
    EXPECT_EQ(p.get(), nullptr);
}

// Lookups, releases and resets to null, and the destruction of a pointer
// object, make no record on a thread that has none.
TEST(ThreadSpecificPtr, LookupsMakeNoRecord) {
    run_on_std_thread([] {
        {
            thread_specific_ptr<int> p;
            EXPECT_EQ(p.get(), nullptr);
            EXPECT_EQ(p.operator->(), nullptr);
            EXPECT_EQ(p.release(), nullptr);
            p.reset();
        }
        EXPECT_FALSE(has_record());
    });
}

// The destructor cleans up the calling thread's value, and only once.
TEST(ThreadSpecificPtr, DestructorCleansUpTheCallersValue) {
    std::atomic<int> deletions{0};
    run_on_std_thread([&] {
        {
            thread_specific_ptr<tracked> p;
            p.reset(new tracked(deletions));
        }
        EXPECT_EQ(deletions.load(), 1);
        EXPECT_TRUE(qen_kelvo::detail::get_current_thread_data()->tss_entries.empty());
    });
    EXPECT_EQ(deletions.load(), 1);
}

}  // namespace
