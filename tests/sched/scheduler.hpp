// scheduler.hpp -- a deterministic scheduler for the protocol tests.
//
// The shared object qk_scheduler runs the threads of a test one at a time
// and chooses, at every scheduling point, which of them goes on. The
// scheduling points are:
//   * every operation of a detail::atomic in the scheduled library (the
//     library compiled with QEN_KELVO_SCHEDULED_TESTS; the object defines
//     qen_kelvo_scheduling_point());
//   * every native call the protocols make, which this object interposes as
//     the test-only POSIX interposer does: pthread_mutex_lock, _trylock,
//     _timedlock, _clocklock, _unlock, pthread_cond_wait, _timedwait,
//     _clockwait, _signal, _broadcast, and sched_yield;
//   * the futex calls of the library's parks (the scheduled library sends
//     them here through qen_kelvo_scheduled_futex_wait and _wake).
// Calls from threads that take no part in the schedule (and all calls while
// no schedule runs) go straight to the C library.
//
// The native calls are modelled, not made blocking: a lock that is taken
// makes its thread blocked on the mutex until an unlock of it; a condition
// wait releases the mutex and makes its thread blocked on the condition until
// a signal (the longest waiter first) or a broadcast, then takes the mutex
// again; a FUTEX_WAIT checks the word and blocks its thread in one step,
// until a FUTEX_WAKE of that address (the longest waiters first, as many
// as asked); sched_yield is a scheduling point only. Time is virtual: a timed
// wait or timed lock times out only when every thread of the schedule is
// blocked (the lowest-numbered timed waiter first), so a test with timed
// waits still ends. When every thread is blocked and none waits with a
// deadline, the schedule has deadlocked: the scheduler prints the state of
// each thread and the schedule, and ends the program with status 1. A
// schedule of more than `max_steps` scheduling points is reported the same
// way (a livelock).
//
// Strategies (settings::how):
//   * random: at each point, a thread chosen uniformly among the runnable
//     ones, from a seed per schedule;
//   * pct: probabilistic concurrency testing: each thread has a random
//     priority, the highest-priority runnable thread runs, and at depth-1
//     random points the running thread drops below all others;
//   * exhaustive: every schedule with at most `preemptions` preemptions (a
//     switch away from a thread that could have gone on), depth first.
//
// A schedule is the list of choices made at points where two or more threads
// could run. A failing schedule is printed as a line
//     QK_SCHED_REPLAY='<choices>'
// (thread numbers separated by commas, 'N*k' for k choices of N in a row)
// and running the same test program (the same test, --gtest_filter) with
// that variable in its environment runs exactly that schedule, once (past
// its end, should the code have changed, the running thread goes on).
//
// Use-after-destroy. mark_destroyed(p, n) declares the bytes [p, p+n) gone
// until clear_destroyed(): any later scheduling point on an atomic or a native
// object in that range is a failure of the schedule, reported by failure().
#ifndef QK_SCHED_SCHEDULER_HPP
#define QK_SCHED_SCHEDULER_HPP

#include <cstddef>
#include <cstdint>
#include <string>

namespace qk_sched {

enum class strategy { random, pct, exhaustive };

struct settings {
    strategy how = strategy::pct;
    unsigned long schedules = 10000;  // random and pct: schedules to run
    unsigned depth = 3;               // pct: the bug depth d
    unsigned preemptions = 2;         // exhaustive: the bound k
    std::uint64_t seed = 1;           // random and pct: the first schedule's seed
    unsigned long max_steps = 200000; // scheduling points per schedule
};

// One exploration at a time, driven by a harness (explore.hpp):
//   begin(settings, name); while (next_schedule(n)) { start n threads that
//   call attach(i) first and finish() last; go(); join them; check }; end().
void begin(const settings& s, const char* name);
bool next_schedule(unsigned threads);
void attach(unsigned index);  // the calling thread becomes thread `index`
void go();                    // all threads started: the schedule runs
void finish();                // the calling thread's body is over; returns when the schedule is
void end();

// What the last schedule was: strategy, seed and the replay line.
std::string describe();
// Schedules run since begin(); whether an exhaustive search went through all.
unsigned long schedules_run();
bool complete();
// Whether the last schedule replayed QK_SCHED_REPLAY.
bool replaying();

// The first failure the scheduler itself saw in the last schedule (a use of
// destroyed storage), empty when none.
std::string failure();

void mark_destroyed(const void* p, std::size_t n);
void clear_destroyed();

// Whether this process's native calls reach the scheduler (false under a
// sanitizer runtime that intercepts them first).
bool interposed();

}  // namespace qk_sched

#endif
