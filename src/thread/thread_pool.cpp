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
//     -> the pool's mutex_ -> the engine's mutex, and, before mutex_,
//   ready_mutex -> the workers' set's mutex (is the caller a worker)
// and, as before, mutex_ -> the workers' set's mutex -> a worker's record
// lock -> a condition's inner mutex (interrupt_all), mutex_ -> a worker's
// record lock (cancel), mutex_ -> the engine's mutex (the mutex checks).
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
#include <qen_kelvo/internal/pool_help.hpp>
#include <qen_kelvo/internal/thread_set.hpp>
#include <qen_kelvo/stop_token.hpp>

#include "thread/diagnostics_engine.hpp"
#include "thread/stop_token_bridge.hpp"

#include <algorithm>
#include <sched.h>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qen_kelvo {
namespace detail {

// Everything the workers, the pool and the task controls share, and the
// watcher of its workers' counted waits on its own tasks.
class pool_core final : public blocking_wait_watcher {
public:
    explicit pool_core(thread_pool_options o) : options(std::move(o)) {}
    pool_core(const pool_core&) = delete;
    pool_core& operator=(const pool_core&) = delete;
    ~pool_core() = default;

    // Starts `count` workers; on a failure the ones started are stopped
    // and joined and the error propagates.
    void start(std::size_t count);

    // Queues `job`, waiting for room when the queue is bounded (or refusing,
    // when `wait` is false). Throws thread_pool_closed. Inlined into its one
    // caller, the exported entry, so that the job's pointer is moved once.
    [[gnu::always_inline]] inline bool enqueue(std::shared_ptr<pool_job>& job, bool wait);

    // The body of worker `index`. Taking the next task, marking the last
    // one over and clearing the worker's request are one step under the
    // lock, which cancel() also holds while it decides and interrupts: a
    // request for the last task is cleared before the next one is taken,
    // and one for the next task cannot come before it is taken.
    void work(std::size_t index);

    cancel_status cancel(const std::shared_ptr<pool_job>& job);

    // Whether no task is queued or running: what wait_idle() waits for.
    bool idle_locked() const QEN_KELVO_REQUIRES(mutex_) { return running_ == 0 && queue_.empty(); }

    void wait_idle();
    // wait_idle() until `d`; whether the pool became idle.
    bool wait_idle_until(const deadline& d);

    // Returns the number of queued tasks it dropped (shutdown_now()).
    std::size_t shutdown(bool now);

    // Stops and joins the workers of a start that failed.
    void abandon_start() noexcept;

    // A worker's counted wait on one of the pool's tasks is over.
    void wait_ended() noexcept override;

    // Helping waits (internal/pool_help.hpp): runtime::pool_help_until and
    // runtime::pool_help_wake.
    void help_until(runtime::help_done done, void* context);
    void help_wake() noexcept;

    thread_pool_options options;
    // The workers: started by start(), none added afterwards; joined under
    // join_mutex_, kept after their joins.
    runtime::thread_set workers;
    // Their records by index, fixed once start() returned: read by any
    // thread without a lock (the checked mode's view of the pool, and the
    // cancellation of a worker's task).
    std::vector<std::shared_ptr<thread_data_base>> worker_records;

private:
    mutex mutex_;
    mutex join_mutex_;
    condition_variable work_;  // queue not empty, or closed; waited on by workers with mutex_
    condition_variable room_;  // queue below capacity, or closed; waited on by submitters with mutex_
    condition_variable idle_;  // no task queued or running; waited on with mutex_
    std::deque<std::shared_ptr<pool_job>> queue_ QEN_KELVO_GUARDED_BY(mutex_);
    std::size_t running_ QEN_KELVO_GUARDED_BY(mutex_) = 0;
    std::size_t idle_workers_ QEN_KELVO_GUARDED_BY(mutex_) = 0;  // workers waiting on work_
    std::size_t wakeups_ QEN_KELVO_GUARDED_BY(mutex_) = 0;       // of those, notified and not yet awake
    // queue_.size(), stored under mutex_ at every change, read without it
    // by a worker that spins before it blocks.
    std::atomic<std::size_t> queued_{0};
    bool closed_ QEN_KELVO_GUARDED_BY(mutex_) = false;
    // Checked mode: the workers now counted as waiting on the pool's own
    // work (a task of the pool, or room in its full queue).
    std::size_t self_waits_ QEN_KELVO_GUARDED_BY(mutex_) = 0;

