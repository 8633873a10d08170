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

#include <qen_kelvo/detail/atomic.hpp>
#include <qen_kelvo/detail/spin_wait.hpp>
#include <qen_kelvo/internal/pool_help.hpp>
#include <qen_kelvo/internal/thread_set.hpp>
#include <qen_kelvo/stop_token.hpp>

#include "thread/diagnostics_engine.hpp"
#include "thread/parking.hpp"
#include "thread/stop_token_bridge.hpp"

#include <algorithm>
#include <sched.h>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qen_kelvo {
namespace detail {

// A queue of tasks linked through the tasks themselves, so that a cancel
// takes one out in constant time; guarded by the pool's mutex.
struct job_list {
    pool_job* head = nullptr;
    pool_job* tail = nullptr;

    bool empty() const noexcept { return head == nullptr; }
    void push_back(pool_job& job) noexcept {
        job.prev = tail;
        job.next = nullptr;
        (tail != nullptr ? tail->next : head) = &job;
        tail = &job;
    }
    void erase(pool_job& job) noexcept {
        (job.prev != nullptr ? job.prev->next : head) = job.next;
        (job.next != nullptr ? job.next->prev : tail) = job.prev;
        job.prev = job.next = nullptr;
    }
    pool_job* take_front() noexcept {
        pool_job* const job = head;
        if (job != nullptr) erase(*job);
        return job;
    }
    pool_job* take_back() noexcept {
        pool_job* const job = tail;
        if (job != nullptr) erase(*job);
        return job;
    }
};

// One worker's place in the pool: its own queue (tasks queued by its own
// tasks), the task it runs now (the top one, above any it helps from),
// and its parking word. Guarded by the pool's mutex, but for the word.
struct alignas(64) worker_slot {
    job_list local;
    pool_job* current = nullptr;
    // Parked: waiting for work (idle, or in a helping wait with nothing to
    // run, `helping`), not yet woken.
    bool parked = false;
    bool helping = false;
    park_word park;
};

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

    // The body of worker `index`.
    void work(std::size_t index);

    // The helping wait of worker `index` (pool_help.hpp).
    void help_until(std::size_t index, runtime::help_done done, void* context);
    // A helping wait of a thread that is no worker: it only waits.
    void wait_outside(runtime::help_done done, void* context);
    void help_wake() noexcept;

    cancel_status cancel(const std::shared_ptr<pool_job>& job);

    // Whether no task is queued or running: what wait_idle() waits for.
    bool idle_locked() const QEN_KELVO_REQUIRES(mutex_) { return running_ == 0 && queued_locked() == 0; }

    void wait_idle();
    // wait_idle() until `d`; whether the pool became idle.
    bool wait_idle_until(const deadline& d);

    // Returns the number of queued tasks it dropped (shutdown_now()).
    std::size_t shutdown(bool now);
    // shutdown() until `d`: whether the queue ran out and the workers were
    // joined in time.
    bool shutdown_until(const deadline& d);

    // Stops and joins the workers of a start that failed.
    void abandon_start() noexcept;

    // A worker's counted wait on one of the pool's tasks is over.
    void wait_ended() noexcept override;

    thread_pool_options options;
    // The workers: started by start(), none added afterwards; joined under
    // join_mutex_, kept after their joins.
    runtime::thread_set workers;
    // Their records by index, fixed once start() returned: read by any
    // thread without a lock (the checked mode's view of the pool, and the
    // cancellation of a worker's task).
    std::vector<std::shared_ptr<thread_data_base>> worker_records;

private:
    // The one place a task starts and ends on a worker (its own loop or a
    // helping wait): `begin_locked` takes `job` out of its queue's count and
    // marks it running on `index`; `run_task` runs and releases it without
    // the lock; `end_locked` marks it over, clears a request left for it,
    // and gives the worker back the task below (`below`).
    void begin_locked(pool_job& job, std::size_t index) QEN_KELVO_REQUIRES(mutex_);
    void run_task(thread_data_base* self, pool_job& job);
    void end_locked(thread_data_base* self, pool_job& job, std::size_t index) QEN_KELVO_REQUIRES(mutex_);

