// Task groups (task_group.hpp): the list of a group's tasks not ended, its
// count, its failure and its cancellation, on the pool's own task
// cancellation (pool_cancel) and helping waits (internal/pool_help.hpp).
//
// Counting. `pending_` counts the tasks run() and not ended; a task ends
// once, by running (group_job_ran) or by being dropped without running
// (group_job_dropped: by a cancel, by shutdown_now(), or at its start in a
// cancelled group). The end of a task unlinks it and records its outcome
// under the group's mutex, releases the mutex, and only then takes its
// count away: the count reaching zero is what lets wait() return and the
// group be destroyed, so nothing of the group is touched after it but the
// pool, which outlives the group.
//
// Cancelling. cancel() sets `cancelled_` under the mutex and then cancels,
// through the pool, each task listed then, one at a time with the mutex
// released (a dropped task ends at once, and its end takes the mutex). A
// task listed but not yet queued is refused by the pool's cancel and drops
// itself when it starts, since it finds `cancelled_` set; a task run()
// after the flag is set is never listed. The walk moves each task it has
// seen to the list's end, marked with the round, so it takes no memory and
// sees each task once.
//
// Nesting. A group waited for by a task of another group is that group's
// child while the wait lasts (a list under the parent's mutex), and a
// cancel of the parent cancels its children, at any depth: the parent's
// cancel of its own task cannot take effect while that task's worker runs
// the child's tasks inside the task's wait (the pool holds the request back
// until the inner task has ended), so the child's tasks must end first.
// Locks: a parent's mutex, then a child's (the cancel's walk); never the
// other way round.
#include <qen_kelvo/task_group.hpp>

#include <qen_kelvo/mutex.hpp>
#include <qen_kelvo/this_thread.hpp>

#include <atomic>
#include <cerrno>
#include <exception>
#include <memory>
#include <utility>

namespace qen_kelvo {
namespace detail {

class group_state {
public:
    explicit group_state(pool_core& pool) noexcept : core(pool) {}

    pool_core& core;
    mutex mutex_;
    group_job* first_ QEN_KELVO_GUARDED_BY(mutex_) = nullptr;  // the tasks not ended, oldest first
    group_job* last_ QEN_KELVO_GUARDED_BY(mutex_) = nullptr;
    unsigned round_ QEN_KELVO_GUARDED_BY(mutex_) = 0;  // cancels made so far
    std::exception_ptr failure_ QEN_KELVO_GUARDED_BY(mutex_);
    // Written under mutex_; read without it by the tasks' starts and
    // is_canceling().
    std::atomic<bool> cancelled_{false};
    std::atomic<std::size_t> pending_{0};
    std::atomic<std::size_t> dropped_{0};
    // The groups waited for by this group's tasks now; each child's
    // sibling links are guarded by this group's mutex.
    group_state* children_ QEN_KELVO_GUARDED_BY(mutex_) = nullptr;
    group_state* sibling_prev_ = nullptr;
    group_state* sibling_next_ = nullptr;

