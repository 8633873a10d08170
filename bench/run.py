#!/usr/bin/env python3
"""Build the benchmarks in release mode, run them, and write the report.

    python3 bench/run.py [--quick] [--build-dir DIR] [--repetitions N] [--min-time SECONDS]

Configures a Release build with the benchmarks on (tests and examples off),
builds every benchmark program of bench/ (each bench/<name>_bench.cpp, as
bench/CMakeLists.txt builds them), runs each with JSON output and repeated
runs, and computes, for every pair of an operation of this library and its
peer, the ratio of their median times (this library's over the peer's; below
1 means faster) with the spread of the repetitions beside it. Same-work pairs
whose spread straddles the flagging threshold are run again, alone and with
more repetitions. It prints the ratio table and writes docs/benchmarks.md
(machine, ratios, scaling curves, memory per thread, what each gap pays for,
findings, raw figures) and one SVG plot per curve (docs/benchmarks_*.svg),
keeping the block between the compile-cost markers of the old report.

--quick runs everything with few, short repetitions (well under a minute
of benchmark time on an idle machine), for a check that all programs run;
its figures are not fit for the report's conclusions.

Needs CMake, a C++ compiler, Google Benchmark (Debian: libbenchmark-dev) and
matplotlib (Debian: apt-get install python3-matplotlib; or pip install
matplotlib).
"""

import argparse
import glob
import json
import math
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH_DIR = os.path.join(SOURCE_DIR, "bench")
THREAD_COUNTS = [1, 2, 4, 8]
# A same-work ratio beyond this is flagged in the report.
RATIO_THRESHOLD = 1.10
# Thread start and join may cost this much more than std::thread's.
START_JOIN_THRESHOLD = 1.15
# A curve of this library that ends worse than its peer by more than this,
# at the largest size, is said to bend away and its cause is named.
BEND_THRESHOLD = 1.5
COMPILE_COST_BEGIN = "<!-- compile-cost:begin -->"
COMPILE_COST_END = "<!-- compile-cost:end -->"

# Families that have their own section of the report instead of a ratio.
REPORTED_ELSEWHERE = {"thread_memory", "thread_memory_context", "thread_rss"}

SAME = "same work"
PRICE = "feature price"
UNCLASSIFIED = "not classified"


def programs():
    """Every benchmark program: one per bench/<name>_bench.cpp, as CMake builds them."""
    return sorted(os.path.splitext(os.path.basename(p))[0]
                  for p in glob.glob(os.path.join(BENCH_DIR, "*_bench.cpp")))


def mutex_name(impl, threads):
    return "mutex_lock_unlock/%s/real_time/threads:%d" % (impl, threads)


# One row per pair: (operation, library benchmark, peer, peer benchmark,
# metric, kind, threshold). The metric "time" is the median wall time per
# iteration; any other metric is a user counter of the benchmark. A row with
# a threshold is flagged when its ratio exceeds it.
ROWS = [
    ("mutex lock+unlock, uncontended", mutex_name("qen_kelvo", 1),
     "std::mutex", mutex_name("std", 1), "time", SAME, RATIO_THRESHOLD),
    ("mutex lock+unlock, uncontended", mutex_name("qen_kelvo", 1),
     "pthread_mutex_t", mutex_name("pthread", 1), "time", SAME, RATIO_THRESHOLD),
]
for _n in THREAD_COUNTS[1:]:
    ROWS += [
        ("mutex lock+unlock, %d threads contending" % _n, mutex_name("qen_kelvo", _n),
         "std::mutex", mutex_name("std", _n), "time", SAME, RATIO_THRESHOLD),
        ("mutex lock+unlock, %d threads contending" % _n, mutex_name("qen_kelvo", _n),
         "pthread_mutex_t", mutex_name("pthread", _n), "time", SAME, RATIO_THRESHOLD),
    ]
ROWS += [
    ("unique_lock construct+destroy", "unique_lock/qen_kelvo/real_time",
     "std::unique_lock", "unique_lock/std/real_time", "time", SAME, RATIO_THRESHOLD),
    ("notify_all, no waiter", "notify_all_no_waiter/qen_kelvo/real_time",
     "std::condition_variable", "notify_all_no_waiter/std_cv/real_time", "time", PRICE, None),
    ("notify_all, no waiter", "notify_all_no_waiter/qen_kelvo/real_time",
     "std::condition_variable_any", "notify_all_no_waiter/std_cv_any/real_time", "time", SAME,
     RATIO_THRESHOLD),
    ("condition ping-pong, one round trip", "condition_ping_pong/qen_kelvo/real_time",
     "std::condition_variable", "condition_ping_pong/std_cv/real_time", "time", PRICE, None),
    ("condition ping-pong, one round trip", "condition_ping_pong/qen_kelvo/real_time",
     "std::condition_variable_any", "condition_ping_pong/std_cv_any/real_time", "time", SAME,
     RATIO_THRESHOLD),
    ("thread start+join, empty body", "thread_start_join/qen_kelvo/real_time",
     "std::thread", "thread_start_join/std/real_time", "time", PRICE, START_JOIN_THRESHOLD),
    ("thread start+join, empty body", "thread_start_join/qen_kelvo/real_time",
     "pthread_create+pthread_join", "thread_start_join/pthread/real_time", "time", PRICE, None),
    ("call_once, completed flag", "call_once_done/qen_kelvo/real_time",
     "std::call_once", "call_once_done/std/real_time", "time", SAME, RATIO_THRESHOLD),
    ("enter_once_region, completed flag", "call_once_done/qen_kelvo_enter_once_region/real_time",
     "std::call_once", "call_once_done/std/real_time", "time", SAME, RATIO_THRESHOLD),
    ("interruption_point(), enabled, no request", "interruption_point/qen_kelvo/real_time",
     "std::stop_token::stop_requested()", "interruption_point/std_stop_requested/real_time",
     "time", PRICE, None),
    ("current record lookup", "thread_lookup/qen_kelvo_current_record/real_time",
     "pthread_getspecific", "thread_lookup/pthread_getspecific/real_time", "time", PRICE, None),
    ("current record lookup", "thread_lookup/qen_kelvo_current_record/real_time",
     "thread_local", "thread_lookup/thread_local/real_time", "time", PRICE, None),
    ("thread_specific_ptr::get()", "thread_lookup/qen_kelvo_thread_specific_ptr_get/real_time",
     "pthread_getspecific", "thread_lookup/pthread_getspecific/real_time", "time", PRICE, None),
    ("thread_specific_ptr::get()", "thread_lookup/qen_kelvo_thread_specific_ptr_get/real_time",
     "thread_local", "thread_lookup/thread_local/real_time", "time", PRICE, None),
    ("sleep_for(1 ms): time slept beyond it", "sleep_for_1ms/qen_kelvo/real_time",
     "std::this_thread::sleep_for", "sleep_for_1ms/std/real_time", "overshoot_us", SAME,
     RATIO_THRESHOLD),
    ("no_interruption_point::sleep_for(1 ms): beyond it",
     "sleep_for_1ms/qen_kelvo_no_interruption_point/real_time",
     "std::this_thread::sleep_for", "sleep_for_1ms/std/real_time", "overshoot_us", SAME,
     RATIO_THRESHOLD),
    ("hardware_concurrency()", "processor_count/qen_kelvo_hardware_concurrency/real_time",
     "std::thread::hardware_concurrency()", "processor_count/std_hardware_concurrency/real_time",
     "time", SAME, RATIO_THRESHOLD),
    ("physical_concurrency()", "processor_count/qen_kelvo_physical_concurrency/real_time",
     "std::thread::hardware_concurrency()", "processor_count/std_hardware_concurrency/real_time",
     "time", PRICE, None),
    ("physical_concurrency()", "processor_count/qen_kelvo_physical_concurrency/real_time",
     "reading /proc/cpuinfo, unparsed", "processor_count/read_proc_cpuinfo/real_time",
     "time", PRICE, None),
    ("wake-up of a condition wait: interrupt()", "wake_latency_condition_wait/qen_kelvo/manual_time",
     "std::condition_variable::notify_all", "wake_latency_condition_wait/std/manual_time",
     "time", PRICE, None),
    ("wake-up of a condition wait: notify_all", "wake_latency_condition_wait/qen_kelvo_notify_all/manual_time",
     "std::condition_variable::notify_all", "wake_latency_condition_wait/std/manual_time",
     "time", PRICE, None),
    ("wake-up of a sleep: interrupt()", "wake_latency_sleep/qen_kelvo/manual_time",
     "notify_all of a std timed wait", "wake_latency_sleep/std/manual_time", "time", PRICE, None),
    ("wake-up of a timed wait: notify_all", "wake_latency_sleep/qen_kelvo_notify_all/manual_time",
     "notify_all of a std timed wait", "wake_latency_sleep/std/manual_time", "time", PRICE, None),
    ("wake-up of a join: interrupt()", "wake_latency_join/qen_kelvo/manual_time",
     "std::condition_variable::notify_all", "wake_latency_join/std/manual_time", "time", PRICE, None),
]

