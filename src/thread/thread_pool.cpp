// The thread pool's shared core: the queue, the workers' loop,
// cancellation, idleness and shutdown (thread_pool.hpp).
#include <qen_kelvo/thread_pool.hpp>

#include <qen_kelvo/detail/spin_wait.hpp>

#include <algorithm>
#include <cerrno>

namespace qen_kelvo {
namespace detail {
namespace {

// Clears a request pending for the calling worker, whose record is `self`;
// without one in sight, by a single load.
void clear_request(const thread_data_base* self) noexcept {
    if (self != nullptr && !self->interrupt_maybe_pending()) return;
    try {
        this_thread::interruption_point();
    } catch (const thread_interrupted&) {
    }
}

// Refuses a call made from one of the pool's own workers.
void refuse_own_worker(const pool_core& core, const char* text) {
    thread_data_base* const self = get_current_thread_data();
    if (self == nullptr) return;
    for (const std::shared_ptr<thread_data_base>& r : core.worker_records) {
        if (r.get() == self) throw_exception(thread_resource_error(EDEADLK, text));
    }
}

}  // namespace

bool pool_core::enqueue(std::shared_ptr<pool_job> job, bool wait) {
    unique_lock<mutex> lock(mutex_);
    if (options.queue_capacity != 0) {
        if (!wait && !closed_ && queue_.size() >= options.queue_capacity) return false;
        room_.wait(lock, [this]() QEN_KELVO_REQUIRES(mutex_) { return closed_ || queue_.size() < options.queue_capacity; });
    }
    if (closed_) throw_exception(thread_pool_closed());
    queue_.push_back(std::move(job));
    queued_.store(queue_.size(), std::memory_order_relaxed);
    // One wake-up per task, and none for a task that a worker already
    // woken (and not yet back under the lock) will find.
    if (idle_workers_ <= wakeups_) return true;
    ++wakeups_;
    lock.unlock();
    work_.notify_one();  // outside the lock: the woken worker needs it
    return true;
}

void pool_core::work(std::size_t index) {
    const thread_data_base* const self = get_current_thread_data();
    std::shared_ptr<pool_job> job;
    for (;;) {
        std::shared_ptr<pool_job> finished;  // released without the lock (its captures)
        {
            unique_lock<mutex> lock(mutex_);
            if (job) {
                job->state = pool_job_state::over;
                finished = std::move(job);
                clear_request(self);
                if (--running_ == 0 && queue_.empty() && idle_waiters_ != 0) idle_.notify_all();
            }
            bool spun = false;
            while (queue_.empty() && !closed_) {
                if (!spun) {
                    // A task posted within a few microseconds is taken
                    // without blocking: the spin watches the queue's size
                    // without the lock, and the queue is looked at again
                    // under it. A spinning worker is not idle, so nobody
                    // wakes it; a shutdown finds it looking again.
                    spun = true;
                    lock.unlock();
                    (void)spin_until([this] { return queued_.load(std::memory_order_relaxed) != 0; });
                    lock.lock();
                    continue;
                }
                ++idle_workers_;
                try {
                    work_.wait(lock);
                } catch (const thread_interrupted&) {
                    // A shutdown_now() found this worker idle: the flags decide.
                }
                --idle_workers_;
                if (wakeups_ != 0) --wakeups_;
            }
            if (!queue_.empty()) {
                job = std::move(queue_.front());
                queue_.pop_front();
                queued_.store(queue_.size(), std::memory_order_relaxed);
                job->state = pool_job_state::running;
                job->worker = index;
                ++running_;
                if (options.queue_capacity != 0) room_.notify_one();
            }
        }
        finished.reset();
        if (!job) return;  // closed and drained
        job->run();
    }
}

cancel_status pool_core::cancel(const std::shared_ptr<pool_job>& job) {
    std::shared_ptr<pool_job> dropped;  // released after the lock: breaks its promise
    {
        lock_guard<mutex> guard(mutex_);
        switch (job->state) {
        case pool_job_state::queued: {
            const auto it = std::find(queue_.begin(), queue_.end(), job);
            dropped = std::move(*it);
            queue_.erase(it);
            queued_.store(queue_.size(), std::memory_order_relaxed);
            job->state = pool_job_state::over;
            if (options.queue_capacity != 0) room_.notify_one();
            if (running_ == 0 && queue_.empty()) idle_.notify_all();
            break;
        }
        case pool_job_state::running:
            workers[job->worker].interrupt();
            return cancel_status::interrupted;
        case pool_job_state::over:
            return cancel_status::already_over;
        }
    }
    dropped->drop();
    return cancel_status::never_started;
}

void pool_core::wait_idle() {
    refuse_own_worker(*this, "qen_kelvo::thread_pool::wait_idle called from a task of the pool");
    unique_lock<mutex> lock(mutex_);
    ++idle_waiters_;
    try {
        idle_.wait(lock, [this]() QEN_KELVO_REQUIRES(mutex_) { return running_ == 0 && queue_.empty(); });
    } catch (...) {
        --idle_waiters_;
        throw;
    }
    --idle_waiters_;
}

void pool_core::shutdown(bool now, const char* self_text) {
    refuse_own_worker(*this, self_text);
    lock_guard<mutex> joins(join_mutex_);
    std::deque<std::shared_ptr<pool_job>> dropped;
    {
        lock_guard<mutex> guard(mutex_);
        closed_ = true;
        if (now) {
            dropped.swap(queue_);
            queued_.store(0, std::memory_order_relaxed);
            for (const std::shared_ptr<pool_job>& job : dropped) job->state = pool_job_state::over;
            for (thread& w : workers) w.interrupt();
            if (running_ == 0) idle_.notify_all();
        }
        work_.notify_all();
        room_.notify_all();
    }
    for (const std::shared_ptr<pool_job>& job : dropped) job->drop();
    dropped.clear();
    for (thread& w : workers) {
        if (w.joinable()) w.join();
    }
}

void pool_core::abandon_start() noexcept {
    this_thread::disable_interruption no_interruption;
    {
        lock_guard<mutex> guard(mutex_);
        closed_ = true;
        work_.notify_all();
    }
    for (thread& w : workers) {
        if (w.joinable()) w.join();
    }
}

}  // namespace detail
}  // namespace qen_kelvo
