// The thread pool's shared core: the queue, the workers' loop,
// cancellation, idleness and shutdown (thread_pool.hpp), and the checked
// mode's watch on workers that wait on their own pool.
//
// That watch. In checked mode a worker that begins a wait without a
// deadline on the future of one of the pool's tasks (the future's state is
// marked when the task is queued) or for room in the pool's full queue
// tells the engine, under the pool's mutex; the engine keeps the wait in
// the worker's state and refuses the one that would leave no worker free.
// A task that goes over (run, cancelled or dropped) is told to the engine
// while the pool's mutex is held, but only when some worker waits so
// (`self_waits_`): with the checks off the workers' loop pays one branch on
// a field it already holds in its cache line.
//
// Locks of the watch, in the only order they are taken:
//   a state's ready_mutex (the future's wait holds it, the state not ready)
//     -> the pool's mutex_ -> the engine's mutex
// and, as before, mutex_ -> a worker's record lock -> a condition's inner
// mutex (interrupt), mutex_ -> the engine's mutex (the mutex checks).
// No path takes them the other way round: the engine's mutex is the last
// lock of every order; and no ready_mutex is ever taken with mutex_ held,
// since a task's state is locked only by its future's calls, by running the
// task (job->run(), outside the lock) and by dropping or releasing a task
// (drop() and the last release of a job, which cancel, shutdown and the
// workers' loop make after they have released mutex_; a job that enqueue
// refuses is released by its caller, after enqueue's lock is gone).
//
// Lifetimes. A future's wait reaches the pool through its state's task
// while it holds the state's ready_mutex and the state is not ready: the
// task is then still queued, running, or being dropped by a thread that
// holds it (dropping needs ready_mutex to make the state ready), so the
// task and its pool are alive. The wait keeps the pool only while the
// caller is one of the pool's workers, which the pool joins before it goes.
#include <qen_kelvo/thread_pool.hpp>

#include <qen_kelvo/detail/spin_wait.hpp>

#include "thread/diagnostics_engine.hpp"

#include <algorithm>
#include <cerrno>
#include <string>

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

// Destroys the function and captures of the task the calling worker (whose
// record is `self`) has just run. They are part of the task's end: the
// worker does this before it counts the task over under the lock, so that
// a wait_idle() that returns after the task finds them gone. Interruption
// is off meanwhile (two stores to the worker's own flag, as
// disable_interruption makes them, without its lookups of the record): a
// request the task left pending, or one made now, is not thrown by a
// destructor on the way, it is cleared under the lock.
void release_task(thread_data_base* self, pool_job& job) noexcept {
    if (self == nullptr) {
        job.drop();
        return;
    }
    const bool allowed = self->interrupt_allowed;
    __atomic_store_n(&self->interrupt_allowed, false, __ATOMIC_RELAXED);
    job.drop();
    __atomic_store_n(&self->interrupt_allowed, allowed, __ATOMIC_RELAXED);
}

// Whether the calling thread is one of the pool's own workers.
bool is_own_worker(const pool_core& core) noexcept {
    thread_data_base* const self = get_current_thread_data();
    if (self == nullptr) return false;
    for (const std::shared_ptr<thread_data_base>& r : core.worker_records) {
        if (r.get() == self) return true;
    }
    return false;
}

// Refuses a call made from one of the pool's own workers.
void refuse_own_worker(const pool_core& core, const char* text) {
    if (is_own_worker(core)) throw_exception(thread_resource_error(EDEADLK, text));
}

const char* const future_refusal = "qen_kelvo::future::wait would make every worker of its pool wait on the pool itself";
const char* const submit_refusal =
    "qen_kelvo::thread_pool::submit would make every worker of the pool wait on the pool itself";

}  // namespace