    // A task suspended on its worker while that worker, in a helping wait
    // inside it, runs another task; kept on the helping worker's stack.
    struct help_frame {
        pool_job* job;       // the suspended task
        bool request;        // an interruption request aimed at it, held back
        help_frame* outer;   // the task suspended below it, if any
    };
    // What each worker runs now: the innermost task (the one a cancel may
    // interrupt) and the tasks suspended below it. Sized by start().
    struct worker_slot {
        pool_job* running = nullptr;
        help_frame* suspended = nullptr;
    };
    std::vector<worker_slot> slots_ QEN_KELVO_GUARDED_BY(mutex_);
    condition_variable help_;         // work queued, or pool_help_wake; waited on by helping workers with mutex_
    condition_variable help_others_;  // pool_help_wake; waited on by helping waits of other threads with mutex_
    std::uint64_t help_epoch_ QEN_KELVO_GUARDED_BY(mutex_) = 0;      // pool_help_wake calls so far
    std::size_t worker_helpers_ QEN_KELVO_GUARDED_BY(mutex_) = 0;    // workers waiting on help_

    friend struct pool_checks;
    friend blocking_wait_watcher* task_wait_beginning(pool_job& job);
};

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
bool is_own_worker(const pool_core& core) { return core.workers.holds_calling_thread(); }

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
        explicit room_wait(pool_core& core)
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

// Called with the state's ready_mutex held and the state not ready: the
// task is then queued, running, or being dropped by a thread that holds it,
// so the task and its pool are alive. The watcher returned is the pool,
// which outlives the wait of one of its workers.
blocking_wait_watcher* task_wait_beginning(pool_job& job) {
    if (!lock_checks_on() || job.core == nullptr) return nullptr;
    pool_core& pool = *job.core;
    if (!is_own_worker(pool)) return nullptr;
    std::string finding;
    {
        lock_guard<mutex> guard(pool.mutex_);
        // Over but not ready: being dropped, and ready in a moment.
        if (job.state == pool_job_state::over) return nullptr;
        finding = diag::pool_wait_beginning(pool_checks::view_locked(pool), &job);
        if (finding.empty()) {
            ++pool.self_waits_;
            return &pool;
        }
    }
    diag::report_finding(finding);
    throw_exception(thread_resource_error(EDEADLK, future_refusal));
}

void pool_core::wait_ended() noexcept {
    lock_guard<mutex> guard(mutex_);
    --self_waits_;
    diag::pool_wait_ended();
}

void pool_core::start(std::size_t count) {
    if (count == 0) count = 1;
    worker_records.reserve(count);
    {
        lock_guard<mutex> guard(mutex_);
        slots_.resize(count);
    }
    try {
        for (std::size_t i = 0; i < count; ++i) {
            const std::string index = "-" + std::to_string(i);
            thread_attributes attributes;
            attributes.set_name(options.name.substr(0, index.size() < 15 ? 15 - index.size() : 0) + index);
            auto start = [&](thread& handle) { handle = thread(attributes, [this, i] { work(i); }); };
            try {
                worker_records.push_back(workers.start(start).get_thread_info());
            } catch (const thread_resource_error& e) {
                throw_exception(thread_resource_error(e.code().value(),
                                                      "qen_kelvo::thread_pool::thread_pool failed in pthread_create"));
            }
        }
    } catch (...) {
        abandon_start();
        throw;
    }
}

inline bool pool_core::enqueue(std::shared_ptr<pool_job>& job, bool wait) {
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
    // A worker asleep in a helping wait may run the task too.
    const bool wake_helper = worker_helpers_ != 0;
    // One wake-up per task, and none for a task that a worker already
    // woken (and not yet back under the lock) will find.
    if (idle_workers_ <= wakeups_) {
        if (wake_helper) {
            lock.unlock();
            help_.notify_one();
        }
        return true;
    }
    ++wakeups_;
    lock.unlock();
    work_.notify_one();  // outside the lock: the woken worker needs it
    if (wake_helper) help_.notify_one();
    return true;
}

namespace {
// The pool of which the calling thread is a worker, and its index there.
thread_local pool_core* current_pool = nullptr;
thread_local std::size_t current_index = 0;
}  // namespace

void pool_core::work(std::size_t index) {
    thread_data_base* const self = get_current_thread_data();
    current_pool = this;
    current_index = index;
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
                slots_[index].running = job.get();
                ++running_;
                if (options.queue_capacity != 0) room_.notify_one();
            }
        }
        finished.reset();
        if (!job) return;  // closed and drained
        job->run(options.post_failure_handler);
        release_task(self, *job);
        // A token the task took is the task's: the next task gets its own.
        forget_interrupt_listener(self);
    }
}

