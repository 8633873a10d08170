// qen_kelvo/thread_pool.hpp
//
// `thread_pool`: a fixed set of named worker threads that run tasks from
// queues of their own and a shared one, each task cancellable by the
// library's interruption.
//
// Workers. thread_pool(n, options) starts n library threads (at least one;
// n defaults to the number of processors the constructing thread may run
// on, its affinity mask, not every processor online) named `<name>-<index>`, the
// name cut so that the index always fits the system's 15 bytes. The pool
// keeps its size: a worker survives every task, whatever the task throws or
// however it was interrupted, and ends only when the pool is shut down. A
// worker that finds no task spins briefly (the library's one bounded spin:
// a few pauses, then a few yields of the processor) before it parks in an
// interruptible wait; a new task wakes a parked worker only while fewer
// workers spin or are on their way back from a wake-up than tasks are
// queued, so that a stream of short tasks costs no sleep and wake-up per
// task.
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
// body does.
//
// Queues and order. A task queued from outside the pool goes to the shared
// queue, and those start in the order they were queued. A task queued by a
// task of the pool goes to its worker's own queue: that worker takes its
// own queue first, newest first (a fork-join runs depth-first, on warm
// data), and a worker with nothing to do takes the oldest of the shared
// queue and then steals the oldest of another worker's. So tasks queued
// from inside the pool have no start order among themselves. A callable that
// cannot be called with the arguments given is refused at compile time
// with a text that says so; one that wants a std::stop_token is told that
// pool tasks are given none: they are cancelled by interruption. A token a
// task takes itself (this_thread::get_stop_token(), C++20) is the task's
// own: the worker forgets it when the task ends, so a cancel of one task
// never shows as a stop request to a later one.
//
// Bounded queue. With options.queue_capacity > 0, at most that many tasks
// wait in the queues together (running ones not counted): submit(), submit_cancellable()
// and post() block while it is full, and that wait is an interruption point.
//
// Cancellation. task_control::cancel() on a task still queued takes it out
// of its queue, in a time that does not depend on the queue's length: it
// never runs, its future reports future_error (broken_promise) at once, and
// cancel() returns cancel_status::never_started. On a running task it
// interrupts the task's worker (the task sees thread_interrupted at its next
// interruption point) and returns cancel_status::interrupted; a task whose
// worker runs another task above it, from the task's helping wait (below),
// gets the request when that other task ends, never the other task. On a
// task that has ended, been cancelled or been dropped it does nothing and
// returns cancel_status::already_over. The decision and the interruption
// are made under the pool's lock, and a worker marks its task over under
// that lock before it looks for the next one: a request aimed at one task
// never reaches another. After each task the worker clears any request
// still pending, so that no task inherits one.
//
// Idleness and shutdown. wait_idle() blocks until the queue is empty and no
// task runs. shutdown() refuses new tasks, lets the workers run everything
// already queued, and joins them. shutdown_now() refuses new tasks, drops
// the queued ones (their futures report broken_promise), interrupts the
// running ones, joins the workers, and returns how many queued tasks it
// dropped, submitted and posted alike (a later call drops none; a call
// interrupted in its joins has dropped them all the same). Both may be called any number of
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
// Waiting for the pool's own futures: helping. A wait without a deadline
// (wait() or get() of a future or shared_future) on the future of a task of
// the same pool, made by one of its workers, does not block the worker: it
// runs other tasks of the pool (its own queue first, then the shared one,
// then another worker's) until the future is ready, so that a task may
// queue tasks and wait for them (recursive fork-join) on a pool of any
// size, one worker included. The wait stays an interruption point, between
// the tasks it runs: a request for the waiting task (its cancel, or
// shutdown_now()) ends it with thread_interrupted, and a task it runs is
// run exactly as a worker runs it, with interruption on. With nothing to
// run it parks until a task of the pool ends or a new one is queued. A
// timed wait, or a wait by any other thread, blocks as usual. A helping
// wait can still wait for good: on a task that waits, directly or through
// others, on the task beneath it on the same worker, or when every worker
// waits so. A task that submits to its own pool's full bounded queue waits
// for room like any submitter, and with every worker doing so nothing makes
// room; inside tasks, prefer try_submit().
// A task that forks work and waits for it all may also use a task_group
// (qen_kelvo/task_group.hpp), whose wait() helps the same way.
//
// Checked mode (qen_kelvo/diagnostics.hpp) detects those. A worker "waits
// on its own pool" while a helping wait of its task on the future of a
// task of the same pool that is not over (queued, or running on any
// worker) has nothing to run and parks, or while it waits in submit(),
// submit_cancellable() or post() for room in the pool's own full queue. A
// task's future is only made ready by the pool's workers (or by a cancel or
// shutdown_now from outside), so when every worker waits on its own pool
// none ever goes on. The wait that would make that so, the last one, is
// refused: the finding "qen_kelvo checks: pool self-wait: ..." names the
// pool and each worker with what it waits for, then the call throws
// thread_resource_error EDEADLK, with the future's wait left as it was:
//   "qen_kelvo::future::wait would make every worker of its pool wait on the
//   pool itself"         (future and shared_future wait() and get())
//   "qen_kelvo::thread_pool::submit would make every worker of the pool wait
//   on the pool itself"  (submit(), submit_cancellable() and post())
// In abort mode the process is aborted after the finding. The refused task
// usually ends by that exception, which frees its worker. Nothing else is
// refused: not while a worker is idle or runs a task (a helping wait that
// has a task to run runs it), not a timed wait, not a wait by a thread
// outside the pool, and not a wait on a promise that a task sets. Only a
// worker's own wait is checked when it parks (for room: each time it goes
// back to waiting). Waits across two pools, each waiting on the other, are
// not detected. With the checks off the pool's and the futures' paths pay
// one predicted branch each.
//
// Memory ordering. Everything a submitter did before submit() happens before
// the task runs; everything a task did happens before its future is seen
// ready, and before wait_idle() returns after it.
//
// Locks. The pool's mutex guards the queues, the task states, the workers'
// parking state and the flags. Under it the mutex of the workers' thread set
// (internal/thread_set.hpp) and a worker's record lock are taken
// (interrupt), then the inner mutex of a condition that worker waits on, and
// in checked mode the engine's lock; a parked worker is woken by a futex
// call on its own word, without a lock;
// tasks run, and are dropped or released, without it. A wait on a task's
// future takes it, in checked mode, while it holds the state's ready_mutex
// (and a helping wait looks at the state's ready_mutex without it), and no
// ready_mutex is ever taken under the pool's mutex. A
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

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <version>
#if defined(__cpp_lib_jthread)
#include <stop_token>
#endif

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

