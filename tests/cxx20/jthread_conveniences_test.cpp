// The C++20 conveniences: a library thread (and a scope's child) whose
// callable takes a std::stop_token first gets its thread's token, bridged to
// interrupt(); condition_variable_any's waits with a stop token keep the
// standard's semantics (pred() returned, a stop request wakes the wait and
// is never missed, a deadline ends it) on every kind of lock.
#include <qen_kelvo/thread.hpp>

#include "wait_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stop_token>
#include <thread>

static_assert(__cpp_lib_jthread, "these tests need C++20's stop tokens");

namespace {

using namespace qk_unit;
using namespace std::chrono_literals;

TEST(jthread_conveniences, a_thread_taking_a_token_gets_its_own) {
    std::atomic<bool> stopped{false}, same{false};
    event started;
    qen_kelvo::thread t([&](std::stop_token token, int tag) {
        same = token == qen_kelvo::this_thread::get_stop_token() && tag == 7;
        started.set();
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock<std::mutex> lock(m);
        stopped = !cv.wait(lock, token, [] { return false; });
    }, 7);
    ASSERT_TRUE(started.wait());
    t.interrupt();
    t.join();
    EXPECT_TRUE(same);
    EXPECT_TRUE(stopped);

    // Named attributes pass the token on too; a callable without one is
    // called as before.
    qen_kelvo::thread_attributes attributes;
    attributes.set_name("tok");
    std::atomic<bool> possible{false};
    qen_kelvo::thread named(attributes, [&](std::stop_token token) { possible = token.stop_possible(); });
    named.join();
    EXPECT_TRUE(possible);
    int plain = 0;
    qen_kelvo::thread u([&](int v) { plain = v; }, 3);
    u.join();
    EXPECT_EQ(plain, 3);
}

TEST(jthread_conveniences, a_scope_child_taking_a_token_is_stopped_by_the_scope) {
    std::atomic<bool> stopped{false};
    qen_kelvo::thread_scope scope;
    scope.spawn([&](std::stop_token token) {
        while (!token.stop_requested()) std::this_thread::yield();
        stopped = true;
    });
    scope.interrupt();
    scope.join();
    EXPECT_TRUE(stopped);
}

// The three waits with a stop token, on a std::unique_lock and on a
// qen_kelvo::unique_lock: a stop request from another thread wakes each,
// which returns pred() (false); a request made before the call returns at
// once; a notification with the predicate true returns true.
template <class Mutex, class Lock>
void check_stop_token_waits() {
    qen_kelvo::condition_variable_any cv;
    Mutex m;
    using wait_form = bool (*)(qen_kelvo::condition_variable_any&, Lock&, std::stop_token, bool&);
    const wait_form forms[] = {
        [](qen_kelvo::condition_variable_any& c, Lock& l, std::stop_token s, bool& p) {
            return c.wait(l, s, [&] { return p; });
        },
        [](qen_kelvo::condition_variable_any& c, Lock& l, std::stop_token s, bool& p) {
            return c.wait_for(l, s, 1h, [&] { return p; });
        },
        [](qen_kelvo::condition_variable_any& c, Lock& l, std::stop_token s, bool& p) {
            return c.wait_until(l, s, std::chrono::system_clock::now() + 1h, [&] { return p; });
        },
    };
    for (wait_form form : forms) {
        std::stop_source source;
        bool flag = false;
        std::atomic<bool> entered{false};
        std::thread stopper([&] {
            while (!entered) std::this_thread::yield();
            pause_for(5ms);
            source.request_stop();
        });
        {
            Lock lock(m);
            entered = true;
            EXPECT_FALSE(form(cv, lock, source.get_token(), flag));
            EXPECT_TRUE(lock.owns_lock());
            EXPECT_FALSE(form(cv, lock, source.get_token(), flag));  // stopped already: at once
        }
        stopper.join();

        std::stop_source fresh;
        std::thread notifier([&] {
            {
                Lock lock(m);
                flag = true;
            }
            cv.notify_all();
        });
        {
            Lock lock(m);
            EXPECT_TRUE(form(cv, lock, fresh.get_token(), flag));
        }
        notifier.join();
    }
    // A deadline ends the timed forms with pred().
    std::stop_source never;
    bool flag = false;
    Lock lock(m);
    EXPECT_FALSE(cv.wait_for(lock, never.get_token(), 10ms, [&] { return flag; }));
    EXPECT_FALSE(cv.wait_until(lock, never.get_token(), std::chrono::steady_clock::now() + 10ms, [&] { return flag; }));
}

TEST(jthread_conveniences, condition_variable_any_waits_with_a_stop_token) {
    check_stop_token_waits<std::mutex, std::unique_lock<std::mutex>>();
    check_stop_token_waits<qen_kelvo::mutex, qen_kelvo::unique_lock<qen_kelvo::mutex>>();
}

// A stop request racing the start of the wait is never missed.
TEST(jthread_conveniences, a_stop_request_racing_the_wait_is_not_missed) {
    qen_kelvo::condition_variable_any cv;
    std::mutex m;
    for (int i = 0; i < 2000; ++i) {
        std::stop_source source;
        std::thread stopper([&] { source.request_stop(); });
        std::unique_lock<std::mutex> lock(m);
        EXPECT_FALSE(cv.wait(lock, source.get_token(), [] { return false; }));
        lock.unlock();
        stopper.join();
    }
}

}  // namespace