cancel_status pool_core::cancel(const std::shared_ptr<pool_job>& job) {
    std::shared_ptr<pool_job> dropped;  // released after the lock: breaks its promise
    {
        lock_guard<mutex> guard(mutex_);
        switch (job->state) {
        case pool_job_state::queued: {
            const auto it = std::find(queue_.begin(), queue_.end(), job);
            // Not queued yet: a task group's task between its listing in the
            // group and its enqueue, which the group drops when it starts.
            if (it == queue_.end()) return cancel_status::already_over;
            dropped = std::move(*it);
            queue_.erase(it);
            queued_.store(queue_.size(), std::memory_order_relaxed);
            pool_checks::over_locked(*this, *job);
            if (options.queue_capacity != 0) room_.notify_one();
            if (idle_locked()) idle_.notify_all();
            break;
        }
        case pool_job_state::running: {
            // A task suspended under a helping wait is not what its worker
            // runs now: its request waits until the task it runs has ended.
            worker_slot& slot = slots_[job->worker];
            if (slot.running != job.get()) {
                help_frame* frame = slot.suspended;
                while (frame->job != job.get()) frame = frame->outer;
                frame->request = true;
                return cancel_status::interrupted;
            }
            runtime::interrupt_record(*worker_records[job->worker]);
            return cancel_status::interrupted;
        }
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
    idle_.wait(lock, [this]() QEN_KELVO_REQUIRES(mutex_) { return idle_locked(); });
}

bool pool_core::wait_idle_until(const deadline& d) {
    refuse_own_worker(*this, "qen_kelvo::thread_pool::wait_idle_until called from a task of the pool");
    unique_lock<mutex> lock(mutex_);
    while (!idle_locked()) {
        if (!idle_.do_wait_until(lock, d)) return idle_locked();
    }
    return true;
}

std::size_t pool_core::shutdown(bool now) {
    const char* const self_text = now ? "qen_kelvo::thread_pool::shutdown_now called from a task of the pool"
                                      : "qen_kelvo::thread_pool::shutdown called from a task of the pool";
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
            workers.interrupt_all();
            if (running_ == 0) idle_.notify_all();
        }
        work_.notify_all();
        room_.notify_all();
    }
    const std::size_t dropped_count = dropped.size();
    for (const std::shared_ptr<pool_job>& job : dropped) job->drop();
    dropped.clear();
    workers.join_all(self_text);
    return dropped_count;
}