# The curves: family -> (title, what one iteration is, x label, peers as
# (implementation, label), y metric, y label). The metric "time" plots the
# median time per iteration; "throughput" plots millions of iterations per
# second (the inverse of the time, for runs on several threads).
CURVES = {
    "notify_all_waiters": (
        "notify_all waking N waiters",
        "one notify_all until the last of N waiters holds the mutex again",
        "waiters N", [("qen_kelvo", "qen_kelvo::condition_variable"),
                      ("std_cv_any", "std::condition_variable_any"),
                      ("std_cv", "std::condition_variable")],
        "time", "time per notify_all"),
    "start_join_n": (
        "Starting and joining N threads at once",
        "start N threads with empty bodies, then join them all",
        "threads N", [("qen_kelvo", "qen_kelvo::thread"), ("std", "std::thread")],
        "time", "time per batch"),
    "exit_drain": (
        "Thread-end drain with K exit callbacks and K storage slots",
        "from the end of the body to the end of the last of 2K functions run at thread end",
        "K", [("qen_kelvo", "qen_kelvo: K at_thread_exit + K thread_specific_ptr"),
              ("std_thread_local", "std::thread: 2K thread_local objects")],
        "time", "drain time"),
    "tss_get_live_slots": (
        "thread_specific_ptr::get() with K live slots",
        "one lookup, the slots visited in a fixed shuffled order",
        "live slots K", [("qen_kelvo", "qen_kelvo::thread_specific_ptr::get()"),
                         ("std_pthread_getspecific", "pthread_getspecific")],
        "time", "time per lookup"),
    "worker_pool": (
        "A worker pool woken by notify_one",
        "%s tasks submitted one by one (push under the mutex, then notify_one), until all have "
        "run" % 256,
        "workers", [("qen_kelvo", "qen_kelvo::condition_variable"),
                    ("std", "std::condition_variable"),
                    ("std_cv_any", "std::condition_variable_any")],
        "time", "time per batch"),
    "mutex_scaling": (
        "Contended mutex throughput",
        "lock, increment a shared counter, unlock, on every thread",
        "threads", [("qen_kelvo", "qen_kelvo::mutex"), ("std", "std::mutex")],
        "throughput", "million lock+unlock per second"),
    "mutex_lock_unlock": (
        "Contended mutex throughput, 1 to 8 threads",
        "lock, increment a shared counter, unlock, on every thread",
        "threads", [("qen_kelvo", "qen_kelvo::mutex"), ("std", "std::mutex"),
                    ("pthread", "pthread_mutex_t")],
        "throughput", "million lock+unlock per second"),
}

# Where a curve bends away from its peer's: the step that costs it.
CURVE_CAUSES = {
    "tss_get_live_slots":
        "Every `get()` looks the record up through the registry's key and then searches the "
        "thread's ordered map of slots (`find_tss_data`, a `std::map` keyed by the slot's "
        "address), as the storage lookup's steps fix it: the search costs about log2 K "
        "comparisons and, once the map no longer fits the first-level cache, a cache miss per "
        "level, while `pthread_getspecific` indexes an array and stays flat. The curve is the "
        "price of that data structure, which gives every slot a cleanup function run in key "
        "order at any thread's exit; a hashed or indexed table would flatten it, but the "
        "drain's ascending key order is part of the contract.",
    "exit_drain":
        "The drain (the registry's thread-end steps) walks the exit-callback list newest "
        "first, with a virtual call and two deletes per callback, and then the storage map "
        "in ascending key order; because a cleanup may change the map, each next entry is "
        "found again by key (`upper_bound`, log K) and each cleanup function is held by a "
        "`shared_ptr` copy for its call (two atomic operations), so the storage half costs "
        "K log K; the thread_local peer runs glibc's flat list of destructors. Both curves "
        "are close to linear at these sizes; the gap per function is those searches, frees "
        "and reference counts, which the drain's contract (a cleanup may add or erase "
        "slots) asks for.",
    "mutex_lock_unlock":
        "No step of this library: `mutex::lock` and `unlock` are one glibc call each, and "
        "the control pair `std::mutex` against `pthread_mutex_t` (the same glibc mutex) moves "
        "as far; under contention the unfair glibc mutex makes the throughput depend on "
        "which thread wins, not on the wrapper.",
    "mutex_scaling":
        "No step of this library: see the contended mutex above; the curves are the same "
        "glibc mutex.",
    "worker_pool":
        "Each task is one `notify_one` (the condition's inner mutex around the signal) and "
        "one wait of a library thread, an armed interruption point (record lookup, "
        "`state_mutex` twice, the inner mutex, and the pass-on `notify_one` of a waiter "
        "that leaves by `thread_interrupted`); with many workers the inner mutex is one more "
        "lock that the submitter and every waking worker meet, which makes woken workers "
        "block again: `std::condition_variable_any`, which has the same inner mutex, blocks "
        "as often or more and is the slower of the two.",
    "notify_all_waiters":
        "Each of the N woken waiters of this library leaves an armed interruption point: it "
        "takes its own `state_mutex` to withdraw the published condition and passes "
        "`interruption_point()`, and all N contend for the caller's mutex and the condition's "
        "inner mutex; `std::condition_variable` wakes them with one futex operation and no "
        "inner mutex, as `std::condition_variable_any` (which has an inner mutex too and "
        "stays level with this library) shows. With one waiter the standard waiter's path "
        "back into its wait is so short that the next broadcast often finds it before it "
        "sleeps, so the N = 1 point measures no sleep at all for it.",
    "start_join_n":
        "Each thread of this library allocates its record (two mutexes, two conditions, the "
        "storage map) and its joiner blocks twice, on `finish_condition` and in "
        "`pthread_join`; with N threads ending at once the joins also meet the ending threads "
        "at their `state_mutex`.",
}

NOTES = [
    ("mutex lock+unlock",
     "Nothing more: `mutex::lock` and `unlock` are inline calls of `pthread_mutex_lock` and "
     "`pthread_mutex_unlock` with an `EINTR` retry loop and a result check that throws "
     "`lock_error`; `std::mutex` makes the same calls (and checks the lock's result too). "
     "Under contention all three are the same glibc mutex, which is not fair (a thread that "
     "unlocks often takes the mutex again before a woken waiter runs), so the contended "
     "figures vary from run to run and the differences between the three mutexes there are "
     "the noise of the run, not a cost of either side."),
    ("unique_lock construct+destroy",
     "Nothing more: the constructor goes through `unique_lock::lock`, which first checks for "
     "a missing mutex and for a lock already owned, as `std::unique_lock::lock` does, and "
     "the destructor unlocks if the lock owns its mutex."),
    ("notify_all, no waiter",
     "The condition takes its inner mutex around the broadcast, so that a notification "
     "cannot fall between a waiter's release of the caller's lock and its native wait, and "
     "so that `thread::interrupt` can wake a waiter without knowing the caller's mutex. "
     "`std::condition_variable::notify_all` is a bare `pthread_cond_broadcast`, which returns "
     "at once when nobody waits; `std::condition_variable_any` takes an inner mutex as this "
     "library does, and is the like-for-like peer."),
    ("condition ping-pong",
     "Each wait is an interruption point (both threads are library threads, interruption "
     "enabled): it looks the record up, locks the thread's `state_mutex` to check for a "
     "request and publish the condition, takes the inner mutex, and after waking releases "
     "it, locks `state_mutex` again to withdraw the condition, relocks the caller's lock and "
     "passes `interruption_point()` (a lookup and one more lock and unlock of `state_mutex`); "
     "each notification takes the inner mutex. The round trip itself is two wake-ups by the "
     "kernel, which cost far more, so the ratio stays near 1. A woken waiter may block once "
     "more for the inner mutex that the notifier holds during its broadcast, as with "
     "`std::condition_variable_any`; the `switches` counter of the raw figures counts the "
     "blocks per round trip."),
    ("thread start+join",
     "The library allocates the thread's record (two mutexes, two conditions, the storage "
     "map and the exit lists) with its shared control block; the new thread registers the "
     "record in the registry's key, runs the exit drain, marks itself finished under "
     "`state_mutex` and notifies `finish_condition`; the joiner waits on that condition (an "
     "interruption point), claims the join, calls `pthread_join` and notifies again. "
     "`std::thread` allocates one state object and calls `pthread_create` and "
     "`pthread_join`. The extra work is a few hundred nanoseconds beside the tens of "
     "microseconds that creating a thread costs; what shows more is blocking. A joiner that "
     "arrives before the thread has ended blocks on `finish_condition` until the ending "
     "thread notifies it, and then blocks again in `pthread_join` until the native thread "
     "has really exited, since the notification comes before the thread's own exit; now and "
     "then it also waits for the inner mutex or `state_mutex`, which the ending thread holds "
     "while it notifies. A `std::thread` join blocks once, in `pthread_join`. The join is an "
     "interruption point because of that wait on the condition. The `switches` counter of "
     "the raw figures counts the blocks."),
    ("call_once, completed flag",
     "Nothing more: a completed region costs one acquire load, which `call_once` inlines. "
     "The exported `enter_once_region` adds only the call. libstdc++'s `std::call_once` "
     "sets two thread-local pointers and calls `pthread_once` every time, so this library "
     "is the faster one here."),
    ("interruption_point()",
     "It looks up the calling thread's record, checks that interruption is enabled, and "
     "then locks and unlocks the record's `state_mutex` to read the pending request, since "
     "`thread::interrupt` sets that flag and wakes a published wait under the same lock. "
     "`std::stop_token::stop_requested()` is one atomic load of the shared stop state. The "
     "gap is the price of the lock-based request flag."),
    ("current record lookup",
     "The lookup is an exported function: a call into the shared object, the once region's "
     "load and comparison (the registry's key is made on first use) and a check that the "
     "key could be made, then `pthread_getspecific`. The POSIX key is what lets the library "
     "find, and drain at thread exit, the records of threads that it did not start. A "
     "`thread_local` in the program compiles to one load relative to the thread pointer."),
    ("thread_specific_ptr::get()",
     "The registry lookup above plus one search of the thread's ordered map of slots, keyed "
     "by the slot's address; the map is what gives every slot a cleanup function that runs "
     "at the exit of any thread, in key order. `pthread_getspecific` indexes an array, and "
     "a `thread_local` is one load."),
    ("sleep_for(1 ms)",
     "The interruptible sleep is a timed wait on the thread's own `pause_condition` (record "
     "lookup, `state_mutex`, inner mutex, a real-time deadline), so that `thread::interrupt` "
     "can end it early; `std::this_thread::sleep_for` and the library's "
     "`no_interruption_point::sleep_for` are one `nanosleep`. The time slept beyond the "
     "request is set by the kernel's timer slack and wake-up latency for all of them."),
    ("hardware_concurrency()",
     "Nothing more: `sysconf(_SC_NPROCESSORS_ONLN)` and libstdc++'s `get_nprocs()` make the "
     "same system calls (glibc opens, reads and closes \"/sys/devices/system/cpu/online\" "
     "for each), so a ratio away from 1 is the noise of those calls."),
    ("physical_concurrency()",
     "It reads and parses the whole of \"/proc/cpuinfo\" on every call, caching nothing, to "
     "count distinct (physical id, core id) pairs; `std::thread` has no such count. Most of "
     "the time is the kernel's: compare the unparsed read of the same file."),
    ("wake-up latency",
     "`thread::interrupt` locks the target's `state_mutex`, sets the request and broadcasts "
     "the condition that the target's wait published, under that condition's inner mutex; "
     "the woken target withdraws the publication under its `state_mutex`, passes the "
     "interruption point and unwinds to its handler with `thread_interrupted`, an exception "
     "throw and catch (a few microseconds of unwinding) that a notification does not pay. A "
     "notify_all of this library's condition takes the inner mutex around the broadcast; "
     "`std::condition_variable::notify_all` is a bare broadcast. All three are dominated by "
     "the kernel's wake-up of a sleeping thread on another processor. The join has no "
     "standard way to be ended early; its peer is the standard untimed condition wait, "
     "which is what a join of this library blocks in."),
    ("the scaling curves",
     "Each curve's gap is that of its single operation above, repeated: see the findings for "
     "the curves that bend away from their peers."),
    ("memory per thread",
     "A library thread allocates its record, which holds the callable, two mutexes, two "
     "conditions, the storage map and the exit lists, and separately the `shared_ptr` "
     "control block that owns it (the handle builds the `shared_ptr` from `new`); a storage "
     "slot adds its map node, and an exit callback its list node and its function object. "
     "`std::thread` allocates one state object holding the callable. The stack is mapped "
     "by glibc for both and is not counted. Building the record with `std::make_shared` "
     "(`thread::make_record` in `include/qen_kelvo/thread_handle.hpp`) would save one "
     "allocation and one free per thread; the record's memory would then stay until the "
     "last weak reference goes, which no part of the library keeps."),
]


