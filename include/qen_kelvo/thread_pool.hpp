// qen_kelvo/thread_pool.hpp
//
// `thread_pool`: a fixed set of named worker threads that run tasks from
// one queue, each task cancellable by the library's interruption.
//
// Workers. thread_pool(n, options) starts n library threads (at least one;
// n defaults to thread::hardware_concurrency()) named `<name>-<index>`, the
// name cut so that the index always fits the system's 15 bytes. The pool
// keeps its size: a worker survives every task, whatever the task throws or
// however it was interrupted, and ends only when the pool is shut down. A
// worker that finds the queue empty spins briefly (the library's one
// bounded spin: a few pauses, then a few yields of the processor) before it
// blocks in an interruptible wait, so that a stream of short tasks is not
// slowed by a sleep and a wake-up per task.
//
// Tasks. submit(f, args...) queues std::invoke(decay-copy(f),
// decay-copy(args)...) and returns a future<R> that receives its value or
// exception, as a packaged task's does (a task that ends by
// thread_interrupted leaves thread_interrupted in its future).
// submit_cancellable() returns the future together with a task_control that
// cancels the one task. try_submit() is submit() that refuses, returning an
// empty optional, when the queue is full. post(f, args...) queues a task
// without a future: an exception that leaves a posted task, other than
// thread_interrupted, goes to the pool's post_failure_handler (on the
// worker; one that throws ends the program), and without a handler it ends
// the program through std::terminate, as an exception leaving a thread's
// body does. Tasks start in the order they were queued.
//
// Bounded queue. With options.queue_capacity > 0, at most that many tasks
// wait in the queue (running ones not counted): submit(), submit_cancellable()
// and post() block while it is full, and that wait is an interruption point.
//
// Cancellation. task_control::cancel() on a task still queued takes it out
// of the queue: it never runs, its future reports future_error
// (broken_promise) at once, and cancel() returns cancel_status::never_started.
// On a running task it interrupts the task's worker (the task sees
// thread_interrupted at its next interruption point) and returns
// cancel_status::interrupted. On a task that has ended, been cancelled or
// been dropped it does nothing and returns cancel_status::already_over. The
// decision and the interruption are made under the pool's lock, and a worker
// marks its task over under that lock before it looks for the next one: a
// request aimed at one task never reaches another. After each task the
// worker clears any request still pending, so that no task inherits one.
//
// Idleness and shutdown. wait_idle() blocks until the queue is empty and no
// task runs. shutdown() refuses new tasks, lets the workers run everything
// already queued, and joins them. shutdown_now() refuses new tasks, drops
// the queued ones (their futures report broken_promise), interrupts the
// running ones, and joins the workers. Both may be called any number of
// times, from any threads; the destructor calls shutdown(). A submitter
// blocked on a full queue when the pool shuts down wakes and gets the
// refusal. wait_idle(), shutdown() and shutdown_now() are interruption
// points while they wait; a shutdown interrupted in its joins leaves the
// pool shutting down, and a later shutdown or the destructor joins.
//
// Refusals and errors. A task offered after shutdown began throws
// thread_pool_closed "qen_kelvo::thread_pool::submit on a pool that is shut
// down". The constructor throws thread_resource_error (EAGAIN)
// "qen_kelvo::thread_pool::thread_pool failed in pthread_create" when a
// worker cannot be started (the workers already started are shut down and
// joined first), and std::bad_alloc. wait_idle(), shutdown() and
// shutdown_now() called from one of the pool's own tasks would wait for
// themselves: they throw thread_resource_error EDEADLK "qen_kelvo::
// thread_pool::wait_idle called from a task of the pool" (or shutdown,
// shutdown_now) and change nothing; so destroying a pool from one of its
// own tasks ends the program.
//
// Waiting for the pool's own futures. A task may submit more tasks and keep
// their futures; if it then waits on them, its worker is blocked while they
// sit in the queue, and when every worker blocks so, the pool deadlocks, as
// any pool of a fixed size does whose workers do not run other tasks while
// they wait. Do not wait inside a task on a future of the same pool unless a
// free worker is certain; cancel() or shutdown_now() breaks such a wait,
// since it is an interruption point. The same holds for a task that submits
// to its own pool's full bounded queue: it waits for room like any
// submitter, and with every worker doing so nothing makes room; inside
// tasks, prefer try_submit().
//
// Checked mode (qen_kelvo/diagnostics.hpp) detects it. A worker "waits on
// its own pool" while it waits without a deadline (wait() or get() of a
// future or shared_future) on the future of a task of the same pool that is
// not over (queued, or running on any worker, so a chain of waits through
// running tasks counts), or while it waits in submit(), submit_cancellable()
// or post() for room in the pool's own full queue. A task's future is only
// made ready by the pool's workers (or by a cancel or shutdown_now from
// outside), so when every worker waits on its own pool none ever goes on.
// The wait that would make that so, the last one, is refused: the finding
// "qen_kelvo checks: pool self-wait: ..." names the pool and each worker
// with what it waits for, then the call throws thread_resource_error
// EDEADLK, with the future's wait left as it was:
//   "qen_kelvo::future::wait would make every worker of its pool wait on the
//   pool itself"         (future and shared_future wait() and get())
//   "qen_kelvo::thread_pool::submit would make every worker of the pool wait
//   on the pool itself"  (submit(), submit_cancellable() and post())
// In abort mode the process is aborted after the finding. The refused task
// usually ends by that exception, which frees its worker to run the tasks
// the others wait for. Nothing else is refused: not while a worker is idle
// or runs a task that waits on anything else, not a timed wait, not a wait
// by a thread outside the pool, and not a wait on a promise that a task
// sets. Only futures of tasks queued while the checks were on are seen, and
// only a worker's own wait is checked when it begins (for room: each time
// it goes back to waiting): a queue filled again from outside while the
// workers already wait makes no finding. Waits across two pools, each
// waiting on the other, are not detected. With the checks off the pool's
// and the futures' paths pay one predicted branch each.
//
// Memory ordering. Everything a submitter did before submit() happens before
// the task runs; everything a task did happens before its future is seen
// ready, and before wait_idle() returns after it.
//
// Locks. The pool's mutex guards the queue, the task states and the flags.
// Under it a worker's record lock is taken (interrupt), then the inner mutex
// of the condition that worker waits on, and in checked mode the engine's
// lock; tasks run, and are dropped or released, without it. In checked mode
// a wait on a task's future takes it while it holds the state's
// ready_mutex, and no ready_mutex is ever taken under the pool's mutex. A
// separate mutex serialises the joins of shutdown; it is taken before the
// pool's mutex, never after.
#ifndef QEN_KELVO_THREAD_POOL_HPP
#define QEN_KELVO_THREAD_POOL_HPP