// The checked mode's view of a pool, for the members' and the hooks' use.
struct pool_checks {
    static diag::pool_view view_locked(pool_core& core) QEN_KELVO_REQUIRES(core.mutex_) {
        const bool full = core.options.queue_capacity != 0 && !core.closed_ &&
                          core.queue_.size() >= core.options.queue_capacity;
        return diag::pool_view{&core, core.options.name, core.worker_records, full};
    }

    // Marks `job` over; waits on it no longer count.
    static void over_locked(pool_core& core, pool_job& job) QEN_KELVO_REQUIRES(core.mutex_) {
        job.state = pool_job_state::over;
        if (core.self_waits_ != 0) diag::pool_task_over(&core, &job);
    }

    // A submitter's wait for room, from its start to its end. In checked
    // mode, for a worker of the pool, each round of the wait is seen, and
    // the one that would leave no worker free is refused.
    class room_wait {
    public:
        explicit room_wait(pool_core& core) noexcept
            : core_(core), checked_(lock_checks_on() && is_own_worker(core)) {}
        // Before each blocking wait; `core` is the pool of the constructor
        // (named again for Clang's analysis of its mutex).
        void before_wait(pool_core& core) QEN_KELVO_REQUIRES(core.mutex_) {
            if (!checked_) return;
            const std::string finding = diag::pool_wait_beginning(view_locked(core), nullptr);
            if (finding.empty()) {
                if (!counted_) ++core.self_waits_;
                counted_ = true;
                return;
            }
            diag::report_finding(finding);
            throw_exception(thread_resource_error(EDEADLK, submit_refusal));
        }
        // With the pool's mutex held, on every way out of the wait.
        ~room_wait() QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS {
            if (!counted_) return;
            --core_.self_waits_;
            diag::pool_wait_ended();
        }
        room_wait(const room_wait&) = delete;
        room_wait& operator=(const room_wait&) = delete;

    private:
        pool_core& core_;
        const bool checked_;
        bool counted_ = false;
    };
};

pool_core* pool_task_wait_beginning(pool_job* job) {
    if (!lock_checks_on() || job->core == nullptr) return nullptr;
    pool_core& core = *job->core;
    if (!is_own_worker(core)) return nullptr;
    std::string finding;
    {
        lock_guard<mutex> guard(core.mutex_);
        // Over but not ready: being dropped, and ready in a moment.
        if (job->state == pool_job_state::over) return nullptr;
        finding = diag::pool_wait_beginning(pool_checks::view_locked(core), job);
        if (finding.empty()) {
            ++core.self_waits_;
            return &core;
        }
    }
    diag::report_finding(finding);
    throw_exception(thread_resource_error(EDEADLK, future_refusal));
}

void pool_task_wait_ended(pool_core* pool) noexcept {
    lock_guard<mutex> guard(pool->mutex_);
    --pool->self_waits_;
    diag::pool_wait_ended();
}

bool pool_core::enqueue(std::shared_ptr<pool_job> job, bool wait) {
    unique_lock<mutex> lock(mutex_);
    if (options.queue_capacity != 0 && !closed_ && queue_.size() >= options.queue_capacity) {
        if (!wait) return false;
        pool_checks::room_wait counted(*this);
        do {
            counted.before_wait(*this);
            room_.wait(lock);
        } while (!closed_ && queue_.size() >= options.queue_capacity);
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
    thread_data_base* const self = get_current_thread_data();
    std::shared_ptr<pool_job> job;
    for (;;) {
        std::shared_ptr<pool_job> finished;  // released without the lock
        {
            unique_lock<mutex> lock(mutex_);
            if (job) {
                pool_checks::over_locked(*this, *job);
                finished = std::move(job);
                clear_request(self);
                if (--running_ == 0 && queue_.empty()) idle_.notify_all();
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
        release_task(self, *job);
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
            pool_checks::over_locked(*this, *job);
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
    idle_.wait(lock, [this]() QEN_KELVO_REQUIRES(mutex_) { return running_ == 0 && queue_.empty(); });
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
            for (const std::shared_ptr<pool_job>& job : dropped) pool_checks::over_locked(*this, *job);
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