// The runtime of one pool: its queue, workers, conditions and counters. Its
// layout is the library's own (defined in src/ only), so that it may change
// within 1.x: a program holds it only through the functions below.
class pool_core;

enum class pool_job_state { queued, running, over };

// One queued task; its state fields are guarded by the pool's mutex. It is
// its future's hook: in checked mode a worker's blocking wait on the task's
// future is seen by the pool (qen_kelvo/future.hpp, blocking_wait_hook).
class pool_job;
struct pool_access;

// Checked mode: counts a worker's blocking wait on its own pool's task `job`
// and returns its pool as the watcher, or refuses the wait that would leave
// no worker free (see the header); null for a wait that is not counted.
}  // namespace detail
namespace runtime {
[[gnu::cold]] QEN_KELVO_API detail::blocking_wait_watcher* pool_task_wait_beginning(detail::pool_job& job);
// A wait on the future of `job` (its state `state`, ready_mutex held through
// `lock`, not ready): on a worker of the job's pool, runs other tasks of the
// pool until the state is ready (pool_help.hpp); elsewhere nothing.
QEN_KELVO_API void pool_task_help(detail::pool_job& job, unique_lock<mutex>& lock, detail::shared_state_base& state);
}  // namespace runtime
namespace detail {

class pool_job : public blocking_wait_hook {
public:
    virtual ~pool_job() = default;
    // Runs the task; whatever it throws is its outcome, never the worker's.
    // `on_failure` is the pool's post_failure_handler (for a posted task).
    virtual void run(const std::function<void(std::exception_ptr)>& on_failure) noexcept = 0;
    // Destroys the task's function and captures (after it ran, or for a
    // task that will not run: a future of that one reports broken_promise
    // from now on).
    virtual void drop() noexcept = 0;
    blocking_wait_watcher* wait_beginning() final { return runtime::pool_task_wait_beginning(*this); }
    void help_until_ready(unique_lock<mutex>& lock, shared_state_base& s) final { runtime::pool_task_help(*this, lock, s); }