#include <qen_kelvo/condition_variable.hpp>
#include <qen_kelvo/detail/lock_checks.hpp>
#include <qen_kelvo/exception_support.hpp>
#include <qen_kelvo/future.hpp>
#include <qen_kelvo/mutex.hpp>
#include <qen_kelvo/this_thread.hpp>
#include <qen_kelvo/thread_handle.hpp>

#include <atomic>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace qen_kelvo {

// Thrown when a task is offered to a pool that is shutting down.
class thread_pool_closed : public std::runtime_error {
public:
    thread_pool_closed() : std::runtime_error("qen_kelvo::thread_pool::submit on a pool that is shut down") {}
};

// What task_control::cancel() did.
enum class cancel_status {
    never_started,  // taken out of the queue: it will never run
    interrupted,    // running: its worker was interrupted
    already_over,   // ended, cancelled or dropped before: nothing done
};

struct thread_pool_options {
    // The workers' name; each gets "-<index>" appended.
    std::string name = "pool";
    // The most tasks that may wait in the queue; 0: no bound.
    std::size_t queue_capacity = 0;
    // Receives, on the worker, an exception that left a posted task.
    std::function<void(std::exception_ptr)> post_failure_handler;
};

namespace detail {

enum class pool_job_state { queued, running, over };

// One queued task; its state fields are guarded by the pool's mutex.
class pool_job {
public:
    virtual ~pool_job() = default;
    // Runs the task; whatever it throws is its outcome, never the worker's.
    virtual void run() noexcept = 0;
    // Destroys the task's function and captures (after it ran, or for a
    // task that will not run: a future of that one reports broken_promise
    // from now on).
    virtual void drop() noexcept = 0;

