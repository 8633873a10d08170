// The texts of the checked mode's findings and of the thread report: thread
// names, stacks and their symbols. Only the engine (diagnostics.cpp) and the
// report use these.
#ifndef QEN_KELVO_SRC_THREAD_DIAGNOSTICS_TEXT_HPP
#define QEN_KELVO_SRC_THREAD_DIAGNOSTICS_TEXT_HPP

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qen_kelvo {
namespace detail {

class thread_data_base;

namespace diag {

// Who took a lock-order edge, and where.
struct acquisition {
    pid_t tid = 0;
    std::string name;
    std::vector<void*> stack;  // where the next mutex is taken
    void* held_site = nullptr;  // where the held mutex was taken (one frame), if known
};

struct cycle_edge {
    const void* from;
    const void* to;
    const acquisition* by;
};

// One thread as the report shows it.
struct thread_snapshot {
    pid_t tid = 0;
    std::shared_ptr<thread_data_base> record;
    int wait_kind = 0;
    const void* wait_object = nullptr;
    std::int64_t wait_until = 0;
    std::uint32_t wait_serial = 0;  // the same while the thread stays in one wait
    bool wait_timed = false;        // the wait has a deadline
    pid_t joining_tid = 0;
    // The threads this one waits for: the one it joins, or (checked mode)
    // those that hold the mutex it waits for.
    std::vector<pid_t> waits_for;
    struct held {
        const void* mutex;
        bool shared;
    };
    std::vector<held> holds;
    // Checked mode: the thread waits on its own pool (named so), for a task
    // of it or, `pool_room`, for room in its queue.
    bool pool_waiting = false;
    bool pool_room = false;
    std::string pool_name;
};

// One worker of a pool whose every worker waits on the pool: `task` is the
// task it waits for, null when it waits for room in the queue.
struct pool_waiter {
    pid_t tid;
    const void* task;
};

// Every thread the engine knows of (in checked mode also those without a
// record); takes the engine's mutex.
std::vector<thread_snapshot> snapshot_threads();

// The thread report's lines for `threads`.
std::string report_lines(const std::vector<thread_snapshot>& threads);

// Writes `text` to standard error in one call.
void print_finding(const std::string& text) noexcept;

// The calling thread's name; `thread "<name>" (native id <tid>)` for any
// live thread of the process.
std::string current_thread_name();
std::string thread_text(pid_t tid);
// `thread "<name>" (native id <tid>)`, or `thread <tid>` for a thread that
// carries the process's own name (one that was never named).
std::string thread_text(pid_t tid, const std::string& name);

// The names given with diagnostics::name(): `mutex "<name>" (<address>)`
// for a named mutex, `mutex <address>` otherwise.
void set_mutex_name(const void* m, const char* text);
void forget_mutex_name(const void* m) noexcept;
std::string mutex_text(const void* m);

// The calling thread's stack, less its `skip` innermost frames.
void capture_stack(std::vector<void*>& frames, int skip);
// Readies the fast stack walk where the system has one; called, with no
// lock held, before the checks are switched on.
void prepare_stack_capture() noexcept;

std::string lock_order_text(const std::vector<cycle_edge>& edges);
std::string self_deadlock_text(pid_t tid, const void* m, bool shared, bool held_shared);
std::string stray_unlock_text(pid_t tid, const void* m, bool shared, const std::string& holder);
// `waiters`: how many threads wait to take `m`.
std::string destroyed_text(const void* m, const std::string& holder, std::size_t waiters);
// Condition `cond` destroyed with `waiters` waits inside it; `shown` are the
// threads shown waiting on it.
std::string condition_destroyed_text(const void* cond, unsigned waiters, const std::vector<pid_t>& shown);
std::string condition_text(pid_t tid, const void* cond, const void* m, const std::string& holder);
std::string once_text(pid_t tid, const void* flag);
std::string join_cycle_text(const std::vector<pid_t>& cycle);

// One thread of a cycle of waits: it joins the thread `joined_tid` (0: one
// that has ended), waits for the future whose state is `future` (its task
// run by the next member), or waits for `mutex`, and holds `holds`.
struct wait_cycle_member {
    pid_t tid = 0;
    bool joins = false;
    pid_t joined_tid = 0;
    const void* future = nullptr;
    const void* mutex = nullptr;
    std::vector<thread_snapshot::held> holds;
};
// `cycle` starts with the calling thread, whose wait is refused; each
// member waits for the next, the last for the first.
std::string wait_cycle_text(const std::vector<wait_cycle_member>& cycle);
// `waiters` ends with the calling thread, whose wait is refused.
std::string pool_self_wait_text(const std::string& pool, const std::vector<pool_waiter>& waiters);

}  // namespace diag
}  // namespace detail
}  // namespace qen_kelvo

#endif
