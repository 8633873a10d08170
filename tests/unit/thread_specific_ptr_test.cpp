// thread_specific_ptr<T>: the accessors, reset and release, the three kinds
// of cleanup (delete, a function, none), cleanup at the exit of threads that
// the library started and of threads that it did not, one value per thread,
// and lookups that make no record.
#include "per_thread_support.hpp"
#include "thread_test_util.hpp"

#include <qen_kelvo/thread.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string>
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

// ---- A value whose cleanup touches its own slot -------------------------------

// The slot under test, with a cleanup that notes what the slot held while
// each value was cleaned up and whether it was entered again for a value
// already being cleaned up (then it returns at once, so that a fault shows
// as a failed expectation, not as a stack overflow or a double delete).
// Value 1's cleanup resets the slot, to null or to a new value 3.
struct self_value {
    int id;
};
struct self_state {
    bool to_new_value = false;
    std::vector<self_value*> being_cleaned;
    std::vector<int> cleaned;
    std::vector<int> seen_by_first;  // the slot's value (0: null) during value 1's cleanup
    bool reentered = false;
};
self_state self;

void self_cleanup(self_value* v);
thread_specific_ptr<self_value> self_slot(&self_cleanup);

void self_cleanup(self_value* v) {
    for (self_value* p : self.being_cleaned) {
        if (p == v) {
            self.reentered = true;
            return;
        }
    }
    self.being_cleaned.push_back(v);
    if (v->id == 1) {
        self.seen_by_first.push_back(self_slot.get() ? self_slot.get()->id : 0);
        if (self.to_new_value) {
            self_slot.reset(new self_value{3});
        } else {
            self_slot.reset();
        }
    }
    self.being_cleaned.pop_back();
    self.cleaned.push_back(v->id);
    delete v;
}

enum class removal { reset_to_null, reset_to_other, thread_end };

struct self_case {
    const char* name;
    removal how;
    bool to_new_value;
    int seen;                   // what value 1's cleanup found in the slot
    std::vector<int> cleaned;   // in order, up to the thread's end
};

class SelfResettingValue : public ::testing::TestWithParam<thread_kind> {};

// The slot holds its new value (or none) before the old value's cleanup
// runs, as std::unique_ptr::reset stores before it deletes: a cleanup that
// resets its own slot acts on the new state and is never entered again for
// the value it is cleaning up.
TEST_P(SelfResettingValue, CleanupThatResetsItsOwnSlotRunsOnce) {
    const self_case cases[] = {
        {"reset(), then the cleanup resets to null", removal::reset_to_null, false, 0, {1}},
        {"reset(), then the cleanup stores 3", removal::reset_to_null, true, 0, {1, 3}},
        {"reset(2), then the cleanup resets to null", removal::reset_to_other, false, 2, {2, 1}},
        {"reset(2), then the cleanup stores 3", removal::reset_to_other, true, 2, {2, 1, 3}},
        {"thread end, then the cleanup resets to null", removal::thread_end, false, 0, {1}},
        {"thread end, then the cleanup stores 3", removal::thread_end, true, 0, {1, 3}},
    };
    for (const self_case& c : cases) {
        SCOPED_TRACE(c.name);
        self = self_state();
        self.to_new_value = c.to_new_value;
        run_on(GetParam(), [&] {
            self_slot.reset(new self_value{1});
            if (c.how == removal::reset_to_null) self_slot.reset();
            if (c.how == removal::reset_to_other) self_slot.reset(new self_value{2});
        });
        EXPECT_FALSE(self.reentered);
        EXPECT_EQ(self.seen_by_first, std::vector<int>{c.seen});
        EXPECT_EQ(self.cleaned, c.cleaned);
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, SelfResettingValue,
                         ::testing::Values(thread_kind::library, thread_kind::external), qk_unit::kind_name);

// ---- A new pointer where a destroyed one lived ---------------------------------

class PointerAtAReusedAddress : public ::testing::TestWithParam<thread_kind> {};

// A thread_specific_ptr<std::string> built where a thread_specific_ptr of
// another type was destroyed never sees the values that threads stored in
// the old one. Those stale values are still cleaned up by the old pointer's
// cleanup: when the thread first stores a value in the new pointer, or at
// the latest when the thread ends.
TEST_P(PointerAtAReusedAddress, NeverSeesTheOldPointersValues) {
    using old_ptr = thread_specific_ptr<tracked>;
    using new_ptr = thread_specific_ptr<std::string>;
    static_assert(sizeof(old_ptr) == sizeof(new_ptr), "both fit the same place");
    alignas(old_ptr) alignas(new_ptr) unsigned char place[sizeof(old_ptr)];
    old_ptr* const old_one = new (place) old_ptr;
    new_ptr* new_one = nullptr;

    std::atomic<int> deletions{0};
    qk_test::latch stored(2);
    qk_test::latch rebuilt;
    qk_test::latch store_done;  // the other thread ends only after the store
    std::atomic<int> deletions_after_store{-1};
    const auto worker = [&](bool stores_in_new) {
        return [&, stores_in_new] {
            old_one->reset(new tracked(deletions));
            stored.count_down();
            ASSERT_TRUE(rebuilt.wait()) << "phase: waiting for the new pointer";
            EXPECT_EQ(new_one->get(), nullptr);
            EXPECT_EQ(new_one->release(), nullptr);
            new_one->reset();
            if (stores_in_new) {
                new_one->reset(new std::string("new"));
                deletions_after_store = deletions.load();
                store_done.count_down();
                ASSERT_NE(new_one->get(), nullptr);
                EXPECT_EQ(*new_one->get(), "new");
            } else {
                EXPECT_TRUE(store_done.wait()) << "phase: waiting for the other thread's store";
            }
        };
    };
    {
        qk_unit::started_thread storing(GetParam(), worker(true));
        qk_unit::started_thread not_storing(GetParam(), worker(false));
        ASSERT_TRUE(stored.wait()) << "phase: both threads store";
        old_one->~old_ptr();  // on this thread, which stored nothing
        new_one = new (place) new_ptr;
        rebuilt.count_down();
    }
    // One stale value was cleaned up by the first store in the new pointer,
    // the other when its thread ended.
    EXPECT_EQ(deletions_after_store.load(), 1);
    EXPECT_EQ(deletions.load(), 2);
    new_one->~new_ptr();
}

INSTANTIATE_TEST_SUITE_P(Threads, PointerAtAReusedAddress,
                         ::testing::Values(thread_kind::library, thread_kind::external), qk_unit::kind_name);

}  // namespace
