// qen_kelvo/task_group.hpp
//
// `task_group`: a set of tasks run on a thread_pool and waited for
// together, for fork-join: a task may run a group of its own and wait for
// it, at any depth, on a pool of any size, one worker included.
//
// Tasks. run(f) queues f (decay-copied; called with no argument, its result
// ignored) on the group's pool and counts it in the group until it ends,
// whether it returns, throws or is dropped. run() may be called by any
// thread, the group's own tasks included (a task may add siblings), and
// after wait() returned the group may be used again. The pool must outlive
// the group.
//
// Waiting. wait() returns once every task run() before it, and every task
// those ran into the group, has ended. Called by a worker of the group's
// pool (a task that waits for the group it made), it runs the pool's queued
// tasks meanwhile, of any group or none, so that the worker is never held
// idle and a fork-join completes on one worker; any other thread (a library
// thread, a std::thread, the main thread) sleeps until the group is done.
// wait() then rethrows the first failure kept, or returns
// task_group_status::canceled when the group was cancelled (by cancel(), by
// a failure, or by shutdown_now() of the pool dropping or interrupting one
// of its tasks), or task_group_status::complete; either way the group is
// cleared (no failure kept, not cancelled). Call wait() from one thread at
// a time.
//
// Failures. An exception other than thread_interrupted that leaves a task
// is a failure: the first is kept, and at that moment the group is
// cancelled, so that a failed task stops its siblings at once (as a
// thread_scope does); later failures are dropped in favour of the first. A
// task that ends by thread_interrupted was cancelled: never a failure.
//
// Cancellation. cancel() drops the group's queued tasks (they never run;
// dropped() counts them), interrupts its running ones (each sees
// thread_interrupted at its next interruption point), and leaves the group
// cancelled until wait() returns: a task run() meanwhile is dropped without
// being queued, and is_canceling() is true, for loops that check it between
// steps. It is made through the pool's own cancellation of each task (as
// task_control::cancel()), so it never reaches a task of another group, nor
// a later task of the same worker, nor a task the interrupted one is
// running inside its own wait(): a request aimed at a task that waits in a
// group's wait() while its worker runs another task there is made when that
// other task has ended.
//
// An interrupted wait(). wait() is an interruption point. When the waiting
// thread is interrupted, wait() cancels the group, waits (without
// interruption) until every task of it has ended, clears it, and throws
// thread_interrupted; a failure kept meanwhile is dropped. So a task of one
// group that waits for a group of its own and is cancelled cancels that
// inner group in turn, and ends only when the inner group has.
//
// Destruction. The destructor of a group with tasks not ended cancels the
// group and waits for them (as an interrupted wait() does, with
// interruption of the destroying thread disabled), so that no task runs
// against a group that is gone; a failure no wait() collected is dropped,
// since a group destroyed unwaited is usually one being unwound past by
// another exception. Call wait() to see the failures.
//
// Queues and shutdown. On a pool with a bounded queue, run() from a thread
// outside the pool waits for room (an interruption point), as submit()
// does; run() from a worker of the pool, which must not wait for room that
// only the workers can make, runs f at once on the calling thread when the
// queue is full, counted in the group as any of its tasks (its failure is
// the group's; cancel() does not interrupt it, since it runs inside the
// caller's task, but a cancelled group drops it without running it). run()
// on a pool that is shut down throws thread_pool_closed and counts nothing.
// shutdown() runs the group's queued tasks; shutdown_now() drops and
// interrupts them, which cancels the group. Destroying the pool while a
// group of it still has tasks is a logic error (wait() first).
//
// Memory ordering. Everything a thread did before run(f) happens before f
// runs; everything each task did happens before wait() returns.
//
// Locks. The group's mutex guards its list of tasks, its failure and its
// flags; no other lock is taken under it, and it is never held while the
// pool is called (runs, cancels and waits take the pool's mutex after it is
// released), nor while a task runs.
#ifndef QEN_KELVO_TASK_GROUP_HPP
#define QEN_KELVO_TASK_GROUP_HPP