    pool_job_state state = pool_job_state::queued;  // guarded by pool_core::mutex_
    std::size_t worker = 0;                         // guarded by pool_core::mutex_; set while running
    // Checked mode: the pool, set with the future's mark before the task is
    // queued (null for a task queued with the checks off); read-only after.
    pool_core* core = nullptr;
};

// A task whose outcome goes to a future, through a packaged task.
template <class R>
class future_job final : public pool_job {
public:
    template <class F>
    explicit future_job(F&& f) : task(std::forward<F>(f)) {}
    void run() noexcept override { task(); }
    void drop() noexcept override { packaged_task<R()>().swap(task); }
    packaged_task<R()> task;
};

// A posted task: its exceptions go to the pool's handler.
template <class F>
class posted_job final : public pool_job {
public:
    posted_job(F f, const std::function<void(std::exception_ptr)>* handler)
        : f_(std::move(f)), handler_(handler) {}
    void run() noexcept override {
        try {
            (*f_)();
        } catch (const thread_interrupted&) {
            // Cancelled by shutdown_now(): not a failure.
        } catch (...) {
            if (!*handler_) std::terminate();  // with the failure as the exception in flight
            (*handler_)(std::current_exception());
        }
    }
    void drop() noexcept override { f_.reset(); }

private:
    std::optional<F> f_;
    const std::function<void(std::exception_ptr)>* handler_;
};

// The decay-copied function and arguments of one task, invoked once.
template <class F, class... Args>
auto bind_task(F&& f, Args&&... args) {
    return [fn = std::decay_t<F>(std::forward<F>(f)),
            parts = std::tuple<std::decay_t<Args>...>(std::forward<Args>(args)...)]() mutable -> decltype(auto) {
        return std::apply(std::move(fn), std::move(parts));
    };
}

// Everything the workers, the pool and the task controls share. Its
// members are defined in the library: only the templates that make and
// queue tasks are compiled in a program.
class QEN_KELVO_API pool_core {
public:
    explicit pool_core(thread_pool_options o) : options(std::move(o)) {}

    // Queues `job`, waiting for room when the queue is bounded (or refusing,
    // when `wait` is false). Throws thread_pool_closed.
    bool enqueue(std::shared_ptr<pool_job> job, bool wait);

    // The body of worker `index`. Taking the next task, marking the last
    // one over and clearing the worker's request are one step under the
    // lock, which cancel() also holds while it decides and interrupts: a
    // request for the last task is cleared before the next one is taken,
    // and one for the next task cannot come before it is taken.
    void work(std::size_t index);

    cancel_status cancel(const std::shared_ptr<pool_job>& job);

    void wait_idle();

    void shutdown(bool now, const char* self_text);

    // Stops and joins the workers of a constructor that failed.
    void abandon_start() noexcept;

    thread_pool_options options;
    std::vector<thread> workers;  // fixed once the constructor returns; joined under join_mutex_
    // The workers' records, fixed once the constructor returns: read by any
    // thread without a lock (the handles are emptied by their joins).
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

    friend struct pool_checks;
    friend pool_core* pool_task_wait_beginning(pool_job* job);
    friend void pool_task_wait_ended(pool_core* pool) noexcept;
};

}  // namespace detail

// Cancels one task of a pool (see the header); copyable, and harmless after
// the pool has gone.
class task_control {
public:
    task_control() noexcept = default;

    cancel_status cancel() const {
        const std::shared_ptr<detail::pool_core> core = core_.lock();
        const std::shared_ptr<detail::pool_job> job = job_.lock();
        if (!core || !job) return cancel_status::already_over;
        return core->cancel(job);
    }

private:
    friend class thread_pool;
    task_control(std::weak_ptr<detail::pool_core> core, std::weak_ptr<detail::pool_job> job) noexcept
        : core_(std::move(core)), job_(std::move(job)) {}
    std::weak_ptr<detail::pool_core> core_;
    std::weak_ptr<detail::pool_job> job_;
};

// A submitted task's future and its control.
template <class R>
struct cancellable_task {
    future<R> result;
    task_control control;
};

class thread_pool {
public:
    explicit thread_pool(std::size_t workers = thread::hardware_concurrency())
        : thread_pool(workers, thread_pool_options()) {}

