// qen_kelvo/diagnostics.hpp
//
// The checked mode and the report of who waits on what.
//
// Checked mode. Off by default, and then free: the blocking locks and the
// unlocks of every mutex kind (the read-write locks' shared ones too) cost
// what they cost without it, every try and timed try one predicted branch. Switched on for the whole
// process by the environment variable QEN_KELVO_CHECKS, read once when the
// library is loaded ("report" or "abort"; "off", empty or unset: off), or by
// set_checks() at any time. In checked mode every library mutex kind
// (mutex, timed_mutex, recursive_mutex, recursive_timed_mutex,
// shared_mutex, shared_timed_mutex), through every lock type and through
// std::lock / std::scoped_lock, and the library's own locks, are watched
// for these findings:
//   - lock-order cycle: an acquisition that closes a cycle in the graph of
//     orders seen so far ("held A while taking B"), on any thread and at any
//     earlier time, even when nothing deadlocks on this run. Reported once
//     per cycle, with each edge's thread, where it took the mutex it holds
//     (one frame) and the stack where it takes the next ("is taking" for
//     the acquisition that closes the cycle, "took" for the earlier ones);
//     the acquisition then goes on. A mutex that is destroyed leaves the
//     graph.
//   - self-deadlock: a blocking lock of a non-recursive mutex that the
//     calling thread holds (exclusively, or shared for lock_shared), and a
//     once region entered again by its own initialiser: lock_error with
//     resource_deadlock_would_occur instead of a hang.
//   - stray unlock: an unlock (or unlock_shared) by a thread that does not
//     hold the mutex (so): lock_error with operation_not_permitted; the
//     mutex is left as it was.
//   - a mutex destroyed while held, and a condition wait whose mutex the
//     calling thread does not hold: reported.
//   - deadlock through joins and locks: a join, or a blocking lock that
//     would block, that closes a cycle of waits in which each thread joins
//     the next or waits for a mutex that the next holds (for a joiner, a
//     mutex it held before the join began; the join's own locks are given
//     back by its wait): the join throws thread_resource_error, the lock
//     lock_error, both with resource_deadlock_would_occur; the report names
//     every thread, what it waits for and what it holds. A lock is looked
//     at only while some thread joins, and only when a try finds the mutex
//     taken. Waits whose waker is not known (conditions, semaphores) are no
//     part of it.
//   - join cycle: a join that would close a cycle of joins throws
//     thread_resource_error with resource_deadlock_would_occur; the report
//     names the threads of the cycle.
//   - pool self-wait: a worker's wait without a deadline on a future of a
//     task of its own thread_pool, or for room in its own pool's full
//     queue, that would make every worker of the pool wait on the pool
//     itself throws thread_resource_error with resource_deadlock_would_occur;
//     the report names the pool and each worker with what it waits for
//     (qen_kelvo/thread_pool.hpp has the rule and the texts).
// Each finding is printed to standard error as one block that starts with
// "qen_kelvo checks: " and ends with a line "  fix: ..." on how to mend it;
// the first lines are
//   qen_kelvo checks: lock-order cycle of <n> mutexes: <address> -> ... -> <address>
//     now: <thread> is taking <mutex> while holding <mutex>
//       <mutex> was taken at
//         <one frame>
//       <mutex> is being taken at
//         <stack>
//     seen: <thread> took <mutex> while holding <mutex>   (and its two sites)
//   qen_kelvo checks: self-deadlock: <thread> locks <mutex>, which it holds, at
//   qen_kelvo checks: deadlock: <n> threads wait for one another, and none can go on:
//     <thread> is joining <thread>; holds <address> exclusive   (or)
//     <thread> waits for <mutex>, held by <thread>
//     the wait refused, by <thread>, at
//   qen_kelvo checks: join cycle: <thread> joins <thread>, which joins ...; the last join, at
//   qen_kelvo checks: stray unlock: <thread> unlocks <mutex>, which it does not hold (...), at
//   qen_kelvo checks: <mutex> destroyed while held by <thread>, by <thread> at
//   qen_kelvo checks: pool self-wait: every worker of pool "<name>" would wait on the pool itself, ...
// A stack frame reads `#<n> <address> in <function>+<offset>
// (<object>+<offset>) at <file>:<line>`, its function read from the
// object's symbol table (the full one where the object keeps it), without
// ` in ...` where no table names it, and without ` at ...` where the
// library was built without elfutils' libdw, the system has no libdw.so.1
// to load or the object has no debug information (a lock of these headers inlined into a program's function
// shows the program's line that called it). A mutex reads `mutex
// <address>`, or `mutex "<name>" (<address>)` once named with name(); a
// thread reads `thread "<name>" (native id <n>)`, or `thread <native id>`
// for one that was never named (it carries the process's own name). The
// user's guide ("Finding deadlocks") shows a real report of each kind, and
// a test compares them with what is printed. With `checks::report` the program goes on where it
// can (the throws above are made in both modes); with `checks::abort` the
// process is aborted after the print.
//
// Switch at a quiet moment: holds taken while the checks were off are
// unknown to them, so a hold taken before set_checks() turned them on and
// released after it is reported as a stray unlock.
//
// Who waits on what. thread_report() works in every mode and returns one
// line per live thread that the library keeps a record for (library
// threads, and other threads that used the library's interruption, storage
// or exit functions), per other thread while it waits in the library, and
// in checked mode per thread that used a library mutex:
//   <thread>, interruption <enabled|disabled>[, interruption pending]: <state>
// where <state> is `running`, `waiting on condition <address>`, `sleeping
// until <time>` (UTC), `joining <thread>` (`joining a thread that has
// ended` once it has gone) or (checked mode)
// `waiting for <mutex>`, `waiting on a task of its own pool
// "<name>"` or `waiting for room in the queue of its own pool "<name>"`
// (a pool's worker, in the waits the pool self-wait finding counts),
// followed in checked mode by
// `; holds <address> exclusive, <address> shared...` (a named mutex as
// `"<name>" (<address>)`) when the thread holds library mutexes.
//
// The hang watchdog. Off by default, with no thread. Started by the
// environment variable QEN_KELVO_HANG_REPORT=<seconds>, read once when the
// library is loaded (a decimal number; "0", "off", empty or unset: off; any
// other text is reported and ignored), or by report_hangs_after(). A thread
// of its own looks at the waits the thread report shows, an eighth of the
// threshold apart (within 10 ms and 1 s); once some thread has stayed in
// one library wait for the threshold, it prints to standard error
//   qen_kelvo hang: all threads are blocked, none with a deadline: deadlock!
// (only when every thread of the process but the watchdog is in a library
// wait that no deadline ends), then
//   qen_kelvo hang: <n> threads blocked in the library for <threshold> s or longer: <thread>, ...
//     cycle: <thread> waits for <mutex>, held by <thread>, which joins <thread>, ...
//     <the thread report, a line per thread, in the order of native ids>
// with a `cycle:` line per cycle of waits among the blocked threads. A wait
// that a report showed never makes another; a later wait that passes the
// threshold makes a new report. With the checks off, lock waits are not
// seen (such a thread reads `running`), so cycles are those of joins. In
// checked mode a join or blocking lock that would close a cycle of joins
// and lock waits is refused before it blocks, so a `cycle:` line there
// shows only a cycle the checks did not see forming: through a join begun
// while the checks were off, or a join or lock whose check found no
// memory; the hangs it reports are those without such a cycle (a thread
// that holds a mutex and waits on a condition no one notifies while others
// block taking the mutex; a refused thread that then waits for good), with
// the holds and lock waits in the thread lines. It costs a wait nothing:
// waits already count themselves for the report.
//
// Thread safety: every function here may be called from any thread at any
// time; none is an interruption point.
#ifndef QEN_KELVO_DIAGNOSTICS_HPP
#define QEN_KELVO_DIAGNOSTICS_HPP

