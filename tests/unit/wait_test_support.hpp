// wait_test_support.hpp -- helpers shared by the tests of the waits, joins,
// sleeps and joining handles.
//
// The tests synchronise with standard-library primitives (std::mutex,
// std::condition_variable), never with the library's waits under test, and
// every wait of a test is bounded: when a deadline passes the test fails
// loudly and gives up the stuck thread instead of hanging.
#ifndef QK_UNIT_WAIT_TEST_SUPPORT_HPP
#define QK_UNIT_WAIT_TEST_SUPPORT_HPP

#include <qen_kelvo/condition_variable.hpp>
#include <qen_kelvo/internal/thread_data.hpp>
#include <qen_kelvo/mutex.hpp>
#include <qen_kelvo/thread.hpp>

#include "posix_interposer.hpp"
#include "test_time.hpp"
#include "test_limits.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace qk_unit {

using namespace std::chrono_literals;

// A clock of the program's own (neither the system nor the steady clock).
using qk_time::foreign_clock;

// A one-shot latch on standard primitives.
class event {
public:
    void set() {
        {
            std::lock_guard<std::mutex> g(m_);
            set_ = true;
        }
        cv_.notify_all();
    }
    bool is_set() {
        std::lock_guard<std::mutex> g(m_);
        return set_;
    }
    // True when set before `limit` passed.
    bool wait(std::chrono::steady_clock::duration limit = patience) {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, limit, [this] { return set_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool set_ = false;
};

// Polls `pred` (with short pauses that use neither nanosleep nor the
// real-time clock) until it is true or `limit` passed; returns its last value.
template <class Pred>
bool eventually(Pred pred, std::chrono::steady_clock::duration limit = patience) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::mutex m;
    std::condition_variable cv;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= end) return pred();
        std::unique_lock<std::mutex> l(m);
        cv.wait_for(l, 200us);
    }
}

// Lets about `d` pass (on the steady clock, without nanosleep): gives a
// faulty wake-up a fair chance to show. No result depends on its length.
inline void pause_for(std::chrono::steady_clock::duration d) {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> l(m);
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) cv.wait_until(l, end);
}

using record_ptr = std::shared_ptr<qen_kelvo::detail::thread_data_base>;

// Reads a field of a record under its state_mutex.
template <class F>
auto under_state_lock(qen_kelvo::detail::thread_data_base& record, F f) {
    qen_kelvo::lock_guard<qen_kelvo::mutex> g(record.state_mutex);
    return f(record);
}

// Whether the record has a condition published for thread::interrupt(): its
// thread is in, or entering, an interruptible wait.
inline bool published(qen_kelvo::detail::thread_data_base& record) {
    return under_state_lock(record, [](auto& r) { return r.wait_cond != nullptr; });
}

inline bool wait_pointers_null(qen_kelvo::detail::thread_data_base& record) {
    return under_state_lock(record,
                            [](auto& r) { return r.wait_cond == nullptr && r.wait_mutex == nullptr; });
}

// The calling thread's record (which must exist).
inline qen_kelvo::detail::thread_data_base& own_record() {
    qen_kelvo::detail::thread_data_base* const r = qen_kelvo::detail::get_current_thread_data();
    if (r == nullptr) throw std::logic_error("the calling thread has no record");
    return *r;
}

// The native objects inside a condition_variable: its inner mutex comes
// first, its native condition second, its count of waiters last (checked
// against the pointers that a wait publishes, in condition_wait_test).
static_assert(std::is_standard_layout<qen_kelvo::condition_variable>::value, "layout");
static_assert(sizeof(qen_kelvo::condition_variable) > sizeof(pthread_mutex_t) + sizeof(pthread_cond_t),
              "layout");
inline pthread_mutex_t* inner_mutex_of(qen_kelvo::condition_variable& cv) {
    return reinterpret_cast<pthread_mutex_t*>(&cv);
}
inline pthread_cond_t* native_cond_of(qen_kelvo::condition_variable& cv) {
    return reinterpret_cast<pthread_cond_t*>(reinterpret_cast<char*>(&cv) + sizeof(pthread_mutex_t));
}
static_assert(sizeof(qen_kelvo::mutex) == sizeof(pthread_mutex_t), "a mutex is its native mutex");
inline const void* native_of(qen_kelvo::mutex& m) { return &m; }