    // The next task for worker `index`: its own queue newest first, then the
    // shared queue oldest first, then the oldest of another worker's queue.
    pool_job* take_locked(std::size_t index) QEN_KELVO_REQUIRES(mutex_);
    // Chooses one parked worker to wake (the caller wakes it, after the
    // lock) while fewer workers look for work than tasks are queued; null
    // for none. So a burst wakes at most one worker per task and never a
    // worker more than the parked ones, and a lone task finds one.
    worker_slot* wake_worker_locked() QEN_KELVO_REQUIRES(mutex_);
    // Counts `slot` no longer parked and searching until it is back.
    void unpark_locked(worker_slot& slot) QEN_KELVO_REQUIRES(mutex_);
    // Parks the calling worker on its slot until woken (or interrupted,
    // which propagates); with `done`, looks at it once more after the park
    // was announced and does not sleep when it is true (`finished`).
    void park_locked(unique_lock<mutex>& lock, worker_slot& slot, runtime::help_done done, void* context,
                     bool& finished) QEN_KELVO_REQUIRES(mutex_);
    // Refuses new tasks and wakes every parked worker.
    void close_locked() QEN_KELVO_REQUIRES(mutex_);
    // Wakes the workers parked in helping waits and the outside waiters.
    void wake_helpers_locked() QEN_KELVO_REQUIRES(mutex_);
    std::size_t queued_locked() const QEN_KELVO_REQUIRES(mutex_) {
        return queued_.load(std::memory_order_relaxed);
    }
    void count_queued_locked(std::ptrdiff_t change) QEN_KELVO_REQUIRES(mutex_) {
        queued_.store(queued_.load(std::memory_order_relaxed) + static_cast<std::size_t>(change),
                      std::memory_order_seq_cst);
    }

    mutex mutex_;
    mutex join_mutex_;
    condition_variable room_;  // queue below capacity, or closed; waited on by submitters with mutex_
    condition_variable idle_;  // no task queued or running; waited on with mutex_
    job_list shared_ QEN_KELVO_GUARDED_BY(mutex_);  // tasks queued from outside the pool
    std::unique_ptr<worker_slot[]> slots_;  // one per worker, fixed by start()
    // Their number, set before the first worker starts (the workers read it
    // while start() still fills worker_records).
    std::size_t slot_count_ = 0;
    std::size_t running_ QEN_KELVO_GUARDED_BY(mutex_) = 0;
    // Workers spinning for work or woken and not yet back under the lock:
    // while one is, a new task wakes nobody.
    std::size_t searching_ QEN_KELVO_GUARDED_BY(mutex_) = 0;
    std::size_t parked_ QEN_KELVO_GUARDED_BY(mutex_) = 0;
    // Workers parked in helping waits, and outside threads in them: read
    // without the lock by help_wake(), changed under it.
    detail::atomic<std::size_t> help_parked_{0};
    park_word outside_;  // the outside threads' helping waits park here
    detail::atomic<std::size_t> outside_waiters_{0};
    // The tasks queued in every queue, stored under mutex_ at every change,
    // read without it by a worker that spins before it parks.
    detail::atomic<std::size_t> queued_{0};
    bool closed_ QEN_KELVO_GUARDED_BY(mutex_) = false;
    bool stopping_now_ QEN_KELVO_GUARDED_BY(mutex_) = false;
    // Checked mode: the workers now counted as waiting on the pool's own
    // work (room in its full queue, or a task of the pool).
    std::size_t self_waits_ QEN_KELVO_GUARDED_BY(mutex_) = 0;
    // Checked mode: the running tasks whose `awaits` is set.
    std::size_t awaiting_ QEN_KELVO_GUARDED_BY(mutex_) = 0;

    friend struct pool_checks;
    friend blocking_wait_watcher* task_wait_beginning(pool_job& job);
    friend void task_help(pool_job& job, unique_lock<mutex>& lock, shared_state_base& state);
};

// The `worker` of a task queued in the shared queue.
constexpr std::size_t shared_queue = static_cast<std::size_t>(-1);