#include <qen_kelvo/config.hpp>
#include <qen_kelvo/detail/lock_checks.hpp>

#include <chrono>
#include <string>

namespace qen_kelvo {
namespace diagnostics {

enum class checks { off, report, abort };

// Switches the checked mode. Turning it on starts with no holds known;
// the graph of lock orders seen earlier is kept.
QEN_KELVO_API void set_checks(checks mode) noexcept;

// The mode now in force.
QEN_KELVO_API checks current_checks() noexcept;

// The report of every live thread, one line each (see above). Throws
// std::bad_alloc.
QEN_KELVO_API std::string thread_report();

// Starts the hang watchdog, or gives it a new threshold: once some thread
// has stayed `threshold` or longer in one library wait, the hang report
// (above) is printed. A threshold of zero or less is report_hangs_off().
// Throws thread_resource_error with the error number of pthread_create
// ("qen_kelvo::diagnostics::report_hangs_after failed in pthread_create")
// when the watchdog's thread cannot be started.
QEN_KELVO_API void report_hangs_after(std::chrono::nanoseconds threshold);

// Stops the hang watchdog, if it runs, and joins its thread.
QEN_KELVO_API void report_hangs_off() noexcept;

// Names mutex `m` (any mutex kind) in the findings and the thread report,
// which then show it as `mutex "<text>" (<address>)`, until it is named
// again (an empty text takes the name away) or destroyed in checked mode.
// With the checks off it costs one load and records nothing.
template <class Mutex>
void name(const Mutex& m, const char* text) noexcept;

}  // namespace diagnostics

namespace runtime {

// A wait made in a header on the library's own primitives shows itself in
// the thread report as a wait on the user's object rather than on the
// primitive inside it (condition_variable_any shows itself, not its inner
// condition): show_condition_wait(c) shows the calling thread as waiting on
// condition `c` and returns true, unless a wait is shown already (the outer
// one stays shown; false); end_shown_wait() ends a wait shown that way.
QEN_KELVO_API bool show_condition_wait(const void* cond) noexcept;
QEN_KELVO_API void end_shown_wait() noexcept;

// diagnostics::name() with the checks on.
QEN_KELVO_API void name_mutex(const void* m, const char* text) noexcept;

}  // namespace runtime

template <class Mutex>
void diagnostics::name(const Mutex& m, const char* text) noexcept {
    if (detail::lock_checks_on()) runtime::name_mutex(&m, text);
}
}  // namespace qen_kelvo

#endif
