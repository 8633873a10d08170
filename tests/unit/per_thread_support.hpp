// per_thread_support.hpp -- helpers of the tests of thread-specific storage
// and at-thread-exit hooks: running a piece of code on a thread that the
// library started or on one that it did not, a log of events, cleanup
// functions built from lambdas, and a look at whether a mutex is locked.
//
// Every blocking wait in these tests has a deadline (`deadline()`), so a
// thread that is joined here always ends, and a missed wake-up shows up as a
// failed expectation instead of a hang.
#ifndef QK_UNIT_PER_THREAD_SUPPORT_HPP
#define QK_UNIT_PER_THREAD_SUPPORT_HPP

#include <qen_kelvo/thread.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <pthread.h>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace qk_unit {

// Far enough away that only a lost wake-up reaches it, even on a loaded
// two-core machine under a sanitizer.
inline std::chrono::steady_clock::time_point deadline() {
    return std::chrono::steady_clock::now() + std::chrono::seconds(10);
}

// The same on the real-time clock. A wait on a qen_kelvo::condition_variable
// until such a deadline is one native timed wait, so it ends early only when
// the condition is notified (spurious wake-ups aside); waits until a
// steady-clock deadline wake up every slice and so cannot show a missing
// notification.
inline std::chrono::system_clock::time_point system_deadline() {
    return std::chrono::system_clock::now() + std::chrono::seconds(10);
}

inline bool has_record() { return qen_kelvo::detail::get_current_thread_data() != nullptr; }

// Which kind of thread a piece of code runs on: one that the library
// started, a std::thread, or a thread made with pthread_create.
enum class thread_kind { library, external, raw_pthread };

inline const char* kind_text(thread_kind kind) {
    switch (kind) {
        case thread_kind::library: return "LibraryThread";
        case thread_kind::external: return "ExternalThread";
        case thread_kind::raw_pthread: return "RawPthread";
    }
    return "?";
}

inline std::ostream& operator<<(std::ostream& out, thread_kind kind) { return out << kind_text(kind); }

inline std::string kind_name(const ::testing::TestParamInfo<thread_kind>& info) { return kind_text(info.param); }

// A thread of any kind running `f`; joined at the latest when the object
// goes. A std::thread or a raw POSIX thread has no record until something
// makes one.
class started_thread {
public:
    template <class F>
    started_thread(thread_kind kind, F f) {
        switch (kind) {
            case thread_kind::library: library_ = qen_kelvo::thread(std::move(f)); break;
            case thread_kind::external: external_ = std::thread(std::move(f)); break;
            case thread_kind::raw_pthread: {
                auto body = std::make_unique<std::function<void()>>(std::move(f));
                const int r = pthread_create(&raw_, nullptr, &run_raw, body.get());
                if (r == 0) {
                    body.release();
                    raw_started_ = true;
                } else {
                    ADD_FAILURE() << "pthread_create: " << r;
                }
                break;
            }
        }
    }
    started_thread(const started_thread&) = delete;
    started_thread& operator=(const started_thread&) = delete;
    ~started_thread() { join(); }

    void join() {
        if (library_.joinable()) library_.join();
        if (external_.joinable()) external_.join();
        if (raw_started_) {
            raw_started_ = false;
            EXPECT_EQ(pthread_join(raw_, nullptr), 0);
        }
    }

private:
    static void* run_raw(void* p) {
        const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(p));
        (*body)();
        return nullptr;
    }

    qen_kelvo::thread library_;
    std::thread external_;
    pthread_t raw_{};
    bool raw_started_ = false;
};

// Runs `f` on a new thread of the given kind and joins it.
template <class F>
void run_on(thread_kind kind, F f) {
    started_thread(kind, std::move(f)).join();
}

template <class F>
void run_on_std_thread(F f) {
    run_on(thread_kind::external, std::move(f));
}

// Events in the order in which they happened, from any thread.
class event_log {
public:
    void add(std::string event) {
        std::lock_guard<std::mutex> lock(m_);
        events_.push_back(std::move(event));
    }
    std::vector<std::string> events() const {
        std::lock_guard<std::mutex> lock(m_);
        return events_;
    }

private:
    mutable std::mutex m_;
    std::vector<std::string> events_;
};

// A cleanup function that runs a test's action with each value. It writes
// to itself after the action, so that a cleanup function destroyed during
// its own call (say, because the action erased the map's entry and the map
// held the only reference) is a use after free that AddressSanitizer
// reports.
class cleanup_action final : public qen_kelvo::detail::tss_cleanup_function {
public:
    explicit cleanup_action(std::function<void(void*)> action) : action_(std::move(action)) {}
    void operator()(void* data) override {
        action_(data);
        ++calls_;
    }
    int calls() const { return calls_; }

private:
    std::function<void(void*)> action_;
    int calls_ = 0;
};

inline std::shared_ptr<qen_kelvo::detail::tss_cleanup_function> make_cleanup(
    std::function<void(void*)> action) {
    return std::make_shared<cleanup_action>(std::move(action));
}

// Waits on `cv` until `flag` is set; false when the real-time deadline came
// first, that is, when no notification woke the waiter after `flag` was set.
inline bool wait_for_flag(qen_kelvo::condition_variable& cv, qen_kelvo::unique_lock<qen_kelvo::mutex>& lock,
                          const bool& flag) {
    const auto until = system_deadline();
    while (!flag) {
        if (cv.wait_until(lock, until) == qen_kelvo::cv_status::timeout) return false;
    }
    return true;
}

// The native mutex of a qen_kelvo::mutex, which is its only member.
static_assert(std::is_standard_layout<qen_kelvo::mutex>::value &&
                  sizeof(qen_kelvo::mutex) == sizeof(pthread_mutex_t),
              "a qen_kelvo::mutex is exactly its native mutex");

inline pthread_mutex_t* native(qen_kelvo::mutex& m) { return reinterpret_cast<pthread_mutex_t*>(&m); }

// Whether some thread (the caller included) holds `m`, without blocking and
// without changing it.
inline bool is_locked(qen_kelvo::mutex& m) {
    const int r = pthread_mutex_trylock(native(m));
    if (r == 0) {
        pthread_mutex_unlock(native(m));
        return false;
    }
    EXPECT_EQ(r, EBUSY) << "pthread_mutex_trylock";
    return true;
}

}  // namespace qk_unit

#endif