// The pool of which the calling thread is a worker, and its index there.
thread_local pool_core* current_pool = nullptr;
thread_local std::size_t current_index = 0;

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
                          core.queued_locked() >= core.options.queue_capacity;
        return diag::pool_view{&core, core.options.name, core.worker_records, full};
    }

    // Marks `job` over; waits on it no longer count.
    static void over_locked(pool_core& core, pool_job& job) QEN_KELVO_REQUIRES(core.mutex_) {
        job.state = pool_job_state::over;
        if (core.awaiting_ != 0) {
            for (std::size_t i = 0, count = core.slot_count_; i < count; ++i) {
                for (pool_job* t = core.slots_[i].current; t != nullptr; t = t->below) {
                    if (t->awaits != &job) continue;
                    t->awaits = nullptr;
                    --core.awaiting_;
                }
            }
        }
        if (core.self_waits_ != 0) diag::pool_task_over(&core, &job);
    }

    // A helping wait of worker `index` about to park with nothing to run.
    // In checked mode, when its task waits for a task of the pool that is
    // not over, the park counts as a wait on the pool itself, and the one
    // that would leave no worker free is refused (the finding printed, the
    // lock given up). Returns whether the park is counted.
    // (Not analysed: `lock`, which holds core.mutex_, is given up on the
    // refusal, which Clang's analysis cannot follow through the unique_lock.)
    static bool helping_park_locked(pool_core& core, unique_lock<mutex>& lock, std::size_t index)
        QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS {
        if (!lock_checks_on()) return false;
        const pool_job* const top = core.slots_[index].current;
        if (top == nullptr || top->awaits == nullptr) return false;
        const std::string finding = diag::pool_wait_beginning(view_locked(core), top->awaits);
        if (finding.empty()) {
            ++core.self_waits_;
            return true;
        }
        lock.unlock();
        diag::report_finding(finding);
        throw_exception(thread_resource_error(EDEADLK, future_refusal));
    }
    static void helping_park_ended_locked(pool_core& core) QEN_KELVO_REQUIRES(core.mutex_) {
        --core.self_waits_;
        diag::pool_wait_ended();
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
    slots_.reset(new worker_slot[count]);
    slot_count_ = count;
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
    worker_slot* woken = nullptr;
    {
        unique_lock<mutex> lock(mutex_);
        if (options.queue_capacity != 0 && !closed_ && queued_locked() >= options.queue_capacity) {
            if (!wait) return false;
            pool_checks::room_wait counted(*this);
            do {
                counted.before_wait(*this);
                room_.wait(lock);
            } while (!closed_ && queued_locked() >= options.queue_capacity);
        }
        if (closed_) throw_exception(thread_pool_closed());
        pool_job& queued = *job;
        // A task's own tasks go to its worker's queue; the others to the
        // shared one, which keeps their order.
        const bool own = current_pool == this;
        queued.worker = own ? current_index : shared_queue;
        queued.queued_self = std::move(job);
        (own ? slots_[current_index].local : shared_).push_back(queued);
        count_queued_locked(1);
        woken = wake_worker_locked();
    }
    if (woken != nullptr) woken->park.wake_one();  // outside the lock: the woken worker needs it
    return true;
}

pool_job* pool_core::take_locked(std::size_t index) {
    if (pool_job* const job = slots_[index].local.take_back()) return job;
    if (pool_job* const job = shared_.take_front()) return job;
    const std::size_t count = slot_count_;
    for (std::size_t k = 1; k < count; ++k) {
        if (pool_job* const job = slots_[(index + k) % count].local.take_front()) return job;
    }
    return nullptr;
}

worker_slot* pool_core::wake_worker_locked() {
    // As many look for work as there are tasks queued: enough.
    if (parked_ == 0 || searching_ >= queued_locked()) return nullptr;
    for (std::size_t i = 0, count = slot_count_; i < count; ++i) {
        worker_slot& slot = slots_[i];
        if (!slot.parked) continue;
        unpark_locked(slot);
        return &slot;
    }
    return nullptr;
}

void pool_core::unpark_locked(worker_slot& slot) {
    slot.parked = false;
    --parked_;
    if (slot.helping) help_parked_.fetch_sub(1, std::memory_order_relaxed);
    ++searching_;  // until the woken worker is back under the lock
}

void pool_core::wake_helpers_locked() {
    for (std::size_t i = 0, count = slot_count_; i < count; ++i) {
        worker_slot& slot = slots_[i];
        if (!slot.parked || !slot.helping) continue;
        unpark_locked(slot);
        slot.park.wake_one();
    }
    if (outside_waiters_.load(std::memory_order_relaxed) != 0) outside_.wake_all();
}