    void link_locked(group_job& job) QEN_KELVO_REQUIRES(mutex_) {
        job.prev = last_;
        job.next = nullptr;
        (last_ != nullptr ? last_->next : first_) = &job;
        last_ = &job;
    }
    void unlink_locked(group_job& job) QEN_KELVO_REQUIRES(mutex_) {
        (job.prev != nullptr ? job.prev->next : first_) = job.next;
        (job.next != nullptr ? job.next->prev : last_) = job.prev;
        job.prev = job.next = nullptr;
    }
};

namespace {

// The group task the calling thread runs now, innermost first.
thread_local group_job* current_job = nullptr;

bool group_done(void* context) noexcept {
    return static_cast<group_state*>(context)->pending_.load(std::memory_order_acquire) == 0;
}

// Cancels, through the pool, each task listed now (see the top).
void cancel_listed(group_state& group) {
    unsigned round = 0;
    {
        lock_guard<mutex> guard(group.mutex_);
        round = ++group.round_;
    }
    for (;;) {
        std::shared_ptr<pool_job> job;
        {
            lock_guard<mutex> guard(group.mutex_);
            group_job* head = group.first_;
            if (head == nullptr || head->cancel_round == round) return;
            head->cancel_round = round;
            group.unlink_locked(*head);
            group.link_locked(*head);
            job = head->weak_from_this().lock();
        }
        if (job) (void)runtime::pool_cancel(group.core, job);
    }
}

// Cancels `group` and, at any depth, the groups its tasks wait for.
void cancel_tree(group_state& group) {
    {
        lock_guard<mutex> guard(group.mutex_);
        group.cancelled_.store(true, std::memory_order_relaxed);
    }
    cancel_listed(group);
    lock_guard<mutex> guard(group.mutex_);
    for (group_state* child = group.children_; child != nullptr; child = child->sibling_next_) cancel_tree(*child);
}

// `child` is waited for by a task of `parent` from construction to
// destruction: a cancel of the parent reaches it.
class child_wait {
public:
    child_wait(group_state* parent, group_state& child) : parent_(parent), child_(child) {
        if (parent_ == nullptr) return;
        bool cancelled = false;
        {
            lock_guard<mutex> guard(parent_->mutex_);
            child_.sibling_prev_ = nullptr;
            child_.sibling_next_ = parent_->children_;
            if (parent_->children_ != nullptr) parent_->children_->sibling_prev_ = &child_;
            parent_->children_ = &child_;
            cancelled = parent_->cancelled_.load(std::memory_order_relaxed);
        }
        if (cancelled) cancel_tree(child_);
    }
    ~child_wait() {
        if (parent_ == nullptr) return;
        lock_guard<mutex> guard(parent_->mutex_);
        (child_.sibling_prev_ != nullptr ? child_.sibling_prev_->sibling_next_ : parent_->children_) =
            child_.sibling_next_;
        if (child_.sibling_next_ != nullptr) child_.sibling_next_->sibling_prev_ = child_.sibling_prev_;
    }
    child_wait(const child_wait&) = delete;
    child_wait& operator=(const child_wait&) = delete;

private:
    group_state* const parent_;
    group_state& child_;
};

// The end of `job`, which ran (with `failure`, or interrupted) or was
// dropped. The last thing it does with the group is to take its count away.
void end_task(group_job& job, std::exception_ptr failure, bool interrupted, bool dropped) noexcept {
    group_state& group = job.group;
    pool_core& core = group.core;
    bool cancel_now = false;
    {
        lock_guard<mutex> guard(group.mutex_);
        group.unlink_locked(job);
        if (dropped) group.dropped_.fetch_add(1, std::memory_order_relaxed);
        if (failure && !group.failure_) {
            group.failure_ = std::move(failure);
            cancel_now = !group.cancelled_.load(std::memory_order_relaxed);
        }
        // A task dropped or interrupted was cancelled: by the group, or by
        // the pool's shutdown_now().
        if (cancel_now || dropped || interrupted) group.cancelled_.store(true, std::memory_order_relaxed);
    }
    if (cancel_now) {
        // The first failure stops its siblings. The walk neither allocates
        // nor fails.
        try {
            cancel_tree(group);
        } catch (...) {
            std::terminate();
        }
    }
    if (group.pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) runtime::pool_help_wake(core);
}

// Clears a group that wait() has seen done; returns its failure and
// whether it was cancelled.
std::pair<std::exception_ptr, bool> clear(group_state& group) {
    lock_guard<mutex> guard(group.mutex_);
    std::exception_ptr failure = std::move(group.failure_);
    group.failure_ = nullptr;
    const bool cancelled = group.cancelled_.exchange(false, std::memory_order_relaxed);
    return {std::move(failure), cancelled};
}

// Waits until `group` is done, running the pool's tasks meanwhile when
// the caller is a worker. A task it runs that is no group's is no child of
// the group whose task waits here: the calling thread runs no group task
// meanwhile, but those it runs set their own.
void help_until_done(group_state& group) {
    struct outside_task {
        group_job* const saved = current_job;
        outside_task() noexcept { current_job = nullptr; }
        ~outside_task() { current_job = saved; }
    } outside;
    runtime::pool_help_until(group.core, group_done, &group);
}

// Waits for the group with interruption of the caller disabled (after
// cancelling it): the wait of an interrupted wait() and of the destructor.
void wait_cancelled(group_state& group) {
    this_thread::disable_interruption no_interruption;
    help_until_done(group);
}

}  // namespace
}  // namespace detail

namespace runtime {

using detail::group_job;
using detail::group_state;

group_state* group_create(detail::pool_core& core) { return new group_state(core); }

void group_destroy(group_state* group) noexcept {
    if (group->pending_.load(std::memory_order_acquire) != 0) {
        try {
            group_cancel(*group);
            detail::wait_cancelled(*group);
        } catch (...) {
            // Neither fails; a task left running against a freed group would
            // be worse than the end of the program.
            std::terminate();
        }
    }
    delete group;
}

void group_run(group_state& group, std::shared_ptr<group_job> job) {
    {
        lock_guard<mutex> guard(group.mutex_);
        if (group.cancelled_.load(std::memory_order_relaxed)) {
            group.dropped_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        group.link_locked(*job);
        group.pending_.fetch_add(1, std::memory_order_relaxed);
    }
    // A worker of the pool never waits for room: only the workers make it.
    const bool from_worker = current_worker_pool() == &group.core;
    bool queued = false;
    try {
        queued = pool_enqueue(group.core, job, !from_worker);
    } catch (...) {
        {
            lock_guard<mutex> guard(group.mutex_);
            group.unlink_locked(*job);
        }
        if (group.pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) pool_help_wake(group.core);
        throw;
    }
    if (!queued) group_job_ran(*job);  // the queue is full: run it here
}

void group_cancel(group_state& group) { detail::cancel_tree(group); }

task_group_status group_wait(group_state& group) {
    group_job* const current = detail::current_job;
    if (current != nullptr && &current->group == &group)
        throw_exception(thread_resource_error(EDEADLK, "qen_kelvo::task_group::wait called from a task of the group"));
    const detail::child_wait nested(current != nullptr ? &current->group : nullptr, group);
    try {
        detail::help_until_done(group);
    } catch (const thread_interrupted&) {
        // The tasks end before the waiter unwinds past the group.
        group_cancel(group);
        detail::wait_cancelled(group);
        (void)detail::clear(group);
        throw;
    }
    auto [failure, cancelled] = detail::clear(group);
    if (failure) std::rethrow_exception(std::move(failure));
    return cancelled ? task_group_status::canceled : task_group_status::complete;
}

bool group_is_canceling(const group_state& group) noexcept {
    return group.cancelled_.load(std::memory_order_relaxed);
}

std::size_t group_dropped(const group_state& group) noexcept {
    return group.dropped_.load(std::memory_order_relaxed);
}

void group_job_ran(group_job& job) noexcept {
    job.started = true;
    if (job.group.cancelled_.load(std::memory_order_acquire)) {
        job.release();
        detail::end_task(job, nullptr, false, true);
        return;
    }
    std::exception_ptr failure;
    bool interrupted = false;
    group_job* const outer = detail::current_job;
    detail::current_job = &job;
    try {
        job.invoke();
    } catch (const thread_interrupted&) {
        interrupted = true;
    } catch (...) {
        failure = std::current_exception();
    }
    detail::current_job = outer;
    {
        // The function's captures go before the task counts as ended, and
        // a request is not thrown by their destructors.
        this_thread::disable_interruption no_interruption;
        job.release();
    }
    detail::end_task(job, std::move(failure), interrupted, false);
}

void group_job_dropped(group_job& job) noexcept {
    if (job.started) return;  // ran: released and ended already
    job.release();
    detail::end_task(job, nullptr, false, true);
}

}  // namespace runtime
}  // namespace qen_kelvo