# Same-work pairs above the threshold: the cause found in the code and the
# mend proposed for it.
GAP_CAUSES = [
    ("How the figures were made trustworthy",
     "The landed report's `unique_lock` 1.36x, a later 1.01x, and the ping-pong's 0.94x to "
     "1.33x came from unpinned threads timed in wall time on loaded machines (load average "
     "8 in the landed run): a timing thread that the scheduler preempts or moves loses wall "
     "time without doing any work, and one side of a pair can be hit more than the other. "
     "The single-thread pairs now run pinned to one fixed processor, the ping-pong's and "
     "the wake-up latency's two threads to two, repetitions are interleaved at random, the "
     "spread of the repetitions stands beside each ratio, the CPU-time ratio beside the "
     "wall-time one, and a pair whose spread straddles its threshold is run again alone "
     "with twice the repetitions."),
    ("unique_lock construct+destroy, uncontended mutex lock+unlock",
     "Counted with `perf stat -e instructions:u,cycles:u` on 20 million iterations of each, "
     "pinned with `taskset -c 12` (a scratch program with the benchmark's loop): 81 "
     "instructions and 29.4 to 31.2 cycles per construct+destroy against `std::unique_lock`'s "
     "72 instructions and 28.7 to 29.1 cycles (1.02x to 1.08x). The two loops compile to the "
     "same two calls into glibc; the 9 extra instructions are the `EINTR` retry loops of "
     "`mutex::lock` and `mutex::unlock` and the check of `pthread_mutex_unlock`'s result "
     "that throws `lock_error` (libstdc++ ignores that result). Both are the library's "
     "documented failure handling, so the gap left (under 1.10x) is what the contract "
     "fixes. A micro-mend in `include/qen_kelvo/mutex.hpp` (`mutex::lock`, "
     "`mutex::unlock`): call once, and enter the `EINTR` retry loop and the error check only "
     "when the result is not 0 (`__builtin_expect`), which keeps the retry and the throw but "
     "takes them off the path that succeeds. Tried in a scratch copy with the same program: "
     "77 instructions and 24.7 to 27.7 cycles, against 72 and 24.8 to 27.1 for "
     "`std::unique_lock` in the same session (the unchanged library: 81 and 28.9 to 30.5)."),
    ("thread start+join",
     "Counted with `perf stat -e task-clock,context-switches,instructions:u` over 20 000 "
     "starts and joins of an empty body, pinned to two processors: 4 to 6 context switches "
     "per start+join against 1.0 for `std::thread`, 45 to 58 µs of CPU time (all threads) "
     "against 26 to 42 µs, and 4480 user instructions against 2825. The cause is blocking, "
     "not work: the joiner (here the main thread, which has no record) first waits on "
     "`finish_condition` until the ending thread sets `finished`, and then blocks a second "
     "time in `pthread_join` until the native thread has really exited; the ending thread "
     "also notifies `finish_condition` while it holds `state_mutex`, so the woken joiner can "
     "block a third time on that mutex. Proposed mend, tried in a scratch copy: in "
     "`src/thread/join.cpp`, `thread::join_noexcept`, a caller that cannot be interrupted "
     "(`get_current_thread_data()` is null or its `interrupt_allowed` is false) and finds the "
     "join neither finished nor claimed claims it at once under `state_mutex` and goes "
     "straight to `pthread_join`; callers with interruption enabled keep the wait on "
     "`finish_condition`, which is their interruption point, and other joiners still wait "
     "for `join_completed`. Together with notifying `finish_condition` after unlocking "
     "`state_mutex` in `finish_thread` (`src/thread/launch.cpp`) and `reap` (join.cpp), "
     "which loses no wake-up because a waiter holds the condition's inner mutex from before "
     "it releases `state_mutex` until its native wait, the scratch copy made 1.0 context "
     "switch per start+join (as `std::thread`), 29 to 37 µs of CPU time (std: 26 to 37 µs) "
     "and 3885 user instructions. The remaining instructions are the record's (two "
     "mutexes, two conditions, the storage map: 464 heap bytes in 2 allocations against "
     "16 in 1), the registration and the drain."),
    ("condition ping-pong",
     "Pinned to two processors, both sides spend the same CPU time per round trip (38.5 µs "
     "for this library, 39.5 µs for `std::condition_variable_any`, 39.3 µs for "
     "`std::condition_variable` in a check run) and block exactly 2.00 times per round trip "
     "(the `switches` counter): the work is the same, and the round trip is two wake-ups "
     "across processors whose wall time the scheduler and the other load of the machine "
     "decide. The library's extra steps per wait (record lookup, `state_mutex` twice, the "
     "interruption point) are tens of nanoseconds beside them. No mend in the library."),
    ("contended mutex",
     "No library code at all beyond one glibc call each: compare the control pair "
     "`std::mutex` against `pthread_mutex_t` in the findings. The glibc mutex is not fair, "
     "and which thread wins a contended lock decides the throughput, so contended ratios "
     "move by more than 1.10 from run to run on either side."),
]

# ---------------------------------------------------------------------------
# Build and run


def run(cmd, **kwargs):
    print("+ " + " ".join(cmd), flush=True)
    subprocess.run(cmd, check=True, **kwargs)


def configure_and_build(build_dir, jobs, names):
    run(["cmake", "-S", SOURCE_DIR, "-B", build_dir,
         "-DCMAKE_BUILD_TYPE=Release",
         "-DQEN_KELVO_BUILD_BENCHMARKS=ON",
         "-DQEN_KELVO_BUILD_TESTS=OFF",
         "-DQEN_KELVO_BUILD_EXAMPLES=OFF",
         "-DQEN_KELVO_BUILD_FUZZERS=OFF"], stdout=subprocess.DEVNULL)
    targets = []
    for program in names:
        targets += ["--target", "qen_kelvo_" + program]
    run(["cmake", "--build", build_dir, "-j", str(jobs)] + targets)


def bench_env(args):
    env = dict(os.environ)
    if args.quick:
        env["QEN_KELVO_BENCH_QUICK"] = "1"
    if args.rss_cycles:
        env["QEN_KELVO_BENCH_RSS_CYCLES"] = str(args.rss_cycles)
    return env