    pool_job_state state = pool_job_state::queued;  // guarded by the pool's mutex
    std::size_t worker = 0;                         // guarded by the pool's mutex; set while running
    // The pool, set with the future's hook before the task is queued (null
    // for a posted task); read-only after.
    pool_core* core = nullptr;
    // The rest is the pool's (src/), guarded by its mutex: the links of the
    // queue the task waits in, the pool's hold on it while queued, the task
    // it runs above on the same worker (a helping wait), a cancel that came
    // while a task above it ran, and the task it waits for.
    pool_job* prev = nullptr;
    pool_job* next = nullptr;
    std::shared_ptr<pool_job> queued_self;
    pool_job* below = nullptr;
    bool cancel_pending = false;
    // Checked mode: while the running task waits (helping) on the future of
    // another task of the pool not over, that task.
    pool_job* awaits = nullptr;
};

// A task whose outcome goes to a future, through a packaged task.
template <class R>
class future_job final : public pool_job {
public:
    template <class F>
    explicit future_job(F&& f) : task(std::forward<F>(f)) {}
    void run(const std::function<void(std::exception_ptr)>&) noexcept override { task(); }
    void drop() noexcept override { packaged_task<R()>().swap(task); }
    packaged_task<R()> task;
};

// A posted task: its exceptions go to the pool's handler.
template <class F>
class posted_job final : public pool_job {
public:
    explicit posted_job(F f) : f_(std::move(f)) {}
    void run(const std::function<void(std::exception_ptr)>& on_failure) noexcept override {
        try {
            (*f_)();
        } catch (const thread_interrupted&) {
            // Cancelled by shutdown_now(): not a failure.
        } catch (...) {
            if (!on_failure) std::terminate();  // with the failure as the exception in flight
            on_failure(std::current_exception());
        }
    }
    void drop() noexcept override { f_.reset(); }

private:
    std::optional<F> f_;
};

// The decay-copied function and arguments of one task, invoked once.
// Whether a pool can run F with Args, and its result (void when it cannot,
// so that the refusal below is the only error the compiler reports).
template <bool Invocable, class F, class... Args>
struct pool_task_result {
    using type = void;
};
template <class F, class... Args>
struct pool_task_result<true, F, Args...> {
    using type = std::invoke_result_t<F, Args...>;
};

template <class F, class... Args>
constexpr bool pool_task_wants_stop_token() {
#if defined(__cpp_lib_jthread)
    return std::is_invocable_v<F, std::stop_token, Args...>;
#else
    return false;
#endif
}

// True when F can run with Args; otherwise refused at compile time with a
// text that says why.
template <class F, class... Args>
constexpr bool check_pool_task() {
    constexpr bool invocable = std::is_invocable_v<F, Args...>;
    static_assert(invocable || !pool_task_wants_stop_token<F, Args...>(),
                  "qen_kelvo::thread_pool tasks are given no std::stop_token: a task is cancelled by "
                  "interruption (task_control::cancel(), shutdown_now()), which ends its next "
                  "interruption point with thread_interrupted; take no token parameter");
    static_assert(invocable || pool_task_wants_stop_token<F, Args...>(),
                  "qen_kelvo::thread_pool: the task cannot be called with the arguments given");
    return invocable;
}

template <class F, class... Args>
auto bind_task(F&& f, Args&&... args) {
    return [fn = std::decay_t<F>(std::forward<F>(f)),
            parts = std::tuple<std::decay_t<Args>...>(std::forward<Args>(args)...)]() mutable -> decltype(auto) {
        return std::apply(std::move(fn), std::move(parts));
    };
}

// The runtime's side of a pool. make_pool_core starts the workers (at
// least one) and throws as the constructor does; the others are the
// members of the same names.
}  // namespace detail
namespace runtime {
QEN_KELVO_API std::shared_ptr<detail::pool_core> make_pool_core(std::size_t workers, thread_pool_options options);
// Queues `job`, waiting for room when the queue is bounded (or refusing,
// when `wait` is false). Throws thread_pool_closed.
QEN_KELVO_API bool pool_enqueue(detail::pool_core& core, std::shared_ptr<detail::pool_job> job, bool wait);
QEN_KELVO_API cancel_status pool_cancel(detail::pool_core& core, const std::shared_ptr<detail::pool_job>& job);
QEN_KELVO_API void pool_wait_idle(detail::pool_core& core);
QEN_KELVO_API bool pool_wait_idle_until(detail::pool_core& core, const detail::deadline& d);
QEN_KELVO_API std::size_t pool_shutdown(detail::pool_core& core, bool now);
QEN_KELVO_API bool pool_shutdown_until(detail::pool_core& core, const detail::deadline& d);
QEN_KELVO_API std::size_t pool_size(const detail::pool_core& core) noexcept;
// The processors the calling thread may run on (its affinity mask), or
// thread::hardware_concurrency() where the mask cannot be read; at least 1.
QEN_KELVO_API std::size_t default_pool_size() noexcept;
}  // namespace runtime

