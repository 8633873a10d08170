// thread_test_util.hpp -- small helpers shared by the thread-record, registry,
// launch and interruption tests: a latch with a deadline, a join that fails
// loudly instead of hanging, a record type whose body and destruction the
// test controls, and a reader of the interposer's call log that names each
// call by the object it was made on.
#ifndef QK_TEST_THREAD_TEST_UTIL_HPP
#define QK_TEST_THREAD_TEST_UTIL_HPP

#include "posix_interposer.hpp"

#include <qen_kelvo/internal/thread_data.hpp>
#include <qen_kelvo/thread.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qk_test {

// Long enough never to be reached by a working build on a loaded 2-core
// machine; short enough that a broken one fails instead of hanging.
inline constexpr std::chrono::seconds deadline{20};

// A one-shot latch built on the standard primitives, so that it synchronises
// threads independently of the library under test.
class latch {
public:
    explicit latch(int count = 1) : count_(count) {}

    void count_down() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (count_ > 0 && --count_ == 0) cond_.notify_all();
    }

    // True when the count reached zero before the deadline.
    bool wait(std::chrono::steady_clock::duration d = deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, d, [this] { return count_ == 0; });
    }

    bool done() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_ == 0;
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    int count_;
};

// Joins `t` within the deadline. A thread that does not end in time would
// leave the test with a joinable handle pointing into its stack: the
// program is ended then, loudly.
inline void join_or_die(qen_kelvo::thread& t, const char* what) {
    if (!t.try_join_for(deadline)) {
        std::fprintf(stderr, "FATAL: %s did not end within the deadline\n", what);
        std::fflush(stderr);
        std::abort();
    }
}

// Where a probe_record tells of its destruction.
struct destruction_note {
    latch destroyed;
    std::atomic<bool> happened{false};
    pthread_t thread{};
    void note() {
        thread = pthread_self();
        happened = true;
        destroyed.count_down();
    }
};

// A record whose body is a std::function and whose destructor reports the
// thread it runs on.
struct probe_record : qen_kelvo::detail::thread_data_base {
    explicit probe_record(std::function<void()> b = {}, destruction_note* n = nullptr)
        : body(std::move(b)), note(n) {}
    ~probe_record() override {
        if (note != nullptr) note->note();
    }
    void run() override {
        if (body) body();
    }
    std::function<void()> body;
    destruction_note* note;
};

inline std::shared_ptr<qen_kelvo::detail::thread_data_base> make_probe(std::function<void()> body = {},
                                                                      destruction_note* note = nullptr) {
    return std::shared_ptr<qen_kelvo::detail::thread_data_base>(new probe_record(std::move(body), note));
}

// Names for objects whose calls a test wants to see in order.
struct named_range {
    std::string name;
    std::uintptr_t begin;
    std::size_t size;
};

template <class T>
named_range range_of(const std::string& name, const T& object) {
    return named_range{name, reinterpret_cast<std::uintptr_t>(&object), sizeof(T)};
}

// The calls of the log made by the calling thread on one of `ranges`, each as
// "function:name" (a condition_variable's inner mutex and native condition
// both carry the variable's name; the function tells which one was used).
inline std::vector<std::string> named_calls(const std::vector<named_range>& ranges) {
    std::vector<std::string> out;
    for (const call_record& r : recorded()) {
        if (!pthread_equal(r.thread, pthread_self())) continue;
        for (const named_range& range : ranges) {
            if (r.target >= range.begin && r.target < range.begin + range.size) {
                out.push_back(std::string(name(r.fn)) + ":" + range.name);
                break;
            }
        }
    }
    return out;
}

}  // namespace qk_test

#endif