def run_program(build_dir, program, out, repetitions, min_time, env, name_filter=None):
    exe = os.path.join(build_dir, "bench", "qen_kelvo_" + program)
    log = os.path.splitext(out)[0] + ".txt"
    cmd = [exe,
           "--benchmark_out=" + out,
           "--benchmark_out_format=json",
           "--benchmark_repetitions=%d" % repetitions,
           "--benchmark_min_time=%g" % min_time,
           "--benchmark_enable_random_interleaving=true"]
    if name_filter:
        cmd.append("--benchmark_filter=" + name_filter)
    with open(log, "w") as console:
        subprocess.run(cmd, check=True, stdout=console, stderr=subprocess.STDOUT, env=env)


def run_benchmarks(build_dir, names, args):
    results_dir = os.path.join(build_dir, "bench-results")
    os.makedirs(results_dir, exist_ok=True)
    outputs = []
    env = bench_env(args)
    for program in names:
        out = os.path.join(results_dir, program + ".json")
        print("running %s (%d repetitions, at least %gs each) ..."
              % (program, args.repetitions, args.min_time), flush=True)
        run_program(build_dir, program, out, args.repetitions, args.min_time, env)
        outputs.append(out)
    return outputs


def owning_program(name, outputs):
    """The program whose output holds the benchmark `name`."""
    for out in outputs:
        with open(out) as f:
            data = json.load(f)
        if any(e.get("run_name", e["name"]) == name for e in data.get("benchmarks", [])):
            return os.path.splitext(os.path.basename(out))[0]
    return None


def rerun_straddling(rows, results, contexts, outputs, build_dir, args):
    """Runs each thresholded pair whose spread straddles its threshold again, alone and
    with twice the repetitions, and takes the new figures. Returns the pairs rerun."""
    rerun = []
    record = []
    env = bench_env(args)
    results_dir = os.path.join(build_dir, "bench-results")
    for row in rows:
        if not straddles(row) or (row["qk"], row["peer"]) in rerun:
            continue
        program = owning_program(row["qk"], outputs)
        if program is None or owning_program(row["peer"], outputs) != program:
            continue
        names = [row["qk"], row["peer"]]
        pattern = "^(%s)$" % "|".join(re.escape(n) for n in names)
        out = os.path.join(results_dir, "%s-rerun-%d.json" % (program, len(rerun)))
        print("rerunning %s beside %s (spread %s straddles %.2f) ..."
              % (row["qk"], row["peer"], fmt_spread(row["spread"]), row["threshold"]), flush=True)
        run_program(build_dir, program, out, 2 * args.repetitions, args.min_time, env, pattern)
        fresh, _ = load_results([out])
        for n in names:
            if n in fresh:
                results[n] = fresh[n]
        rerun.append((row["qk"], row["peer"]))
        record.append({"qk": row["qk"], "peer": row["peer"], "output": out})
    with open(os.path.join(results_dir, "reruns.json"), "w") as f:
        json.dump(record, f, indent=1)
    return rerun


def reload_reruns(results, build_dir):
    """The reruns of an earlier run, for --report-only."""
    path = os.path.join(build_dir, "bench-results", "reruns.json")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        record = json.load(f)
    rerun = []
    for entry in record:
        fresh, _ = load_results([entry["output"]])
        for n in (entry["qk"], entry["peer"]):
            if n in fresh:
                results[n] = fresh[n]
        rerun.append((entry["qk"], entry["peer"]))
    return rerun


# ---------------------------------------------------------------------------
# Results

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


class Result:
    """The repetitions of one benchmark and their median aggregate."""

    def __init__(self, name):
        self.name = name
        self.times = []        # real time per iteration of each repetition, ns
        self.cpu_times = []    # CPU time of the timing thread per iteration, ns
        self.counters = {}     # counter name -> values of each repetition
        self.median_time = None
        self.median_counters = {}
        self.iterations = []
        self.threads = 1
        self.error = None

    def value(self, metric):
        if metric == "time":
            return self.median_time
        return self.median_counters.get(metric)

    def samples(self, metric):
        return self.times if metric == "time" else self.counters.get(metric, [])


COUNTER_KEYS_SKIPPED = {
    "name", "family_index", "per_family_instance_index", "run_name", "run_type",
    "repetitions", "repetition_index", "threads", "iterations", "real_time", "cpu_time",
    "time_unit", "aggregate_name", "aggregate_unit", "items_per_second", "bytes_per_second",
    "error_occurred", "error_message", "label",
}


def load_results(paths):
    results = {}
    contexts = []
    for path in paths:
        with open(path) as f:
            data = json.load(f)
        contexts.append(data.get("context", {}))
        for entry in data.get("benchmarks", []):
            name = entry.get("run_name", entry["name"])
            r = results.setdefault(name, Result(name))
            if entry.get("error_occurred"):
                r.error = entry.get("error_message", "error")
                continue
            scale = UNIT_NS.get(entry.get("time_unit", "ns"), 1.0)
            counters = {k: v for k, v in entry.items()
                        if k not in COUNTER_KEYS_SKIPPED and isinstance(v, (int, float))}
            if entry.get("run_type") == "aggregate":
                if entry.get("aggregate_name") == "median":
                    r.median_time = entry["real_time"] * scale
                    r.median_counters = counters
            else:
                r.times.append(entry["real_time"] * scale)
                r.cpu_times.append(entry.get("cpu_time", 0) * scale)
                r.iterations.append(entry["iterations"])
                r.threads = entry.get("threads", 1)
                for k, v in counters.items():
                    r.counters.setdefault(k, []).append(v)
    # Without repetitions there is no aggregate: the median of one is itself.
    for r in results.values():
        if r.median_time is None and r.times:
            r.median_time = statistics.median(r.times)
            r.median_counters = {k: statistics.median(v) for k, v in r.counters.items()}
    return results, contexts


def quartiles(values):
    """The lower and upper quartile of the repetitions (the extremes below four)."""
    values = sorted(values)
    if not values:
        return None, None
    if len(values) < 4:
        return values[0], values[-1]
    q = statistics.quantiles(values, n=4, method="inclusive")
    return q[0], q[2]


def ratio_spread(a, b, metric):
    """The range of the ratio over the repetitions' middle halves: this library's lower
    quartile over the peer's upper one, to its upper quartile over the peer's lower one."""
    if a is None or b is None:
        return None
    alo, ahi = quartiles(a.samples(metric))
    blo, bhi = quartiles(b.samples(metric))
    if None in (alo, ahi, blo, bhi) or blo <= 0 or bhi <= 0:
        return None
    return alo / bhi, ahi / blo


def make_row(op, qk, peer_label, peer, metric, kind, threshold, results):
    a, b = results.get(qk), results.get(peer)
    va = a.value(metric) if a else None
    vb = b.value(metric) if b else None
    ratio = va / vb if va is not None and vb not in (None, 0) else None
    cpu = None
    if metric == "time" and a and b and a.cpu_times and b.cpu_times and "manual_time" not in qk:
        ca, cb = statistics.median(a.cpu_times), statistics.median(b.cpu_times)
        cpu = ca / cb if cb > 0 else None
    return {"op": op, "qk": qk, "peer_label": peer_label, "peer": peer, "metric": metric, "cpu": cpu,
            "kind": kind, "threshold": threshold, "qk_value": va, "peer_value": vb,
            "ratio": ratio, "spread": ratio_spread(a, b, metric), "rerun": False}


def split_name(name):
    """(family, implementation, size) of a benchmark's run name; size is None for a
    single operation. Google Benchmark's suffixes (real_time, manual_time,
    iterations:, repeats:) are dropped; threads:N is the size of a threaded run."""
    parts = name.split("/")
    if len(parts) < 2:
        return None
    size = None
    for p in parts[2:]:
        if p.isdigit():
            size = int(p)
        elif p.startswith("threads:"):
            size = int(p.split(":", 1)[1])
    return parts[0], parts[1], size


def auto_rows(results):
    """Pairs that no row lists: a single operation "<case>/qen_kelvo" beside
    "<case>/std", as the programs of other parts of the library name them."""
    listed = {n for row in ROWS for n in (row[1], row[3])}
    curves = curve_data(results)
    rows = []
    for name in sorted(results):
        parsed = split_name(name)
        if not parsed or name in listed:
            continue
        family, impl, size = parsed
        if impl != "qen_kelvo" or family in curves or family in REPORTED_ELSEWHERE:
            continue
        parts = name.split("/")
        peer = "/".join([parts[0], "std"] + parts[2:])
        if peer in results and peer not in listed:
            rows.append((family + (" (%d)" % size if size is not None else ""), name,
                         "std", peer, "time", UNCLASSIFIED, RATIO_THRESHOLD))
    return rows


def ratios(results, extra_rows=()):
    return [make_row(*row, results) for row in list(ROWS) + list(extra_rows)]


def curve_data(results):
    """family -> implementation -> sorted [(size, Result)] for every family that has
    at least three sizes for this library: a curve."""
    families = {}
    for name, r in results.items():
        parsed = split_name(name)
        if not parsed or parsed[2] is None:
            continue
        family, impl, size = parsed
        families.setdefault(family, {}).setdefault(impl, []).append((size, r))
    out = {}
    for family, impls in families.items():
        if len(impls.get("qen_kelvo", [])) >= 3:
            out[family] = {impl: sorted(points, key=lambda p: p[0]) for impl, points in impls.items()}
    return out


def fmt_time(ns):
    if ns is None:
        return "n/a"
    if ns < 1e3:
        return "%.3g ns" % ns
    if ns < 1e6:
        return "%.3g µs" % (ns / 1e3)
    if ns < 1e9:
        return "%.3g ms" % (ns / 1e6)
    return "%.3g s" % (ns / 1e9)