    thread_pool(std::size_t workers, thread_pool_options options)
        : core_(std::make_shared<detail::pool_core>(std::move(options))) {
        if (workers == 0) workers = 1;
        core_->workers.reserve(workers);
        core_->worker_records.reserve(workers);
        const std::string& name = core_->options.name;
        detail::pool_core* const core = core_.get();
        try {
            for (std::size_t i = 0; i < workers; ++i) {
                const std::string index = "-" + std::to_string(i);
                thread_attributes attributes;
                attributes.set_name(name.substr(0, index.size() < 15 ? 15 - index.size() : 0) + index);
                try {
                    core_->workers.emplace_back(attributes, [core, i] { core->work(i); });
                    core_->worker_records.push_back(core_->workers.back().get_thread_info());
                } catch (const thread_resource_error& e) {
                    throw_exception(thread_resource_error(
                        e.code().value(), "qen_kelvo::thread_pool::thread_pool failed in pthread_create"));
                }
            }
        } catch (...) {
            core_->abandon_start();
            throw;
        }
    }

    thread_pool(const thread_pool&) = delete;
    thread_pool& operator=(const thread_pool&) = delete;

    // shutdown(), with interruption of the destroying thread disabled.
    ~thread_pool() {
        this_thread::disable_interruption no_interruption;
        shutdown();
    }

    template <class F, class... Args>
    using result_of = std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>;

    // Queues a task; its future receives the outcome.
    template <class F, class... Args>
    future<result_of<F, Args...>> submit(F&& f, Args&&... args) {
        auto job = make_job(std::forward<F>(f), std::forward<Args>(args)...);
        future<result_of<F, Args...>> result = future_of(*job);
        core_->enqueue(std::move(job), true);
        return result;
    }

    // Queues a task unless the queue is full.
    template <class F, class... Args>
    std::optional<future<result_of<F, Args...>>> try_submit(F&& f, Args&&... args) {
        auto job = make_job(std::forward<F>(f), std::forward<Args>(args)...);
        future<result_of<F, Args...>> result = future_of(*job);
        if (!core_->enqueue(std::move(job), false)) return std::nullopt;
        return result;
    }

    // Queues a task; returns its future and the control that cancels it.
    template <class F, class... Args>
    cancellable_task<result_of<F, Args...>> submit_cancellable(F&& f, Args&&... args) {
        auto job = make_job(std::forward<F>(f), std::forward<Args>(args)...);
        cancellable_task<result_of<F, Args...>> made{future_of(*job), task_control(core_, job)};
        core_->enqueue(std::move(job), true);
        return made;
    }

    // Queues a task without a future (see the header for its exceptions).
    template <class F, class... Args>
    void post(F&& f, Args&&... args) {
        using bound = decltype(detail::bind_task(std::forward<F>(f), std::forward<Args>(args)...));
        core_->enqueue(std::make_shared<detail::posted_job<bound>>(
                           detail::bind_task(std::forward<F>(f), std::forward<Args>(args)...),
                           &core_->options.post_failure_handler),
                       true);
    }

    // Blocks until no task is queued or running.
    void wait_idle() { core_->wait_idle(); }

    // Refuses new tasks, runs the queued ones, joins the workers.
    void shutdown() { core_->shutdown(false, "qen_kelvo::thread_pool::shutdown called from a task of the pool"); }

    // Refuses new tasks, drops the queued ones, interrupts the running ones,
    // joins the workers.
    void shutdown_now() {
        core_->shutdown(true, "qen_kelvo::thread_pool::shutdown_now called from a task of the pool");
    }

    // The number of workers.
    std::size_t size() const noexcept { return core_->workers.size(); }

private:
    // The task's future; in checked mode its state is marked as this pool's
    // task, so that a worker's wait on it is seen.
    template <class R>
    future<R> future_of(detail::future_job<R>& job) {
        future<R> result = job.task.get_future();
        if (detail::lock_checks_on()) {
            job.core = core_.get();
            detail::future_access::state_of(result).pool_task = &job;
        }
        return result;
    }

    template <class F, class... Args>
    static std::shared_ptr<detail::future_job<result_of<F, Args...>>> make_job(F&& f, Args&&... args) {
        return std::make_shared<detail::future_job<result_of<F, Args...>>>(
            detail::bind_task(std::forward<F>(f), std::forward<Args>(args)...));
    }

    std::shared_ptr<detail::pool_core> core_;
};

}  // namespace qen_kelvo

#endif