// Whether the interposer counts the native lock and unlock calls (it does
// not under ThreadSanitizer, whose interceptors come first).
inline bool counts_mutex_calls() {
    return qk_test::active(qk_test::function::pthread_mutex_lock) &&
           qk_test::active(qk_test::function::pthread_mutex_unlock);
}

// Locks minus unlocks of a native mutex since the last qk_test::reset().
inline long lock_balance(const void* native_mutex) {
    return static_cast<long>(qk_test::calls(qk_test::function::pthread_mutex_lock, native_mutex)) -
           static_cast<long>(qk_test::calls(qk_test::function::pthread_mutex_unlock, native_mutex));
}

// Calls of `fn` on `target` made by thread `who`, from the interposer's log.
inline std::size_t recorded_calls(qk_test::function fn, std::uintptr_t target, pthread_t who) {
    std::size_t n = 0;
    for (const qk_test::call_record& c : qk_test::recorded()) {
        if (c.fn == fn && c.target == target && pthread_equal(c.thread, who)) ++n;
    }
    return n;
}

// The text that what() gives for a library exception: the construction
// text, ": " and the system's message for the number.
inline std::string what_text(const char* text, int ev) { return std::string(text) + ": " + std::strerror(ev); }

// Runs `body` on a library thread and waits for it to end. When it does not
// end within `limit`, the test fails and the thread is given up (detached).
// Returns whether it ended.
inline bool run_on_library_thread(std::function<void()> body,
                                  std::chrono::steady_clock::duration limit = patience) {
    auto done = std::make_shared<event>();
    qen_kelvo::thread t([body = std::move(body), done] {
        struct mark {
            event& e;
            ~mark() { e.set(); }
        } m{*done};
        body();
    });
    if (!done->wait(limit)) {
        ADD_FAILURE() << "a library thread did not end in time (a wait under test hangs)";
        t.detach();
        return false;
    }
    t.join();
    return true;
}

// The same on a std::thread, which has no record.
inline bool run_on_std_thread(std::function<void()> body,
                              std::chrono::steady_clock::duration limit = patience) {
    auto done = std::make_shared<event>();
    std::thread t([body = std::move(body), done] {
        struct mark {
            event& e;
            ~mark() { e.set(); }
        } m{*done};
        body();
    });
    if (!done->wait(limit)) {
        ADD_FAILURE() << "a std::thread did not end in time (a wait under test hangs)";
        t.detach();
        return false;
    }
    t.join();
    return true;
}

// A library thread whose body waits for `go` before it runs `body`, so that
// the test can act on the thread (interrupt it, read its record) first.
class gated_thread {
public:
    explicit gated_thread(std::function<void()> body)
        : go_(std::make_shared<event>()), done_(std::make_shared<event>()) {
        auto go = go_;
        auto done = done_;
        t_ = qen_kelvo::thread([go, done, body = std::move(body)] {
            struct mark {
                event& e;
                ~mark() { e.set(); }
            } m{*done};
            if (!go->wait()) {
                ADD_FAILURE() << "gated_thread was never released";
            }
            body();
        });
        record_ = t_.get_thread_info();
    }

    gated_thread(const gated_thread&) = delete;
    gated_thread& operator=(const gated_thread&) = delete;

    ~gated_thread() { finish(); }

    void release() { go_->set(); }
    qen_kelvo::thread& handle() { return t_; }
    qen_kelvo::detail::thread_data_base& record() { return *record_; }
    bool done() { return done_->is_set(); }
    // Whether the body has ended within `limit`; the thread is not joined.
    bool ends_within(std::chrono::steady_clock::duration limit) { return done_->wait(limit); }

    // Releases the thread if needed and joins it within the limit; on
    // failure, the test fails and the thread is given up.
    bool finish(std::chrono::steady_clock::duration limit = patience) {
        if (!t_.joinable()) return true;
        go_->set();
        if (!done_->wait(limit)) {
            ADD_FAILURE() << "a library thread did not end in time (a wait under test hangs)";
            t_.detach();
            return false;
        }
        t_.join();
        return true;
    }

private:
    std::shared_ptr<event> go_;
    std::shared_ptr<event> done_;
    qen_kelvo::thread t_;
    record_ptr record_;
};

}  // namespace qk_unit

#endif