def fmt_value(value, metric):
    if value is None:
        return "n/a"
    if metric == "time":
        return fmt_time(value)
    if metric == "overshoot_us":
        return "%.3g µs beyond" % value
    return "%.4g %s" % (value, metric)


def fmt_ratio(r):
    return "n/a" if r is None else "%.2f" % r


def flagged(row):
    return (row["threshold"] is not None and row["ratio"] is not None
            and row["ratio"] > row["threshold"])


def straddles(row):
    """True when the spread of a thresholded pair reaches across its threshold."""
    s = row["spread"]
    return row["threshold"] is not None and s is not None and s[0] <= row["threshold"] <= s[1]


# ---------------------------------------------------------------------------
# The machine


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def machine_info(build_dir, contexts):
    cpuinfo = read_text("/proc/cpuinfo")
    model = next((line.split(":", 1)[1].strip() for line in cpuinfo.splitlines()
                  if line.startswith("model name")), platform.processor() or "unknown")
    pairs, physical = set(), "0"
    for line in cpuinfo.splitlines():
        key, _, value = line.partition(":")
        key = key.strip()
        if key == "physical id":
            physical = value.strip()
        elif key == "core id":
            pairs.add((physical, value.strip()))
    hypervisor = " hypervisor" in cpuinfo
    os_name = "Linux"
    for line in read_text("/etc/os-release").splitlines():
        if line.startswith("PRETTY_NAME="):
            os_name = line.split("=", 1)[1].strip().strip('"')
    try:
        libc = os.confstr("CS_GNU_LIBC_VERSION")
    except (ValueError, OSError):
        libc = "unknown"

    compiler = "unknown"
    for path in glob.glob(os.path.join(build_dir, "CMakeFiles", "*", "CMakeCXXCompiler.cmake")):
        text = read_text(path)
        cid = re.search(r'set\(CMAKE_CXX_COMPILER_ID "([^"]*)"\)', text)
        ver = re.search(r'set\(CMAKE_CXX_COMPILER_VERSION "([^"]*)"\)', text)
        if cid and ver:
            compiler = "%s %s" % (cid.group(1), ver.group(1))
    cache = read_text(os.path.join(build_dir, "CMakeCache.txt"))
    flags = re.search(r"^CMAKE_CXX_FLAGS_RELEASE:STRING=(.*)$", cache, re.M)
    benchmark_dir = re.search(r"^benchmark_DIR:PATH=(.*)$", cache, re.M)
    gbench = "unknown"
    if benchmark_dir:
        text = read_text(os.path.join(benchmark_dir.group(1), "benchmarkConfigVersion.cmake"))
        ver = re.search(r'set\(PACKAGE_VERSION "([^"]*)"\)', text)
        if ver:
            gbench = ver.group(1)
    loads = [c.get("load_avg", [None])[0] for c in contexts if c.get("load_avg")]
    try:
        usable = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        usable = os.cpu_count()
    return {
        "cpu": model + (" (virtual machine)" if hypervisor else ""),
        "logical": os.cpu_count(),
        "usable": usable,
        "physical": len(pairs) or None,
        "kernel": "%s %s" % (platform.system(), platform.release()),
        "os": os_name,
        "libc": libc,
        "compiler": compiler,
        "flags": flags.group(1).strip() if flags else "",
        "gbench": gbench,
        "date": contexts[0].get("date", "") if contexts else "",
        "loads": loads,
    }


# ---------------------------------------------------------------------------
# Findings that depend on the build and on the run


def plt_self_calls(build_dir):
    """Names of the library's own functions that it calls through its PLT."""
    readelf = shutil.which("readelf")
    lib = os.path.join(build_dir, "libqen_kelvo_thread.so")
    if not readelf or not os.path.exists(lib):
        return None
    out = subprocess.run([readelf, "-rW", lib], capture_output=True, text=True).stdout
    names = []
    for line in out.splitlines():
        parts = line.split()
        # offset, info, type, symbol value, symbol name [+ addend]
        if len(parts) >= 5 and parts[2].endswith("JUMP_SLOT") and int(parts[3], 16) != 0:
            names.append(parts[4])
    demangled = names
    cxxfilt = shutil.which("c++filt")
    if cxxfilt and names:
        demangled = subprocess.run([cxxfilt], input="\n".join(names), capture_output=True,
                                   text=True).stdout.split("\n")
    return sorted({n.split("@")[0] for n in demangled if n})



# ---------------------------------------------------------------------------
# Findings that depend on the build and on the run


def findings(results, rows, build_dir):
    out = []
    self_calls = plt_self_calls(build_dir)
    wanted = ["get_current_thread_data", "find_tss_data", "get_tss_data"]
    if self_calls is None:
        pass
    elif any(any(w in n for w in wanted) for n in self_calls):
        listed = [n for n in self_calls if any(w in n for w in wanted)]
        out.append(
            "**Calls between the library's own functions go through its PLT.** The shared "
            "object is position-independent and its exported functions have default "
            "visibility, so the compiler must allow for another object interposing them: "
            "`thread_specific_ptr::get()` reaches `get_tss_data`, which calls `find_tss_data`, "
            "which calls `get_current_thread_data`, which calls `pthread_getspecific`, and the "
            "inner calls are indirect jumps through the PLT (%s are called that way from "
            "inside the library; %d functions defined in the library are called through its PLT in all). The same holds for "
            "`interruption_point()` and every wait, which look the record up through "
            "`get_current_thread_data`. That part of the gap is not the price of a feature: "
            "linking the library with `-Wl,-Bsymbolic-functions` binds its calls to its own "
            "functions directly, and compiling it with `-fno-semantic-interposition` lets the "
            "compiler inline `find_tss_data` into `get_tss_data` as well; neither changes what "
            "the library exports, how its data is bound, or how the POSIX functions are "
            "resolved."
            % (", ".join("`%s`" % n for n in listed), len(self_calls)))
    else:
        out.append(
            "Calls between the library's own functions are bound directly (no PLT entry for "
            "any of them), so the lookups pay one call into the shared object and no more.")

    phys = results.get("processor_count/qen_kelvo_physical_concurrency/real_time")
    raw = results.get("processor_count/read_proc_cpuinfo/real_time")
    if phys and raw and phys.median_time and raw.median_time:
        share = raw.median_time / phys.median_time
        if share >= 0.95:
            split = ("the parsing, which allocates freely, adds less than the read varies "
                     "from one repetition to the next")
        else:
            split = ("that is %.0f%% of the call; the parsing, which allocates freely, is "
                     "the rest" % (100.0 * share))
        out.append(
            "**`physical_concurrency()` is bounded by the kernel.** Reading \"/proc/cpuinfo\" "
            "without parsing it took %s and a call took %s: %s. The kernel builds the file "
            "afresh on every read, at a cost that grows with the number of processors. "
            "Nothing is cached, as the library's contract has it, so a caller that needs the "
            "count often should keep it."
            % (fmt_time(raw.median_time), fmt_time(phys.median_time), split))

    def switches(name):
        r = results.get(name)
        return r.median_counters.get("switches") if r else None

    qk_sw = switches("thread_start_join/qen_kelvo/real_time")
    std_sw = switches("thread_start_join/std/real_time")
    if qk_sw is not None and std_sw is not None:
        out.append(
            "**Start and join block more often than with `std::thread`.** Per start and join "
            "of an empty body the process blocked %.2f times with this library and %.2f times "
            "with `std::thread` (the `switches` counter). The extra block is the one described "
            "above: the joiner first waits on `finish_condition` (which makes the join an "
            "interruption point) and then in `pthread_join` for the native thread's exit, "
            "which follows the notification. It costs a wake-up, not work, and disappears when "
            "the thread has ended before the join (the join then finds `finished` set and does "
            "not wait)."
            % (qk_sw, std_sw))
    qk_pp = switches("condition_ping_pong/qen_kelvo/real_time")
    std_pp = switches("condition_ping_pong/std_cv/real_time")
    any_pp = switches("condition_ping_pong/std_cv_any/real_time")
    if None not in (qk_pp, std_pp, any_pp):
        out.append(
            "**Ping-pong blocks:** %.2f per round trip with this library, %.2f with "
            "`std::condition_variable` and %.2f with `std::condition_variable_any`."
            % (qk_pp, std_pp, any_pp))

    def ratio_of(a, b, metric="time"):
        ra, rb = results.get(a), results.get(b)
        va = ra.value(metric) if ra else None
        vb = rb.value(metric) if rb else None
        return va / vb if va is not None and vb else None

    mutex_controls = [ratio_of(mutex_name("std", n), mutex_name("pthread", n)) for n in THREAD_COUNTS]
    mutex_controls = [r for r in mutex_controls if r is not None]
    sleep_control = ratio_of("sleep_for_1ms/qen_kelvo_no_interruption_point/real_time",
                             "sleep_for_1ms/std/real_time", "overshoot_us")
    count_control = ratio_of("processor_count/qen_kelvo_hardware_concurrency/real_time",
                             "processor_count/std_hardware_concurrency/real_time")
    parts = []
    if mutex_controls:
        parts.append("`std::mutex` against `pthread_mutex_t` (the same glibc calls, no library "
                     "code at all): %.2f to %.2f over 1 to 8 threads"
                     % (min(mutex_controls), max(mutex_controls)))
    if sleep_control is not None:
        parts.append("`no_interruption_point::sleep_for` against `std::this_thread::sleep_for` "
                     "(one `nanosleep` each): %.2f" % sleep_control)
    if count_control is not None:
        parts.append("`hardware_concurrency()` against `std::thread::hardware_concurrency()` "
                     "(the same system calls): %.2f" % count_control)
    if parts:
        out.append(
            "**Pairs of identical code show the noise of this run.** %s. A same-work ratio "
            "within that distance from 1 says nothing about either side."
            % "; ".join(parts))

    spreads = []
    for n in THREAD_COUNTS[1:]:
        for impl in ("qen_kelvo", "std", "pthread"):
            r = results.get(mutex_name(impl, n))
            if r and len(r.times) > 1 and min(r.times) > 0:
                spreads.append(max(r.times) / min(r.times))
    if spreads:
        out.append(
            "**Contended figures are noisy.** Across the repetitions of one contended run, the "
            "slowest repetition took up to %.1f times as long as the fastest (median over the "
            "contended runs: %.1f). The three mutexes are the same glibc mutex doing the same "
            "work, so a contended ratio away from 1 within that spread is the noise of the "
            "run; the medians are reported."
            % (max(spreads), statistics.median(spreads)))

    for row in rows:
        if flagged(row):
            spread = row["spread"]
            certain = spread is not None and spread[0] > row["threshold"]
            out.append(
                "**%s vs %s: %s (middle half of the repetitions %s) in this run%s.** %s"
                % (row["op"], row["peer_label"], fmt_ratio(row["ratio"]), fmt_spread(spread),
                   ", after a rerun" if row["rerun"] else "",
                   ("Beyond %.2f over the whole middle half of the repetitions: a real gap, "
                    "whose cause is named under *Same-work gaps* above." % row["threshold"])
                   if certain else
                   ("The spread reaches below %.2f, so this run cannot tell the gap from the "
                    "noise; compare it with the pairs of identical code above."
                    % row["threshold"])))
    return out
