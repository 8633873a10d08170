// Joining and detaching. The join flags settle who reaps the native thread:
// exactly one caller ever calls pthread_join or pthread_detach for a record,
// however many joins and detaches meet, and every joiner returns only after
// the native thread has been joined or detached. All flag changes are made
// under the record's state_mutex; pthread_join is called without it.
#include <qen_kelvo/thread_handle.hpp>

#include <pthread.h>

namespace qen_kelvo {
namespace {

// Waits (untimed) until the join is taken in charge; returns true when the
// calling thread claimed it and must reap the native thread itself.
bool claim_or_await_join(detail::thread_data_base& record, unique_lock<mutex>& lock) {
    if (!record.join_claimed) {
        record.join_claimed = true;
        return true;
    }
    while (!record.join_completed) record.finish_condition.wait(lock);
    return false;
}

void reap(detail::thread_data_base& record) {
    void* exit_value = nullptr;
    (void)pthread_join(record.native_thread, &exit_value);
    record.state_mutex.lock();
    record.join_completed = true;
    record.finish_condition.notify_all();
    record.state_mutex.unlock();
}

}  // namespace

bool thread::join_noexcept() {
    const std::shared_ptr<detail::thread_data_base> local = get_thread_info();
    if (!local) return false;
    bool joiner;
    {
        unique_lock<mutex> lock(local->state_mutex);
        while (!local->finished) local->finish_condition.wait(lock);
        joiner = claim_or_await_join(*local, lock);
    }
    if (joiner) reap(*local);
    if (thread_info == local) thread_info.reset();
    return true;
}

bool thread::do_try_join_until_noexcept(const timespec& deadline, bool& joined) {
    const std::shared_ptr<detail::thread_data_base> local = get_thread_info();
    if (!local) return false;
    bool joiner;
    {
        unique_lock<mutex> lock(local->state_mutex);
        while (!local->finished) {
            if (!local->finish_condition.do_wait_until(lock, deadline)) {
                joined = false;
                return true;
            }
        }
        // Another joiner at work is waited for without regard to the deadline.
        joiner = claim_or_await_join(*local, lock);
    }
    if (joiner) reap(*local);
    if (thread_info == local) thread_info.reset();
    joined = true;
    return true;
}

void thread::detach() {
    std::shared_ptr<detail::thread_data_base> local = std::move(thread_info);
    thread_info.reset();
    if (!local) return;
    local->state_mutex.lock();
    if (!local->join_claimed) {
        (void)pthread_detach(local->native_thread);
        local->join_claimed = true;
        local->join_completed = true;
    }
    local->state_mutex.unlock();
}

pthread_t thread::native_handle() {
    const std::shared_ptr<detail::thread_data_base> local = get_thread_info();
    if (!local) return 0;
    local->state_mutex.lock();
    const pthread_t native = local->native_thread;
    local->state_mutex.unlock();
    return native;
}

}  // namespace qen_kelvo