// Not analysed: `lock` holds mutex_, which Clang's analysis cannot see
// through the unique_lock passed in; it gives the lock up and takes it back.
void pool_core::park_locked(unique_lock<mutex>& lock, worker_slot& slot, runtime::help_done done, void* context,
                            bool& finished) QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS {
    slot.parked = true;
    ++parked_;
    if (slot.helping) help_parked_.fetch_add(1, std::memory_order_seq_cst);
    const std::uint32_t ticket = slot.park.ticket();
    lock.unlock();
    std::exception_ptr failure;
    // A helping wait looks at its `done` once more after it announced the
    // park: a wake made after `done` became true then cannot be missed.
    finished = done != nullptr && done(context);
    if (!finished) {
        try {
            slot.park.park(ticket);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    lock.lock();
    if (slot.parked) {
        slot.parked = false;
        --parked_;
        if (slot.helping) help_parked_.fetch_sub(1, std::memory_order_relaxed);
    } else {
        --searching_;
    }
    if (failure) std::rethrow_exception(failure);
}

void pool_core::begin_locked(pool_job& job, std::size_t index) {
    count_queued_locked(-1);
    worker_slot& slot = slots_[index];
    job.state = pool_job_state::running;
    job.worker = index;
    job.below = slot.current;
    slot.current = &job;
    ++running_;
    if (options.queue_capacity != 0) room_.notify_one();
}

void pool_core::run_task(thread_data_base* self, pool_job& job) {
    job.run(options.post_failure_handler);
    release_task(self, job);
    // A token the task took is the task's: the next task gets its own.
    forget_interrupt_listener(self);
}

void pool_core::end_locked(thread_data_base* self, pool_job& job, std::size_t index) {
    pool_checks::over_locked(*this, job);
    clear_request(self);
    worker_slot& slot = slots_[index];
    slot.current = job.below;
    job.below = nullptr;
    if (--running_ == 0 && queued_locked() == 0) idle_.notify_all();
    if (help_parked_.load(std::memory_order_relaxed) != 0 || outside_waiters_.load(std::memory_order_relaxed) != 0)
        wake_helpers_locked();
    // The task below, in a helping wait, gets the cancel that came while
    // this one ran (or the shutdown's), at the wait's next look.
    pool_job* const below = slot.current;
    if (below != nullptr && (below->cancel_pending || stopping_now_)) {
        below->cancel_pending = false;
        runtime::interrupt_record(*worker_records[index]);
    }
}

void pool_core::work(std::size_t index) {
    thread_data_base* const self = get_current_thread_data();
    current_pool = this;
    current_index = index;
    worker_slot& slot = slots_[index];
    std::shared_ptr<pool_job> job;
    for (;;) {
        std::shared_ptr<pool_job> finished;  // released without the lock
        worker_slot* woken = nullptr;
        {
            unique_lock<mutex> lock(mutex_);
            if (job) {
                end_locked(self, *job, index);
                finished = std::move(job);
            }
            bool spun = false;
            pool_job* next = nullptr;
            while ((next = take_locked(index)) == nullptr && !closed_) {
                if (!spun) {
                    // A task queued within a few microseconds is taken
                    // without parking: the spin watches the queues' count
                    // without the lock. A spinning worker is searching, so
                    // a new task wakes nobody; a shutdown finds it looking
                    // again.
                    spun = true;
                    ++searching_;
                    lock.unlock();
                    (void)spin_until([this] { return queued_.load(std::memory_order_relaxed) != 0; });
                    lock.lock();
                    --searching_;
                    continue;
                }
                bool unused = false;
                try {
                    park_locked(lock, slot, nullptr, nullptr, unused);
                } catch (const thread_interrupted&) {
                    // A shutdown_now() found this worker idle: the flags decide.
                }
            }
            if (next != nullptr) {
                job = std::move(next->queued_self);
                begin_locked(*job, index);
                // More work than this worker: one more looks for it (one
                // wake-up per worker, not per task).
                if (queued_locked() != 0) woken = wake_worker_locked();
            }
        }
        if (woken != nullptr) woken->park.wake_one();
        finished.reset();
        if (!job) return;  // closed and drained
        run_task(self, *job);
    }
}

void pool_core::help_until(std::size_t index, runtime::help_done done, void* context) {
    thread_data_base* const self = get_current_thread_data();
    worker_slot& slot = slots_[index];
    for (;;) {
        if (done(context)) return;
        this_thread::interruption_point();
        std::shared_ptr<pool_job> job;
        worker_slot* woken = nullptr;
        {
            unique_lock<mutex> lock(mutex_);
            pool_job* const next = take_locked(index);
            if (next == nullptr) {
                const bool counted = pool_checks::helping_park_locked(*this, lock, index);
                slot.helping = true;
                bool finished = false;
                try {
                    park_locked(lock, slot, done, context, finished);
                } catch (...) {
                    slot.helping = false;
                    if (counted) pool_checks::helping_park_ended_locked(*this);
                    throw;
                }
                slot.helping = false;
                if (counted) pool_checks::helping_park_ended_locked(*this);
                if (finished) return;
                continue;
            }
            job = std::move(next->queued_self);
            begin_locked(*job, index);
            if (queued_locked() != 0) woken = wake_worker_locked();
        }
        if (woken != nullptr) woken->park.wake_one();
        {
            // Run as a worker runs it: with interruption on, whatever the
            // waiting task had set.
            const bool allowed = self == nullptr || self->interrupt_allowed;
            if (self != nullptr) __atomic_store_n(&self->interrupt_allowed, true, __ATOMIC_RELAXED);
            run_task(self, *job);
            {
                lock_guard<mutex> guard(mutex_);
                end_locked(self, *job, index);
            }
            if (self != nullptr) __atomic_store_n(&self->interrupt_allowed, allowed, __ATOMIC_RELAXED);
        }
        job.reset();
    }
}

void pool_core::wait_outside(runtime::help_done done, void* context) {
    for (;;) {
        if (done(context)) return;
        this_thread::interruption_point();
        if (spin_until([&] { return done(context); })) return;
        outside_waiters_.fetch_add(1, std::memory_order_seq_cst);
        const std::uint32_t ticket = outside_.ticket();
        if (done(context)) {
            outside_waiters_.fetch_sub(1, std::memory_order_relaxed);
            return;
        }
        try {
            outside_.park(ticket);
        } catch (...) {
            outside_waiters_.fetch_sub(1, std::memory_order_relaxed);
            throw;
        }
        outside_waiters_.fetch_sub(1, std::memory_order_relaxed);
    }
}

void pool_core::help_wake() noexcept {
    // Read-modify-writes, so that the counts read are the latest, after the
    // caller's store that made `done` true (the helpers raise a count before
    // they look at `done`).
    if (help_parked_.fetch_add(0, std::memory_order_seq_cst) == 0 &&
        outside_waiters_.fetch_add(0, std::memory_order_seq_cst) == 0)
        return;
    lock_guard<mutex> guard(mutex_);
    wake_helpers_locked();
}

cancel_status pool_core::cancel(const std::shared_ptr<pool_job>& job) {
    std::shared_ptr<pool_job> dropped;  // released after the lock: breaks its promise
    {
        lock_guard<mutex> guard(mutex_);
        switch (job->state) {
        case pool_job_state::queued: {
            // Not queued yet (a task group's task between its listing in the
            // group and its enqueue): the group drops it when it starts.
            if (!job->queued_self) return cancel_status::already_over;
            (job->worker == shared_queue ? shared_ : slots_[job->worker].local).erase(*job);
            dropped = std::move(job->queued_self);
            count_queued_locked(-1);
            pool_checks::over_locked(*this, *job);
            if (options.queue_capacity != 0) room_.notify_one();
            if (idle_locked()) idle_.notify_all();
            break;
        }
        case pool_job_state::running:
            // A task under a helping wait gets it when the task above it ends.
            if (slots_[job->worker].current == job.get()) {
                runtime::interrupt_record(*worker_records[job->worker]);
            } else {
                job->cancel_pending = true;
            }
            return cancel_status::interrupted;
        case pool_job_state::over:
            return cancel_status::already_over;
        }
    }
    dropped->drop();
    help_wake();  // a helping wait on the dropped task's future looks again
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

void pool_core::close_locked() {
    closed_ = true;
    for (std::size_t i = 0, count = slot_count_; i < count; ++i) {
        worker_slot& slot = slots_[i];
        if (!slot.parked) continue;
        unpark_locked(slot);
        slot.park.wake_one();
    }
    room_.notify_all();
}

std::size_t pool_core::shutdown(bool now) {
    const char* const self_text = now ? "qen_kelvo::thread_pool::shutdown_now called from a task of the pool"
                                      : "qen_kelvo::thread_pool::shutdown called from a task of the pool";
    refuse_own_worker(*this, self_text);
    lock_guard<mutex> joins(join_mutex_);
    std::vector<std::shared_ptr<pool_job>> dropped;
    {
        lock_guard<mutex> guard(mutex_);
        if (now) {
            stopping_now_ = true;
            dropped.reserve(queued_locked());
            auto drain = [&](job_list& list) QEN_KELVO_REQUIRES(mutex_) {
                while (pool_job* const job = list.take_front()) {
                    pool_checks::over_locked(*this, *job);
                    dropped.push_back(std::move(job->queued_self));
                }
            };
            drain(shared_);
            for (std::size_t i = 0, count = slot_count_; i < count; ++i) drain(slots_[i].local);
            queued_.store(0, std::memory_order_seq_cst);
            workers.interrupt_all();
            if (running_ == 0) idle_.notify_all();
        }
        close_locked();
    }
    const std::size_t dropped_count = dropped.size();
    for (const std::shared_ptr<pool_job>& job : dropped) job->drop();
    dropped.clear();
    help_wake();
    workers.join_all(self_text);
    return dropped_count;
}

bool pool_core::shutdown_until(const deadline& d) {
    const char* const self_text = "qen_kelvo::thread_pool::shutdown_until called from a task of the pool";
    refuse_own_worker(*this, self_text);
    {
        unique_lock<mutex> lock(mutex_);
        close_locked();
        while (!idle_locked()) {
            if (!idle_.do_wait_until(lock, d) && !idle_locked()) return false;
        }
    }
    // Closed and idle: every worker is on its way out, the joins are short.
    lock_guard<mutex> joins(join_mutex_);
    workers.join_all(self_text);
    return true;
}

void pool_core::abandon_start() noexcept {
    this_thread::disable_interruption no_interruption;
    {
        lock_guard<mutex> guard(mutex_);
        close_locked();
    }
    workers.join_all("qen_kelvo::thread_pool::thread_pool called from a worker of the pool");
}

// A wait on a task's future: on one of the task's pool's workers, helping.
// Called with the state's ready_mutex held and the state not ready, so the
// task (and through it the pool) is alive while its pool is read; the wait
// then touches only the pool, which outlives its workers' waits.
void task_help(pool_job& job, unique_lock<mutex>& lock, shared_state_base& state) QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS {
    pool_core* const core = job.core;
    if (core == nullptr || current_pool != core) return;
    // Checked mode: the waiting task awaits `job`, alive here and seen over
    // under the pool's mutex (taken after ready_mutex, as the watch takes it).
    pool_job* waiting = nullptr;
    if (lock_checks_on()) {
        lock_guard<mutex> guard(core->mutex_);
        waiting = core->slots_[current_index].current;
        if (waiting != nullptr && job.state != pool_job_state::over) {
            waiting->awaits = &job;
            ++core->awaiting_;
        } else {
            waiting = nullptr;
        }
    }
    struct forget_awaited {
        pool_core& core;
        pool_job* waiting;
        ~forget_awaited() QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS {
            if (waiting == nullptr) return;
            lock_guard<mutex> guard(core.mutex_);
            if (waiting->awaits == nullptr) return;
            waiting->awaits = nullptr;
            --core.awaiting_;
        }
    } const forget{*core, waiting};
    lock.unlock();
    const runtime::help_done ready = [](void* context) noexcept {
        shared_state_base& s = *static_cast<shared_state_base*>(context);
        lock_guard<mutex> guard(s.ready_mutex);
        return s.ready;
    };
    try {
        core->help_until(current_index, ready, &state);
    } catch (...) {
        lock.lock();
        throw;
    }
    lock.lock();
}

}  // namespace detail

namespace runtime {

using detail::pool_core;
using detail::pool_job;

detail::blocking_wait_watcher* pool_task_wait_beginning(pool_job& job) { return detail::task_wait_beginning(job); }

void pool_task_help(pool_job& job, unique_lock<mutex>& lock, detail::shared_state_base& state) {
    detail::task_help(job, lock, state);
}

pool_core* current_worker_pool() noexcept { return detail::current_pool; }

void pool_help_until(pool_core& core, help_done done, void* context) {
    if (detail::current_pool == &core) {
        core.help_until(detail::current_index, done, context);
    } else {
        core.wait_outside(done, context);
    }
}

void pool_help_wake(pool_core& core) noexcept { core.help_wake(); }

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

bool pool_shutdown_until(pool_core& core, const detail::deadline& d) { return core.shutdown_until(d); }

std::size_t pool_size(const pool_core& core) noexcept { return core.worker_records.size(); }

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