def broken_invariants(results):
    """What the programs count that must come out exact: each thread end of the drain
    runs 2K functions on both sides, so that the two sides did the same work."""
    out = []
    for name, r in sorted(results.items()):
        parsed = split_name(name)
        if not parsed or parsed[0] != "exit_drain" or parsed[2] is None or not r.counters:
            continue
        for value in r.counters.get("functions_run", []):
            if abs(value - 2 * parsed[2]) > 1e-6:
                out.append("%s ran %g functions per thread end instead of %d"
                           % (name, value, 2 * parsed[2]))
                break
    return out


def fmt_spread(spread):
    return "n/a" if spread is None else "%.2f–%.2f" % spread


# ---------------------------------------------------------------------------
# Curves: where they end, and the plots


def curve_value(r, metric):
    """The plotted median and its spread (lower, upper quartile) of one point."""
    if r is None or r.median_time is None:
        return None
    lo, hi = quartiles(r.times)
    if metric == "throughput":
        # Wall time per iteration over all threads: its inverse is the throughput.
        return 1e3 / r.median_time, 1e3 / hi, 1e3 / lo
    return r.median_time, lo, hi


def bends(curves):
    """Per curve and peer: (family, peer, largest size, ratio there, ratio at the
    smallest size), the ratio oriented so that above 1 means this library is worse."""
    out = []
    for family, impls in sorted(curves.items()):
        ours = dict(impls.get("qen_kelvo", []))
        curve = CURVES.get(family)
        metric = curve[4] if curve else "time"
        for impl, points in sorted(impls.items()):
            if impl == "qen_kelvo":
                continue
            theirs = dict(points)
            common = sorted(set(ours) & set(theirs))
            if not common:
                continue

            def worse(size):
                a, b = ours[size].median_time, theirs[size].median_time
                return a / b if a and b else None
            out.append((family, impl, common[-1], worse(common[-1]), worse(common[0]), metric))
    return out


def plot_curves(curves, machine, docs_dir, plt):
    """One SVG per curve; returns [(family, file name)]."""
    written = []
    styles = [("#1f5fbf", "o", "-"), ("#c8372d", "s", "--"), ("#6a6a6a", "^", ":"),
              ("#2e8b57", "D", "-.")]
    for family, impls in sorted(curves.items()):
        curve = CURVES.get(family)
        if curve:
            title, what, xlabel, peers, metric, ylabel = curve
        else:
            title, what, xlabel, metric, ylabel = family, "", "size", "time", "time per iteration"
            peers = [(impl, impl) for impl in sorted(impls)]
        order = [p for p in peers if p[0] in impls] + [
            (impl, impl) for impl in sorted(impls) if impl not in dict(peers)]
        fig, ax = plt.subplots(figsize=(8, 4.8))
        top = 0.0
        largest = max((r.median_time or 0) for pts in impls.values() for _, r in pts)
        unit, scale = ("µs", 1e-3) if largest >= 1e3 else ("ns", 1.0)
        if metric == "throughput":
            scale = 1.0
        for index, (impl, label) in enumerate(order):
            colour, marker, line = styles[index % len(styles)]
            xs, ys, lows, highs = [], [], [], []
            for size, r in impls[impl]:
                v = curve_value(r, metric)
                if v is None:
                    continue
                xs.append(size)
                ys.append(v[0])
                lows.append(max(v[0] - v[1], 0))
                highs.append(max(v[2] - v[0], 0))
                top = max(top, v[2])
            if not xs:
                continue
            ax.errorbar(xs, [y * scale for y in ys],
                        yerr=[[l * scale for l in lows], [h * scale for h in highs]],
                        label=label, color=colour, marker=marker, linestyle=line, capsize=3,
                        linewidth=1.8, markersize=5)
        ax.set_xscale("log", base=2)
        sizes = sorted({s for pts in impls.values() for s, _ in pts})
        ax.set_xticks(sizes)
        ax.set_xticklabels([str(s) for s in sizes])
        ax.set_xlabel(xlabel)
        if metric == "throughput":
            ax.set_ylabel(ylabel)
            ax.set_ylim(bottom=0)
        else:
            ax.set_yscale("log")
            ax.set_ylabel("%s (%s, log scale)" % (ylabel, unit))
        ax.set_title("%s\n%s" % (title, what), fontsize=10)
        ax.grid(True, which="major", color="#dddddd")
        ax.legend(fontsize=8, loc="best")
        fig.text(0.01, 0.01, "median of the repetitions; bars: lower to upper quartile. %s, %s logical CPUs"
                 % (machine["cpu"], machine["logical"]), fontsize=7, color="#555555")
        fig.tight_layout(rect=(0, 0.03, 1, 1))
        name = "benchmarks_%s.svg" % family
        # No date in the file: a plot changes only when its figures do.
        fig.savefig(os.path.join(docs_dir, name), format="svg", metadata={"Date": None})
        plt.close(fig)
        written.append((family, name))
    return written


def load_matplotlib():
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        matplotlib.rcParams["svg.hashsalt"] = "qen_kelvo"  # stable ids from run to run
        return plt
    except ImportError:
        # The distribution's package serves the distribution's interpreter; when this
        # script runs under another one (a virtual environment, pyenv), hand over.
        system_python = "/usr/bin/python3"
        if (os.path.exists(system_python)
                and os.path.realpath(system_python) != os.path.realpath(sys.executable)
                and subprocess.run([system_python, "-c", "import matplotlib"],
                                   capture_output=True).returncode == 0):
            print("matplotlib is missing for %s; running again with %s"
                  % (sys.executable, system_python), flush=True)
            os.execv(system_python, [system_python, os.path.abspath(__file__)] + sys.argv[1:])
        sys.exit("bench/run.py draws its plots with matplotlib, which is missing.\n"
                 "Install it with:  sudo apt-get install python3-matplotlib   (Debian, Ubuntu)\n"
                 "              or:  python3 -m pip install matplotlib")


# ---------------------------------------------------------------------------
# Memory per thread


def memory_section(results):
    lines = []
    pairs = [("thread_memory", "an empty body"),
             ("thread_memory_context", "a body with one storage slot and one exit callback "
              "(std: one thread_local object with a destructor)")]
    table = ["| Thread | Body | Heap bytes per thread | Allocations per thread |",
             "|---|---|---|---|"]
    for family, body in pairs:
        for impl, label in (("qen_kelvo", "qen_kelvo::thread"), ("std", "std::thread")):
            r = results.get("%s/%s/real_time" % (family, impl))
            if r and r.median_counters:
                table.append("| %s | %s | %.0f | %.2f |" % (
                    label, body, r.median_counters.get("bytes", 0),
                    r.median_counters.get("allocations", 0)))
    if len(table) > 2:
        lines.append("Heap memory that one start and join costs, counted by a replacing "
                     "`operator new` (`bench/memory_bench.cpp`); stacks are mapped by glibc for "
                     "both and not counted.\n")
        lines += table
        lines.append("")
    rss = ["| Thread | Cycles | Lanes | Resident before | Resident after | Growth |",
           "|---|---|---|---|---|---|"]
    verdicts = []
    for impl, label in (("qen_kelvo", "qen_kelvo::thread"), ("std", "std::thread")):
        r = results.get("thread_rss/%s/iterations:1/repeats:1/real_time" % impl)
        if not r or not r.median_counters:
            continue
        c = r.median_counters
        rss.append("| %s | %d | %d | %.0f KiB | %.0f KiB | %+.0f KiB |" % (
            label, c.get("cycles", 0), c.get("lanes", 0), c.get("rss_before_kib", 0),
            c.get("rss_after_kib", 0), c.get("rss_growth_kib", 0)))
        growth = c.get("rss_growth_kib", 0)
        verdicts.append((label, growth, c.get("cycles", 0)))
    if len(rss) > 2:
        lines.append("Resident memory of the process before and after a series of start and "
                     "join cycles with empty bodies, run in several lanes at once after a "
                     "warm-up:\n")
        lines += rss
        lines.append("")
        for label, growth, cycles in verdicts:
            if growth <= 256:
                lines.append("- %s: resident memory did not grow over %d cycles (%+.0f KiB, "
                             "within a page-cache and allocator-arena jitter of 256 KiB)."
                             % (label, cycles, growth))
            else:
                lines.append("- %s: **resident memory grew by %.0f KiB over %d cycles** (%.1f bytes "
                             "per cycle): look for memory that a thread does not give back."
                             % (label, growth, cycles, growth * 1024.0 / max(cycles, 1)))
        lines.append("")
    return lines


