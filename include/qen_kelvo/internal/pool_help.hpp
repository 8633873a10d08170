// qen_kelvo/internal/pool_help.hpp
//
// Helping waits: a thread that waits for work it gave a pool runs that
// pool's queued tasks meanwhile, so that a task may wait for tasks it
// submitted to its own pool (fork-join) without holding its worker idle.
// The task group and the data-parallel loops are built on these calls;
// they are not an interface of their own (their names are in `runtime`).
//
// Contract of `pool_help_until(core, done, context)`:
// - It returns once `done(context)` returns true; `done` is called on the
//   calling thread, without any lock of the pool held, before the first
//   task, after each task it runs and after each wake-up.
// - Meanwhile, when the caller is a worker of `core`, it runs queued tasks
//   of that pool, its own queue first; any other caller may run them too or
//   only wait. A task it runs is run exactly as a worker runs it (its
//   cancellation, its failure handling, its accounting).
// - When no task is there to run, the caller sleeps until `pool_help_wake`
//   is called for `core` or new work is queued. A `pool_help_wake` made
//   after `done` became true is never lost: the caller looks at `done`
//   again.
// - It is an interruption point: a pending or arriving interruption request
//   of the caller ends it with `thread_interrupted` (between tasks: a task
//   it runs is never interrupted on the caller's behalf). `done` is looked
//   at first: a request held back while the caller ran a task that made
//   `done` true stays pending for the caller's next interruption point.
#ifndef QEN_KELVO_INTERNAL_POOL_HELP_HPP
#define QEN_KELVO_INTERNAL_POOL_HELP_HPP

#include <qen_kelvo/thread_pool.hpp>

namespace qen_kelvo {
namespace detail {

// The pool's core behind a `thread_pool`, for the helpers built on it.
struct pool_access {
    static pool_core& core(thread_pool& pool) noexcept { return *pool.core_; }
};

}  // namespace detail
namespace runtime {

using help_done = bool (*)(void* context) noexcept;

// The pool of which the calling thread is a worker, or null.
QEN_KELVO_API detail::pool_core* current_worker_pool() noexcept;

// See the contract above.
QEN_KELVO_API void pool_help_until(detail::pool_core& core, help_done done, void* context);

// Makes every thread inside pool_help_until(core, ...) call its `done`
// again; call it after making `done` true.
QEN_KELVO_API void pool_help_wake(detail::pool_core& core) noexcept;

}  // namespace runtime
}  // namespace qen_kelvo

#endif