// Cancels one task of a pool (see the header); copyable, and harmless after
// the pool has gone.
class task_control {
public:
    task_control() noexcept = default;

    cancel_status cancel() const {
        const std::shared_ptr<detail::pool_core> core = core_.lock();
        const std::shared_ptr<detail::pool_job> job = job_.lock();
        if (!core || !job) return cancel_status::already_over;
        return runtime::pool_cancel(*core, job);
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
    explicit thread_pool(std::size_t workers = runtime::default_pool_size())
        : thread_pool(workers, thread_pool_options()) {}

    thread_pool(std::size_t workers, thread_pool_options options)
        : core_(runtime::make_pool_core(workers, std::move(options))) {}

    thread_pool(const thread_pool&) = delete;
    thread_pool& operator=(const thread_pool&) = delete;

    // shutdown(), with interruption of the destroying thread disabled.
    ~thread_pool() {
        this_thread::disable_interruption no_interruption;
        shutdown();
    }

    template <class F, class... Args>
    using result_of = typename detail::pool_task_result<std::is_invocable_v<std::decay_t<F>, std::decay_t<Args>...>,
                                                        std::decay_t<F>, std::decay_t<Args>...>::type;
    template <class F, class... Args>
    static constexpr bool runnable = detail::check_pool_task<std::decay_t<F>, std::decay_t<Args>...>();

    // Queues a task; its future receives the outcome.
    template <class F, class... Args>
    future<result_of<F, Args...>> submit(F&& f, Args&&... args) {
        if constexpr (runnable<F, Args...>) {
            auto job = make_job(std::forward<F>(f), std::forward<Args>(args)...);
            future<result_of<F, Args...>> result = future_of(*job);
            runtime::pool_enqueue(*core_, std::move(job), true);
            return result;
        } else {
            return {};
        }
    }

    // Queues a task unless the queue is full.
    template <class F, class... Args>
    std::optional<future<result_of<F, Args...>>> try_submit(F&& f, Args&&... args) {
        if constexpr (runnable<F, Args...>) {
            auto job = make_job(std::forward<F>(f), std::forward<Args>(args)...);
            future<result_of<F, Args...>> result = future_of(*job);
            if (!runtime::pool_enqueue(*core_, std::move(job), false)) return std::nullopt;
            return result;
        } else {
            return std::nullopt;
        }
    }

    // Queues a task; returns its future and the control that cancels it.
    template <class F, class... Args>
    cancellable_task<result_of<F, Args...>> submit_cancellable(F&& f, Args&&... args) {
        if constexpr (runnable<F, Args...>) {
            auto job = make_job(std::forward<F>(f), std::forward<Args>(args)...);
            cancellable_task<result_of<F, Args...>> made{future_of(*job), task_control(core_, job)};
            runtime::pool_enqueue(*core_, std::move(job), true);
            return made;
        } else {
            return {};
        }
    }

    // Queues a task without a future (see the header for its exceptions).
    template <class F, class... Args>
    void post(F&& f, Args&&... args) {
        if constexpr (runnable<F, Args...>) {
            using bound = decltype(detail::bind_task(std::forward<F>(f), std::forward<Args>(args)...));
            runtime::pool_enqueue(*core_,
                                  std::make_shared<detail::posted_job<bound>>(
                                      detail::bind_task(std::forward<F>(f), std::forward<Args>(args)...)),
                                  true);
        }
    }

    // Blocks until no task is queued or running.
    void wait_idle() { runtime::pool_wait_idle(*core_); }

    // wait_idle() for at most `d` (steady clock) or until `tp` (any clock);
    // true when the pool became idle, false when the time passed first. An
    // interruption point; refused from a task of the pool as wait_idle() is,
    // with "qen_kelvo::thread_pool::wait_idle_until called from a task of
    // the pool".
    template <class Rep, class Period>
    bool wait_idle_for(const std::chrono::duration<Rep, Period>& d) {
        return runtime::pool_wait_idle_until(*core_, detail::deadline(detail::steady_deadline(d)));
    }
    template <class Clock, class Duration>
    bool wait_idle_until(const std::chrono::time_point<Clock, Duration>& tp) {
        return runtime::pool_wait_idle_until(*core_, detail::deadline(tp));
    }

    // Refuses new tasks, runs the queued ones, joins the workers.
    void shutdown() { (void)runtime::pool_shutdown(*core_, false); }

    // shutdown() for at most `d` (steady clock) or until `tp` (any clock):
    // refuses new tasks and lets the workers run everything queued; true
    // when they did so in time and were joined, false when the time passed
    // first (the pool then stays shut down for new tasks and goes on with
    // its queue; a later shutdown or the destructor joins). An interruption
    // point; refused from a task of the pool as shutdown() is, with
    // "qen_kelvo::thread_pool::shutdown_until called from a task of the pool".
    template <class Rep, class Period>
    bool shutdown_for(const std::chrono::duration<Rep, Period>& d) {
        return runtime::pool_shutdown_until(*core_, detail::deadline(detail::steady_deadline(d)));
    }
    template <class Clock, class Duration>
    bool shutdown_until(const std::chrono::time_point<Clock, Duration>& tp) {
        return runtime::pool_shutdown_until(*core_, detail::deadline(tp));
    }

    // Refuses new tasks, drops the queued ones, interrupts the running ones,
    // joins the workers; returns how many queued tasks it dropped (submitted
    // and posted ones alike; 0 from a later call).
    std::size_t shutdown_now() { return runtime::pool_shutdown(*core_, true); }

    // The number of workers.
    std::size_t size() const noexcept { return runtime::pool_size(*core_); }

private:
    friend struct detail::pool_access;

    // The task's future; the task is its state's hook, so that a worker's
    // wait on it helps (and, in checked mode, is seen).
    template <class R>
    future<R> future_of(detail::future_job<R>& job) {
        future<R> result = job.task.get_future();
        job.core = core_.get();
        detail::future_access::state_of(result).wait_hook = &job;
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