# ---------------------------------------------------------------------------
# Report


def ratio_table(rows, markdown):
    header = ["Operation", "qen_kelvo", "Peer", "Peer's figure", "Ratio", "Spread", "CPU ratio",
              "Kind"]
    lines = []
    for row in rows:
        ratio = fmt_ratio(row["ratio"])
        if flagged(row):
            ratio += " (!)"
        if row["rerun"]:
            ratio += " (rerun)"
        lines.append([row["op"], fmt_value(row["qk_value"], row["metric"]), row["peer_label"],
                      fmt_value(row["peer_value"], row["metric"]), ratio,
                      fmt_spread(row["spread"]), fmt_ratio(row["cpu"]), row["kind"]])
    if markdown:
        out = ["| " + " | ".join(header) + " |", "|" + "|".join(["---"] * len(header)) + "|"]
        out += ["| " + " | ".join(l) + " |" for l in lines]
        return "\n".join(out)
    widths = [max(len(str(c)) for c in col) for col in zip(header, *lines)]
    fmt = "  ".join("%%-%ds" % w for w in widths)
    out = [fmt % tuple(header), fmt % tuple("-" * w for w in widths)]
    out += [fmt % tuple(l) for l in lines]
    return "\n".join(out)


def curve_table(family, impls):
    curve = CURVES.get(family)
    metric = curve[4] if curve else "time"
    labels = dict(curve[3]) if curve else {}
    order = [i for i in (labels or {}) if i in impls] + sorted(i for i in impls if i not in labels)
    sizes = sorted({s for pts in impls.values() for s, _ in pts})
    header = ["Size"] + [labels.get(i, i) for i in order]
    if "qen_kelvo" in impls:
        header += ["ratio to %s" % labels.get(i, i) for i in order if i != "qen_kelvo"]
    out = ["| " + " | ".join(header) + " |", "|" + "|".join(["---"] * len(header)) + "|"]
    for s in sizes:
        cells = [str(s)]
        vals = {}
        for i in order:
            r = dict(impls[i]).get(s)
            vals[i] = r.median_time if r else None
            if r is None or r.median_time is None:
                cells.append("n/a")
            elif metric == "throughput":
                cells.append("%.3g M/s" % (1e3 / r.median_time))
            else:
                cells.append(fmt_time(r.median_time))
        if "qen_kelvo" in impls:
            for i in order:
                if i == "qen_kelvo":
                    continue
                a, b = vals.get("qen_kelvo"), vals.get(i)
                cells.append("%.2f" % (a / b) if a and b else "n/a")
        out.append("| " + " | ".join(cells) + " |")
    return "\n".join(out)


def raw_table(results):
    names = []
    for program_rows in ROWS:
        for n in (program_rows[1], program_rows[3]):
            if n not in names:
                names.append(n)
    names += sorted(n for n in results if n not in names)
    out = ["| Benchmark | Threads | Median | Fastest | Slowest | CV | Repetitions | Iterations each | Counters (median) |",
           "|---|---|---|---|---|---|---|---|---|"]
    for n in names:
        r = results.get(n)
        if r is None:
            continue
        if r.error:
            out.append("| `%s` | | failed: %s | | | | | | |" % (n, r.error))
            continue
        cv = ""
        if len(r.times) > 1 and statistics.mean(r.times) > 0:
            cv = "%.1f%%" % (100 * statistics.stdev(r.times) / statistics.mean(r.times))
        counters = ", ".join("%s=%.4g" % (k, v) for k, v in sorted(r.median_counters.items())
                             if k != "items_per_second")
        out.append("| `%s` | %d | %s | %s | %s | %s | %d | %s | %s |" % (
            n, r.threads, fmt_time(r.median_time), fmt_time(min(r.times)) if r.times else "",
            fmt_time(max(r.times)) if r.times else "", cv, len(r.times),
            "%d" % statistics.median(r.iterations) if r.iterations else "", counters))
    return "\n".join(out)


def compile_cost_block(path):
    """The compile-cost section of the old report, markers included, kept verbatim."""
    text = read_text(path)
    begin = text.find(COMPILE_COST_BEGIN)
    if begin < 0:
        return None
    end = text.find(COMPILE_COST_END, begin)
    if end < 0:
        return None
    return text[begin:end + len(COMPILE_COST_END)]