// Helping waits: the single-queue form. A worker of the pool that waits
// takes the queue's front under the pool's mutex and runs that task as the
// workers' loop does (running, counted, marked over, its request cleared,
// its function released without the lock); any other thread only waits.
// With nothing to run a worker spins briefly (the library's one spin, on
// the queue's size and `done`), then sleeps on help_, which pool_help_wake
// and every enqueue (while a worker sleeps there) notify; another thread
// sleeps on help_others_, which only pool_help_wake notifies. help_epoch_
// makes a wake that came after `done` was read find the waiter awake.
//
// The task it runs is the worker's innermost: a cancel of the task that
// waits (suspended below it) is held back in its frame and made once the
// inner task has ended, and a request already pending for the waiting task
// is held back the same way, so that neither reaches the inner task. The
// inner task runs with interruption enabled, as on a worker, whatever the
// waiting task had.
void pool_core::help_until(runtime::help_done done, void* context) {
    const bool own = current_pool == this;
    thread_data_base* const self = own ? get_current_thread_data() : nullptr;
    unique_lock<mutex> lock(mutex_);
    bool spun = false;
    for (;;) {
        const std::uint64_t seen = help_epoch_;
        lock.unlock();
        this_thread::interruption_point();
        if (done(context)) return;
        lock.lock();
        if (own && !queue_.empty()) {
            // The task at the front runs here, as the workers' loop runs it.
            const std::size_t index = current_index;
            std::shared_ptr<pool_job> job = std::move(queue_.front());
            queue_.pop_front();
            queued_.store(queue_.size(), std::memory_order_relaxed);
            job->state = pool_job_state::running;
            job->worker = index;
            worker_slot& slot = slots_[index];
            help_frame frame{slot.running, false, slot.suspended};
            slot.suspended = &frame;
            slot.running = job.get();
            ++running_;
            if (options.queue_capacity != 0) room_.notify_one();
            const bool allowed = self->interrupt_allowed;
            __atomic_store_n(&self->interrupt_allowed, true, __ATOMIC_RELAXED);
            if (self->interrupt_maybe_pending()) {
                try {
                    this_thread::interruption_point();
                } catch (const thread_interrupted&) {
                    frame.request = true;
                }
            }
            lock.unlock();
            job->run(options.post_failure_handler);
            release_task(self, *job);
            forget_interrupt_listener(self);
            lock.lock();
            pool_checks::over_locked(*this, *job);
            clear_request(self);
            --running_;
            slot.running = frame.job;
            slot.suspended = frame.outer;
            __atomic_store_n(&self->interrupt_allowed, allowed, __ATOMIC_RELAXED);
            if (frame.request) runtime::interrupt_record(*worker_records[index]);
            lock.unlock();
            job.reset();  // released without the lock
            lock.lock();
            spun = false;
            continue;
        }
        if (help_epoch_ != seen) continue;
        if (!own) {
            help_others_.wait(lock);
            continue;
        }
        if (!spun) {
            spun = true;
            lock.unlock();
            (void)spin_until(
                [this, done, context] { return queued_.load(std::memory_order_relaxed) != 0 || done(context); });
            lock.lock();
            continue;
        }
        ++worker_helpers_;
        try {
            help_.wait(lock);
        } catch (const thread_interrupted&) {
            --worker_helpers_;
            throw;
        }
        --worker_helpers_;
    }
}

void pool_core::help_wake() noexcept {
    {
        lock_guard<mutex> guard(mutex_);
        ++help_epoch_;
    }
    help_.notify_all();
    help_others_.notify_all();
}

void pool_core::abandon_start() noexcept {
    this_thread::disable_interruption no_interruption;
    {
        lock_guard<mutex> guard(mutex_);
        closed_ = true;
        work_.notify_all();
    }
    workers.join_all("qen_kelvo::thread_pool::thread_pool called from a worker of the pool");
}

}  // namespace detail

namespace runtime {

using detail::pool_core;
using detail::pool_job;

detail::blocking_wait_watcher* pool_task_wait_beginning(pool_job& job) { return detail::task_wait_beginning(job); }

std::shared_ptr<pool_core> make_pool_core(std::size_t workers, thread_pool_options options) {
    std::shared_ptr<pool_core> core = std::make_shared<pool_core>(std::move(options));
    core->start(workers);
    return core;
}

bool pool_enqueue(pool_core& core, std::shared_ptr<pool_job> job, bool wait) {
    return core.enqueue(job, wait);
}

cancel_status pool_cancel(pool_core& core, const std::shared_ptr<pool_job>& job) { return core.cancel(job); }

void pool_wait_idle(pool_core& core) { core.wait_idle(); }

bool pool_wait_idle_until(pool_core& core, const detail::deadline& d) { return core.wait_idle_until(d); }

std::size_t pool_shutdown(pool_core& core, bool now) { return core.shutdown(now); }

std::size_t pool_size(const pool_core& core) noexcept { return core.worker_records.size(); }

pool_core* current_worker_pool() noexcept { return detail::current_pool; }

void pool_help_until(pool_core& core, help_done done, void* context) { core.help_until(done, context); }

void pool_help_wake(pool_core& core) noexcept { core.help_wake(); }

// A process confined to some processors (taskset, a container's cpuset)
// runs best with a worker for each of those, not for every one online.
std::size_t default_pool_size() noexcept {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        const int count = CPU_COUNT(&allowed);
        if (count > 0) return static_cast<std::size_t>(count);
    }
    const unsigned online = thread::hardware_concurrency();
    return online != 0 ? online : 1;
}

}  // namespace runtime
}  // namespace qen_kelvo
