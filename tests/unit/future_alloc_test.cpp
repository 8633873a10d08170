// Allocations of promises, futures and packaged tasks: how many they make,
// and what happens when one fails. This program replaces the global
// operator new with one that counts the calling thread's allocations and can
// be told to fail the next ones.
#include "counted_new.hpp"
#include "thread_test_util.hpp"

#include <qen_kelvo/future.hpp>
#include <qen_kelvo/thread.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <type_traits>

namespace {

using qk_unit::allocations;
using qk_unit::failing_allocations;
using qk_unit::failures_armed;

using qen_kelvo::future;
using qen_kelvo::packaged_task;
using qen_kelvo::promise;
using qen_kelvo::shared_future;

// One allocation per promise or task: the state, with the value and the
// function inside it. Futures, shared futures and their copies add none.
TEST(FutureAllocations, OneStatePerPromiseOrTask) {
    {
        const long before = allocations;
        promise<std::string> p;
        future<std::string> f = p.get_future();
        shared_future<std::string> s = f.share();
        shared_future<std::string> copy = s;
        p.set_value(std::string(4, 'x'));  // short: no allocation of its own
        EXPECT_EQ(copy.get(), "xxxx");
        EXPECT_EQ(allocations - before, 1);
    }
    {
        const long before = allocations;
        int captured[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        packaged_task<int(int)> task([captured](int i) { return captured[i]; });
        future<int> f = task.get_future();
        task(3);
        EXPECT_EQ(f.get(), 4);
        EXPECT_EQ(allocations - before, 1);
    }
}

// The reference and void forms keep their result in the same one state.
template <class T>
class FutureFormAllocations : public ::testing::Test {};

struct reference_form {
    using type = int&;
    static int object;
    static void set(promise<int&>& p) { p.set_value(object); }
    static int& call() { return object; }
    static void check(int& r) { EXPECT_EQ(&r, &object); }
};
int reference_form::object = 0;

struct void_form {
    using type = void;
    static void set(promise<void>& p) { p.set_value(); }
    static void call() {}
    static void check() {}
};

using forms = ::testing::Types<reference_form, void_form>;
TYPED_TEST_SUITE(FutureFormAllocations, forms, ::testing::internal::DefaultNameGenerator);

TYPED_TEST(FutureFormAllocations, OneStatePerPromiseOrTask) {
    using T = typename TypeParam::type;
    {
        const long before = allocations;
        promise<T> p;
        future<T> f = p.get_future();
        shared_future<T> s = f.share();
        shared_future<T> copy = s;
        TypeParam::set(p);
        if constexpr (std::is_void<T>::value) {
            copy.get();
        } else {
            TypeParam::check(copy.get());
        }
        EXPECT_EQ(allocations - before, 1);
    }
    {
        const long before = allocations;
        packaged_task<T()> task(&TypeParam::call);
        future<T> f = task.get_future();
        task();
        if constexpr (std::is_void<T>::value) {
            f.get();
        } else {
            TypeParam::check(f.get());
        }
        EXPECT_EQ(allocations - before, 1);
    }
}

// When the state cannot be registered at thread exit, the stored outcome is
// taken back: the promise is as before and can be satisfied again.
TEST(FutureAllocations, FailedRegistrationLeavesThePromiseEmpty) {
    promise<int> p;
    future<int> f = p.get_future();
    bool refused = false;
    qen_kelvo::thread t([&] {
        {
            failing_allocations fail;  // the record's list of states cannot grow
            try {
                p.set_value_at_thread_exit(5);
            } catch (const std::bad_alloc&) {
                refused = true;
            }
        }
        try {
            p.set_value_at_thread_exit(6);
        } catch (const qen_kelvo::future_error& e) {
            ADD_FAILURE() << "the refused call left an outcome behind: " << e.what();
        }
    });
    qk_test::join_or_die(t, "the setter");
    EXPECT_TRUE(refused);
    ASSERT_EQ(f.wait_for(std::chrono::seconds(0)), qen_kelvo::future_status::ready);
    EXPECT_EQ(f.get(), 6);
}

TEST(FutureAllocations, FailedRegistrationLeavesTheTaskRunnable) {
    int calls = 0;
    packaged_task<int()> task([&] { return ++calls; });
    future<int> f = task.get_future();
    bool refused = false;
    qen_kelvo::thread t([&] {
        {
            failing_allocations fail;
            try {
                task.make_ready_at_thread_exit();
            } catch (const std::bad_alloc&) {
                refused = true;
            }
        }
        try {
            task.make_ready_at_thread_exit();
        } catch (const qen_kelvo::future_error& e) {
            ADD_FAILURE() << "the refused run left an outcome behind: " << e.what();
        }
    });
    qk_test::join_or_die(t, "the task's thread");
    EXPECT_TRUE(refused);
    EXPECT_EQ(calls, 2);
    ASSERT_EQ(f.wait_for(std::chrono::seconds(0)), qen_kelvo::future_status::ready);
    EXPECT_EQ(f.get(), 2);
}

// A promise broken while no memory is left still wakes its readers: with
// std::bad_alloc in place of the broken-promise error it could not build.
TEST(FutureAllocations, BrokenPromiseWithoutMemoryStillMakesTheStateReady) {
    future<int> f;
    {
        promise<int> p;
        f = p.get_future();
        failing_allocations fail(4);
        { promise<int> gone = std::move(p); }
    }
    ASSERT_EQ(f.wait_for(std::chrono::seconds(0)), qen_kelvo::future_status::ready);
    EXPECT_THROW(f.get(), std::bad_alloc);
}

}  // namespace