def write_report(path, plots, results, rows, curves, machine, args, build_dir, rerun):
    m = machine
    kept = compile_cost_block(path)
    loads = ", ".join("%.2f" % l for l in m["loads"] if l is not None)
    text = []
    text.append("# Benchmarks: qen_kelvo beside the standard thread library\n")
    text.append(
        "Each operation of the library is timed beside its nearest peer from the C++ standard "
        "library or POSIX, in the same program and the same run. The **ratio** is this "
        "library's median time over the peer's: 1 means the same cost, below 1 faster, above "
        "1 slower. For `sleep_for` the ratio compares the time slept beyond the 1 ms asked "
        "for. Beside each ratio, the **spread** runs from this library's lower quartile over "
        "the peer's upper quartile to its upper quartile over the peer's lower quartile, "
        "across the repetitions: a ratio whose spread holds 1 is no measured difference.\n")
    text.append(
        "**Absolute figures vary from machine to machine** (processor, kernel, C library, "
        "virtualisation, other load); compare the ratios, which come from one run on one "
        "machine.\n")
    if args.quick:
        text.append("**This report comes from a quick run** (`--quick`: few and short "
                    "repetitions, scaled-down cycle counts): it shows that everything runs, "
                    "not what anything costs.\n")
    text.append("## How to reproduce\n")
    text.append("```sh\npython3 bench/run.py            # the full run\n"
                "python3 bench/run.py --quick    # everything once, in about a minute\n```\n")
    text.append(
        "It configures a Release build with `-DQEN_KELVO_BUILD_BENCHMARKS=ON` (tests and "
        "examples off) in `build/bench` (or `--build-dir DIR`), builds every program of "
        "`bench/` (each `bench/*_bench.cpp`), runs each with `--benchmark_repetitions`, "
        "`--benchmark_min_time` and random interleaving of the repetitions, runs again, alone "
        "and with twice the repetitions, every flagged pair whose spread straddles its "
        "threshold, prints the ratio table and rewrites this file and its plots "
        "(`docs/benchmarks_*.svg`, drawn with matplotlib). The JSON output of each program is "
        "kept in the build directory under `bench-results/`.\n")
    text.append("## Machine\n")
    text.append("| | |\n|---|---|")
    text.append("| Processor | %s |" % m["cpu"])
    text.append("| Cores | %s logical processors, %s physical cores%s |"
                % (m["logical"], m["physical"] or "unknown",
                   "; the run was limited to %s of them" % m["usable"]
                   if m["usable"] != m["logical"] else ""))
    text.append("| Kernel | %s |" % m["kernel"])
    text.append("| System | %s, %s |" % (m["os"], m["libc"]))
    text.append("| Compiler | %s, `%s` |" % (m["compiler"], m["flags"]))
    text.append("| Google Benchmark | %s |" % m["gbench"])
    text.append("| Run | %s; %d repetitions of at least %g s each; load average at the start of "
                "each program: %s |" % (m["date"], args.repetitions, args.min_time, loads or "n/a"))
    text.append("| Pinned pairs | processors %s |" % m["pair_cores"])
    busy = [l for l in m["loads"] if l is not None and l >= 1.0]
    if busy:
        text.append("")
        text.append(
            "Other work ran on the machine during this run (load average up to %.1f at the "
            "start of a program), which widens the spread of the figures; the pairs of "
            "identical code in the findings show by how much." % max(busy))
    text.append("")
    text.append("## Ratios\n")
    text.append(
        "*Kind*: **same work** where the library does what the peer does, so the ratio should "
        "be near 1; **feature price** where the library's contract makes it do more (see "
        "*What each gap pays for*); **%s** for pairs `<case>/qen_kelvo` beside "
        "`<case>/std` that this script does not know yet. (!) marks a same-work ratio above "
        "%.2f, and a thread start and join above %.2f; (rerun) a pair whose first spread "
        "straddled its threshold and whose figures come from a second run, alone and with "
        "twice the repetitions. *CPU ratio* compares the CPU time of the timing thread "
        "instead of the wall time: on a loaded machine a thread that waits for a processor "
        "loses wall time but no CPU time, so where the two ratios part, the wall-time ratio "
        "carries the load of the machine and the CPU ratio the work (for blocking operations "
        "it leaves out the time blocked, and for runs on several threads it sees only one).\n" % (UNCLASSIFIED, RATIO_THRESHOLD, START_JOIN_THRESHOLD))
    text.append(ratio_table(rows, markdown=True) + "\n")
    text.append("## Scaling\n")
    text.append(
        "How the costs grow with the work. Each plot draws this library's curve beside its "
        "peers' (median of the repetitions, bars from the lower to the upper quartile); the "
        "tables give the medians and the ratios. A curve that ends more than %.1f times worse "
        "than its peer's bends away; the findings name the step that causes it.\n"
        % BEND_THRESHOLD)
    plot_of = dict(plots)
    for family, impls in sorted(curves.items()):
        curve = CURVES.get(family)
        text.append("### %s\n" % (curve[0] if curve else family))
        if curve:
            text.append("One iteration: %s.\n" % curve[1])
        if family in plot_of:
            text.append("![%s](%s)\n" % (curve[0] if curve else family, plot_of[family]))
        text.append(curve_table(family, impls) + "\n")
    if "worker_pool" not in curves:
        text.append("The worker pool on `notify_one` (1 worker to the number of processors) is "
                    "not measured yet: it needs `condition_variable::notify_one`.\n")
    text.append("## Memory per thread\n")
    text += memory_section(results)
    if kept:
        text.append(kept + "\n")
    text.append("## What each gap pays for\n")
    for title, note in NOTES:
        text.append("- **%s.** %s" % (title, note))
    text.append("")
    text.append("## Same-work gaps: causes and mends\n")
    text.append(
        "Where this library and its peer do the same work, a ratio above %.2f has a cause in "
        "the code rather than in the contract, or none at all. These were found with `perf "
        "stat` counts (instructions, cycles, CPU time, context switches) of scratch programs "
        "running each benchmark's loop pinned, and with the disassembly of the benchmark "
        "loops; each names the mend.\n"
        % RATIO_THRESHOLD)
    for title, note in GAP_CAUSES:
        text.append("- **%s.** %s" % (title, note))
    text.append("")
    text.append("## Findings\n")
    for f in broken_invariants(results):
        text.append("- **Broken: %s.** The two sides of this pair did not do the same work." % f)
    for f in findings(results, rows, build_dir):
        text.append("- " + f)
    for family, impl, size, worse, first, metric in bends(curves):
        if worse is None:
            continue
        curve = CURVES.get(family)
        label = dict(curve[3]).get(impl, impl) if curve else impl
        name = curve[0] if curve else family
        # For throughput a larger time per iteration is also the worse figure.
        if worse > BEND_THRESHOLD:
            cause = CURVE_CAUSES.get(family, "The cause of this curve is not analysed yet.")
            ours = dict(curves[family]["qen_kelvo"]).get(size)
            theirs = dict(curves[family][impl]).get(size)
            if ours and theirs and "switches" in ours.median_counters \
                    and "switches" in theirs.median_counters:
                cause += (" At size %d the process blocked %.3g times per iteration with this "
                          "library and %.3g times with %s (the `switches` counter)."
                          % (size, ours.median_counters["switches"],
                             theirs.median_counters["switches"], label))
            text.append("- **%s bends away from %s:** %.2f times its time at size %d, against "
                        "%.2f at size %s. %s" % (name, label, worse, size, first,
                                                 min(s for s, _ in curves[family]["qen_kelvo"]),
                                                 cause))
        else:
            text.append("- %s: this library stays within %.1f of %s up to size %d (%.2f there)."
                        % (name, BEND_THRESHOLD, label, size, worse))
    if rerun:
        text.append("- Pairs run again because their spread straddled the threshold: %s."
                    % ", ".join("`%s` beside `%s`" % p for p in rerun))
    text.append("")
    text.append("## How the figures are taken\n")
    text.append(
        "- Times are wall-clock time per iteration. In the contended runs every thread "
        "locks the same mutex, and the time per iteration is the wall time over the "
        "iterations of all threads, so its inverse is the mutex's throughput; more threads "
        "than processors is allowed and measures a mutex whose holder can be preempted.\n"
        "- The interruption point, the condition waits, the lookups and the interruptible "
        "sleep run their timing loop on a `qen_kelvo::thread` (a record, interruption "
        "enabled), where they do their full work; their standard peers run theirs on a "
        "`std::thread` (the stop token's on a `std::jthread`).\n"
        "- The two threads of a pair are pinned to two fixed processors (`%s`; set "
        "`QEN_KELVO_BENCH_CORES=a,b` to choose): the ping-pong's two threads and the "
        "wake-up latency's timer and target one each, the single-thread operations of "
        "`locking_bench` and the storage lookups with K slots to the first, and a starting or "
        "draining thread's parent to both, so that its child inherits them. The lookups, "
        "sleeps and processor counts of `misc_bench`, the interruption point and the curves "
        "with many threads run unpinned.\n"
        "- The wake-up latencies and the exit drain use manual time: the clock is read on "
        "the waking thread just before the wake-up call and on the woken thread as soon as it "
        "runs (the drain: at the end of the body and in each function run at thread end), "
        "and the timer waits until the kernel reports the target asleep before it wakes it.\n"
        "- The ping-pong hands a turn back and forth between two threads through one "
        "condition and one mutex; an iteration is one round trip (two wake-ups).\n"
        "- `sleep_for` runs report `overshoot_us`, the mean time slept beyond 1 ms, "
        "measured on the steady clock around each call.\n"
        "- Debian's Google Benchmark reports itself as a debug build; that concerns only "
        "the framework's own bookkeeping outside the timed loops, which are compiled into "
        "the programs here with `%s`.\n" % (m["pair_cores"], m["flags"]))
    text.append("## Raw figures\n")
    text.append(raw_table(results) + "\n")
    with open(path, "w") as f:
        f.write("\n".join(text))


def pair_cores():
    listed = os.environ.get("QEN_KELVO_BENCH_CORES")
    if listed:
        return listed
    try:
        cpus = sorted(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return "the last two"
    chosen = cpus[-2:] if len(cpus) >= 2 else cpus * 2
    return "%d and %d" % tuple(chosen)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="few and short repetitions and scaled-down cycle counts: a check "
                             "that everything runs, in about a minute")
    parser.add_argument("--build-dir", default=os.path.join(SOURCE_DIR, "build", "bench"),
                        help="build directory (default: build/bench in the source tree)")
    parser.add_argument("--repetitions", type=int, default=None,
                        help="repetitions of each benchmark (default 10; 2 with --quick)")
    parser.add_argument("--min-time", type=float, default=None,
                        help="minimum seconds per repetition (default 0.25; 0.005 with --quick)")
    parser.add_argument("--rss-cycles", type=int, default=None,
                        help="start and join cycles of the resident-memory run "
                             "(default 1000000; 2000 with --quick)")
    parser.add_argument("--no-rerun", action="store_true",
                        help="do not run straddling pairs again (a quick run never does)")
    parser.add_argument("--jobs", type=int, default=min(4, os.cpu_count() or 2),
                        help="parallel build jobs (default 4 at most)")
    parser.add_argument("--skip-build", action="store_true",
                        help="run what the build directory already holds")
    parser.add_argument("--report-only", action="store_true",
                        help="write the report from the figures of the last run in the build "
                             "directory (with the same --repetitions, --min-time and --quick), "
                             "without running anything")
    parser.add_argument("--docs-dir", default=os.path.join(SOURCE_DIR, "docs"),
                        help="where the report and the plots go (default: docs/)")
    args = parser.parse_args()
    if args.repetitions is None:
        args.repetitions = 2 if args.quick else 10
    if args.min_time is None:
        args.min_time = 0.005 if args.quick else 0.25

    plt = load_matplotlib()
    names = programs()
    build_dir = os.path.abspath(args.build_dir)
    if args.report_only:
        outputs = [os.path.join(build_dir, "bench-results", p + ".json") for p in names]
        outputs = [o for o in outputs if os.path.exists(o)]
    else:
        if not args.skip_build:
            configure_and_build(build_dir, args.jobs, names)
        outputs = run_benchmarks(build_dir, names, args)
    results, contexts = load_results(outputs)
    extra = auto_rows(results)
    rows = ratios(results, extra)
    rerun = []
    if args.report_only:
        rerun = reload_reruns(results, build_dir)
        rows = ratios(results, extra)
        for row in rows:
            row["rerun"] = (row["qk"], row["peer"]) in rerun
    elif not args.no_rerun and not args.quick:
        rerun = rerun_straddling(rows, results, contexts, outputs, build_dir, args)
        rows = ratios(results, extra)
        for row in rows:
            row["rerun"] = (row["qk"], row["peer"]) in rerun
    curves = curve_data(results)
    machine = machine_info(build_dir, contexts)
    machine["pair_cores"] = pair_cores()

    print()
    print("Ratios: this library's median over the peer's (below 1 is faster)")
    print(ratio_table(rows, markdown=False))
    failed = [r.name + ": " + r.error for r in results.values() if r.error]
    failed += broken_invariants(results)
    missing = sorted({n for row in ROWS for n in (row[1], row[3]) if n not in results})
    for line in failed:
        print("FAILED " + line, file=sys.stderr)
    for name in missing:
        print("MISSING " + name, file=sys.stderr)

    os.makedirs(args.docs_dir, exist_ok=True)
    plots = plot_curves(curves, machine, args.docs_dir, plt)
    report = os.path.join(args.docs_dir, "benchmarks.md")
    write_report(report, plots, results, rows, curves, machine, args, build_dir, rerun)
    print()
    print("wrote %s and %s" % (os.path.relpath(report),
                               ", ".join(os.path.join(os.path.relpath(args.docs_dir), p)
                                         for _, p in plots)))
    return 1 if failed or missing else 0


if __name__ == "__main__":
    sys.exit(main())
