// A std::thread parked in a wait on one condition_variable for the lifetime
// of the object. While it waits the condition counts a wait, so that a
// notification takes its full path (the inner mutex around the native call)
// as it does for any waiting thread, and a test can record that path's calls
// on its own thread (the parked thread's calls are its own).
//
// Where the interposer can hold a wait, the thread's native wait is held
// (qk_test::hold_next_wait) until the destructor: no notification ends it,
// so the wait stays counted through every notification a test records, not
// only the first. Elsewhere the thread goes back to its wait after every
// wake-up, and a second notification soon after a first may find no wait
// counted; tests that record several rounds need the held form and skip
// where recording is not available.
#ifndef QK_TEST_UNIT_PARKED_WAITER_HPP
#define QK_TEST_UNIT_PARKED_WAITER_HPP

#include <qen_kelvo/condition_variable.hpp>
#include <qen_kelvo/mutex.hpp>

#include "posix_interposer.hpp"

#include <atomic>
#include <thread>

namespace qk_unit {

class parked_waiter {
public:
    explicit parked_waiter(qen_kelvo::condition_variable& cond) : cond_(cond), thread_([this] { park(); }) {
        // `waiting_` is set under the mutex, which the thread gives up only
        // inside its wait: seeing it set under the mutex, the wait is counted.
        for (;;) {
            qen_kelvo::unique_lock<qen_kelvo::mutex> lock(mutex_);
            if (waiting_) return;
            lock.unlock();
            std::this_thread::yield();
        }
    }
    ~parked_waiter() {
        {
            qen_kelvo::unique_lock<qen_kelvo::mutex> lock(mutex_);
            released_ = true;
        }
        hold_released_.store(true, std::memory_order_release);
        cond_.notify_all();
        thread_.join();
    }
    parked_waiter(const parked_waiter&) = delete;
    parked_waiter& operator=(const parked_waiter&) = delete;

private:
    void park() {
        qen_kelvo::unique_lock<qen_kelvo::mutex> lock(mutex_);
        waiting_ = true;
        (void)qk_test::hold_next_wait(&hold_released_);
        while (!released_) cond_.wait(lock);
    }

    qen_kelvo::condition_variable& cond_;
    qen_kelvo::mutex mutex_;
    bool waiting_ = false;   // guarded by mutex_
    bool released_ = false;  // guarded by mutex_
    std::atomic<bool> hold_released_{false};
    std::thread thread_;     // last: starts once the fields above exist
};

}  // namespace qk_unit

#endif
