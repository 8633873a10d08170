// Out of memory in the registering operations of storage and exit hooks.
// This program replaces the global operator new, so that a test can make the
// next allocations of the calling thread fail; it is kept apart from the
// other tests for that reason.
//
// What must hold: a failed registration registers nothing and leaves the
// caller's objects as they were. For notify_all_at_thread_exit, room for the
// pair is made while the lock still owns its mutex, so a failure leaves the
// mutex to the lock, which unlocks it as it goes, instead of leaving it locked
// with nothing scheduled to unlock it.
#include "per_thread_support.hpp"

#include <qen_kelvo/thread.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <string>

namespace {

// Allocations of this thread still to succeed before the next one fails;
// negative: none fails.
thread_local long allocations_before_failure = -1;

void* allocate(std::size_t size) {
    if (allocations_before_failure == 0) {
        allocations_before_failure = -1;
        throw std::bad_alloc();
    }
    if (allocations_before_failure > 0) --allocations_before_failure;
    if (void* const p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

// Makes the calling thread's allocation after the next `succeeding` ones fail.
void fail_allocation_after(long succeeding) { allocations_before_failure = succeeding; }

// True when the armed failure has happened.
bool failure_taken() { return allocations_before_failure < 0; }

}  // namespace

// The replacements are weak: where a sanitizer runtime linked into the
// program brings its own (clang links AddressSanitizer's and
// ThreadSanitizer's statically, whole), that one is used and the tests that
// need failing allocations skip; see replacement_active().
#define QK_REPLACEMENT __attribute__((weak))

QK_REPLACEMENT void* operator new(std::size_t size) { return allocate(size); }
QK_REPLACEMENT void* operator new[](std::size_t size) { return allocate(size); }
QK_REPLACEMENT void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
QK_REPLACEMENT void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
QK_REPLACEMENT void operator delete(void* p) noexcept { std::free(p); }
QK_REPLACEMENT void operator delete[](void* p) noexcept { std::free(p); }
QK_REPLACEMENT void operator delete(void* p, std::size_t) noexcept { std::free(p); }
QK_REPLACEMENT void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
QK_REPLACEMENT void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
QK_REPLACEMENT void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// Whether the global operator new of this process is the one above.
bool replacement_active() {
    fail_allocation_after(0);
    try {
        ::operator delete(::operator new(16));
    } catch (const std::bad_alloc&) {
        return true;
    }
    fail_allocation_after(-1);
    return false;
}

// Skips a test when allocations cannot be made to fail.
class AllocationFailure : public ::testing::Test {
protected:
    void SetUp() override {
        if (!replacement_active()) {
            GTEST_SKIP() << "the global operator new is the sanitizer runtime's in this build";
        }
    }
};

}  // namespace

namespace {

using namespace qen_kelvo;
using qk_unit::event_log;
using qk_unit::is_locked;
using qk_unit::run_on_std_thread;

char key_slot;

// Growing the list of notifications fails: from empty, and when the list is
// full after some registrations. The lock still owns its mutex when the
// exception leaves, so the mutex is unlocked; the list is unchanged.
TEST_F(AllocationFailure, NotifyLeavesTheMutexToTheLock) {
    for (const int registered_before : {0, 4}) {
        SCOPED_TRACE("registrations before: " + std::to_string(registered_before));
        mutex earlier[4];
        mutex m;
        condition_variable cv;
        // A thread with a record whose list is exactly full: the next
        // registration has to grow it.
        run_on_std_thread([&] {
            this_thread::at_thread_exit([] {});
            detail::thread_data_base* const record = detail::get_current_thread_data();
            ASSERT_NE(record, nullptr);
            for (int i = 0; i < registered_before; ++i) {
                unique_lock<mutex> lock(earlier[i]);
                notify_all_at_thread_exit(cv, std::move(lock));
            }
            record->exit_notifications.shrink_to_fit();
            ASSERT_EQ(record->exit_notifications.capacity(), record->exit_notifications.size());

            unique_lock<mutex> lock(m);
            EXPECT_THROW(
                {
                    fail_allocation_after(0);
                    notify_all_at_thread_exit(cv, std::move(lock));
                },
                std::bad_alloc);
            EXPECT_TRUE(failure_taken());
            EXPECT_FALSE(is_locked(m));
            EXPECT_EQ(record->exit_notifications.size(), static_cast<std::size_t>(registered_before));
        });
        // The earlier registrations fired at the thread's exit.
        for (mutex& e : earlier) EXPECT_FALSE(is_locked(e));
    }
}

struct test_state final : detail::shared_state_base {};

TEST_F(AllocationFailure, ReadyStateRegistersNothing) {
    auto state = std::make_shared<test_state>();
    run_on_std_thread([&] {
        this_thread::at_thread_exit([] {});
        EXPECT_THROW(
            {
                fail_allocation_after(0);
                detail::make_ready_qen_kelvoat_thread_exit(state);
            },
            std::bad_alloc);
        EXPECT_TRUE(failure_taken());
        EXPECT_TRUE(detail::get_current_thread_data()->exit_ready_states.empty());
        EXPECT_EQ(state.use_count(), 1);
    });
    EXPECT_FALSE(state->ready);
}

// The node of an exit callback cannot be allocated (the callable's own copy,
// the allocation before it, succeeds): nothing is registered, and the
// callable stays the caller's, deleted without being called.
TEST_F(AllocationFailure, ExitCallbackRegistersNothing) {
    event_log log;
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    run_on_std_thread([&log, token]() mutable {
        this_thread::at_thread_exit([] {});
        detail::thread_data_base* const record = detail::get_current_thread_data();
        detail::exit_callback_node* const head = record->exit_callbacks;
        auto callback = [&log, t = std::move(token)] { log.add("never"); };
        EXPECT_THROW(
            {
                fail_allocation_after(1);
                this_thread::at_thread_exit(std::move(callback));
            },
            std::bad_alloc);
        EXPECT_TRUE(failure_taken());
        EXPECT_EQ(record->exit_callbacks, head);
    });
    token.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(log.events().empty());
}

// An entry that cannot be added leaves the map unchanged.
TEST_F(AllocationFailure, StorageMapUnchanged) {
    int calls = 0;
    run_on_std_thread([&] {
        this_thread::at_thread_exit([] {});
        const auto& entries = detail::get_current_thread_data()->tss_entries;
        auto cleanup = qk_unit::make_cleanup([&](void*) { ++calls; });
        const long references = cleanup.use_count();
        EXPECT_THROW(
            {
                fail_allocation_after(0);
                detail::set_tss_data(&key_slot, cleanup, &key_slot, true);
            },
            std::bad_alloc);
        EXPECT_TRUE(failure_taken());
        EXPECT_TRUE(entries.empty());
        EXPECT_EQ(cleanup.use_count(), references);
    });
    EXPECT_EQ(calls, 0);
}

}  // namespace