#include <qen_kelvo/internal/pool_help.hpp>
#include <qen_kelvo/thread_pool.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace qen_kelvo {

// What task_group::wait() found.
enum class task_group_status {
    complete,  // every task ended, none dropped or interrupted by a cancel
    canceled,  // the group was cancelled: some tasks may not have run
};

namespace detail {

// The runtime's side of a group (its list, counts and failure), defined in
// src/ only.
class group_state;

// One task of a group, as the pool runs it. Its list fields are guarded by
// the group's mutex.
class group_job : public pool_job, public std::enable_shared_from_this<group_job> {
public:
    explicit group_job(group_state& group) noexcept : group(group) {}
    void run(const std::function<void(std::exception_ptr)>& on_failure) noexcept final;
    void drop() noexcept final;
    // Calls the task's function once.
    virtual void invoke() = 0;
    // Destroys the task's function and captures.
    virtual void release() noexcept = 0;

    group_state& group;
    group_job* prev = nullptr;  // guarded by the group's mutex
    group_job* next = nullptr;  // guarded by the group's mutex
    unsigned cancel_round = 0;  // guarded by the group's mutex: the last cancel that saw it
    bool started = false;       // written by the one thread that runs it, before it runs
};

template <class F>
class group_task final : public group_job {
public:
    group_task(group_state& group, F f) : group_job(group), f_(std::move(f)) {}
    void invoke() override { (*f_)(); }
    void release() noexcept override { f_.reset(); }

private:
    std::optional<F> f_;
};

}  // namespace detail
namespace runtime {
QEN_KELVO_API detail::group_state* group_create(detail::pool_core& core);
QEN_KELVO_API void group_destroy(detail::group_state* group) noexcept;
QEN_KELVO_API void group_run(detail::group_state& group, std::shared_ptr<detail::group_job> job);
QEN_KELVO_API void group_cancel(detail::group_state& group);
QEN_KELVO_API task_group_status group_wait(detail::group_state& group);
QEN_KELVO_API bool group_is_canceling(const detail::group_state& group) noexcept;
QEN_KELVO_API std::size_t group_dropped(const detail::group_state& group) noexcept;
QEN_KELVO_API void group_job_ran(detail::group_job& job) noexcept;
QEN_KELVO_API void group_job_dropped(detail::group_job& job) noexcept;
}  // namespace runtime

namespace detail {
inline void group_job::run(const std::function<void(std::exception_ptr)>&) noexcept { runtime::group_job_ran(*this); }
inline void group_job::drop() noexcept { runtime::group_job_dropped(*this); }
}  // namespace detail

class task_group {
public:
    // A group of tasks on `pool`, which must outlive it.
    explicit task_group(thread_pool& pool) : group_(runtime::group_create(detail::pool_access::core(pool))) {}

    task_group(const task_group&) = delete;
    task_group& operator=(const task_group&) = delete;

    // Cancels the tasks not ended and waits for them (see the header).
    ~task_group() { runtime::group_destroy(group_); }

    // Queues f in the group. Throws thread_pool_closed, std::bad_alloc.
    template <class F>
    void run(F&& f) {
        using function = std::decay_t<F>;
        static_assert(std::is_invocable_v<function&>,
                      "qen_kelvo::task_group::run: the task must be callable with no argument");
        runtime::group_run(*group_, std::make_shared<detail::group_task<function>>(*group_, std::forward<F>(f)));
    }

    // Waits for every task of the group; rethrows the first failure.
    task_group_status wait() { return runtime::group_wait(*group_); }

    // Drops the queued tasks and interrupts the running ones.
    void cancel() { runtime::group_cancel(*group_); }

    // Whether the group is cancelled and wait() has not yet cleared it.
    bool is_canceling() const noexcept { return runtime::group_is_canceling(*group_); }

    // How many tasks the group dropped without running them, in its life.
    std::size_t dropped() const noexcept { return runtime::group_dropped(*group_); }

private:
    detail::group_state* group_;
};

}  // namespace qen_kelvo

#endif
