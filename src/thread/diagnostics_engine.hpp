// The checked mode's engine and the wait report, as the library's own units
// reach them. Nothing here is exported; the hooks of the mutex kinds are in
// qen_kelvo/detail/lock_checks.hpp.
//
// Every thread that the engine meets gets one `thread_state`, made on first
// need and freed when the thread ends. All states and the lock-order graph
// are guarded by the engine's one mutex, a native mutex that is never held
// while anything else is locked or waited for: it is the last lock of every
// lock order. Each thread's holds are written by that thread alone, without
// a lock, and copied by others under the engine's mutex. The wait fields of a state are written by its
// own thread without that mutex (relaxed atomics), so that a wait in any
// mode costs no lock; the report reads them under it.
#ifndef QEN_KELVO_SRC_THREAD_DIAGNOSTICS_ENGINE_HPP
#define QEN_KELVO_SRC_THREAD_DIAGNOSTICS_ENGINE_HPP

#include <qen_kelvo/detail/lock_checks.hpp>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace qen_kelvo {
namespace detail {

class thread_data_base;

namespace diag {

// The calling thread has `record` as its record from now on (library
// threads: right after the record is made current; other threads: found
// lazily by the first wait). `record` must be owned by a shared pointer.
void thread_attached(thread_data_base* record) noexcept;
// The calling thread's record is no longer current.
void thread_detached() noexcept;

// What the calling thread does, for the report. A wait scope names what the
// thread waits for while the thread is `running`; a scope inside another
// (the condition wait inside a sleep or a join) leaves the outer one shown.
class wait_scope {
public:
    enum kind_type : int { running = 0, condition = 1, sleeping = 2, joining = 3, mutex = 4 };

    // Waiting on condition `what`; `timed`: with a deadline (a wait inside
    // a shown one marks the outer wait so).
    wait_scope(kind_type kind, const void* what, bool timed = false) noexcept;
    // Sleeping until `deadline` on CLOCK_REALTIME.
    explicit wait_scope(const timespec& deadline) noexcept;
    ~wait_scope();
    wait_scope(const wait_scope&) = delete;
    wait_scope& operator=(const wait_scope&) = delete;

private:
    bool shown;
};

// Checked mode: the calling thread is about to join the thread of `target`.
// Throws thread_resource_error EDEADLK (after the report) when that join
// closes a cycle of joins. Pair it with join_ended() on every way out.
void join_beginning(const thread_data_base* target);
void join_ended() noexcept;

// A join from its start to its end: registered for the cycle check (the
// constructor throws as join_beginning does), then shown as `joining`.
class join_scope {
public:
    explicit join_scope(const thread_data_base* target) : registered(target), shown(wait_scope::joining, target) {}
    join_scope(const join_scope&) = delete;
    join_scope& operator=(const join_scope&) = delete;

private:
    struct registration {
        explicit registration(const thread_data_base* target) { join_beginning(target); }
        ~registration() { join_ended(); }
        registration(const registration&) = delete;
        registration& operator=(const registration&) = delete;
    };
    registration registered;
    wait_scope shown;
};

// Checked mode: reports a wait on `cond` whose mutex `m` the calling thread
// does not hold exclusively; lock_error EPERM follows.
void condition_wait_check(const void* cond, const void* m);

// The calling thread hands its hold of `m` over to the library, which
// releases it later on another thread (the at-thread-exit notifications).
void lock_handed_over(const void* m) noexcept;

// Once regions, checked mode: once_entering throws lock_error EDEADLK
// (after the report) when the calling thread runs the initialiser of
// `flag` itself; once_claimed and once_finished mark the claim.
void once_entering(const void* flag);
void once_claimed(const void* flag) noexcept;
void once_finished(const void* flag) noexcept;

// Checked mode: condition `cond` is being destroyed while `waiters` waits
// are still inside it after the destructor's bound; the finding names the
// threads shown waiting on it (in abort mode, the process ends).
void condition_destroyed_with_waiters(const void* cond, unsigned waiters) noexcept;

// Prints a finding made outside the engine; in abort mode, ends the process.
void report_finding(const std::string& text) noexcept;

// Checked mode: pools whose workers wait on their own pool. A worker waits
// on its own pool while it waits without a deadline for a task of the pool
// that is not over, or for room in the pool's full queue; the tasks of a
// pool are made ready only by its workers (or dropped by a cancel or a
// shutdown_now), so when every worker waits so, none ever goes on.
//
// The pool as its mutex holder sees it: `id` names it, `queue_full` says
// whether its queue is full and open now (a wait for room then counts).
struct pool_view {
    const void* id;
    const std::string& name;
    const std::vector<std::shared_ptr<thread_data_base>>& workers;
    bool queue_full;
};

// The calling thread, a worker of `pool`, begins (or, waiting for room,
// goes back to) a wait on the pool's task `task` (null: for room in the
// queue). When every other worker already waits on the pool, the wait is
// not recorded and the finding's text is returned; otherwise it is recorded
// (shown in the report) and the text is empty. Called with the pool's mutex
// held, which keeps the pool's tasks and queue as `pool` says.
std::string pool_wait_beginning(const pool_view& pool, const void* task);
// The calling thread's recorded wait on its pool is over.
void pool_wait_ended() noexcept;
// The pool's task `task` is over: waits on it no longer count. Called with
// the pool's mutex held.
void pool_task_over(const void* pool, const void* task) noexcept;

// Starts the hang watchdog when QEN_KELVO_HANG_REPORT asks for it (read
// once, when the library is loaded; hang_watchdog.cpp).
void start_hang_watch_from_environment() noexcept;

}  // namespace diag
}  // namespace detail
}  // namespace qen_kelvo

#endif
