#!/usr/bin/env python3
"""Build the benchmarks in release mode, run them, and write the report.

    python3 bench/run.py [--build-dir DIR] [--repetitions N] [--min-time SECONDS]

Configures a Release build with the benchmarks on (tests and examples off),
builds the benchmark programs, runs each with JSON output, and computes, for
every pair of an operation of this library and its peer, the ratio of their
median times (this library's over the peer's; below 1 means faster). It
prints the ratio table and writes docs/benchmarks.md (machine, ratios, what
each gap pays for, findings, raw figures) and
docs/benchmarks_mutex_contention.svg (contended mutex throughput against the
number of threads).

Needs CMake, a C++ compiler and Google Benchmark (Debian: libbenchmark-dev);
uses only Python's standard library.
"""

import argparse
import glob
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROGRAMS = ["locking_bench", "thread_bench", "interruption_bench", "misc_bench"]
THREAD_COUNTS = [1, 2, 4, 8]
# A ratio beyond this, on an operation that does the same work as its peer,
# is looked into in the report.
RATIO_THRESHOLD = 1.3

SAME = "same work"
PRICE = "feature price"


def mutex_name(impl, threads):
    return "mutex_lock_unlock/%s/real_time/threads:%d" % (impl, threads)


# One row per pair: (operation, library benchmark, peer, peer benchmark,
# metric, kind). The metric "time" is the median wall time per iteration;
# any other metric is a user counter of the benchmark.
ROWS = [
    ("mutex lock+unlock, uncontended", mutex_name("qen_kelvo", 1),
     "std::mutex", mutex_name("std", 1), "time", SAME),
    ("mutex lock+unlock, uncontended", mutex_name("qen_kelvo", 1),
     "pthread_mutex_t", mutex_name("pthread", 1), "time", SAME),
]
for _n in THREAD_COUNTS[1:]:
    ROWS += [
        ("mutex lock+unlock, %d threads contending" % _n, mutex_name("qen_kelvo", _n),
         "std::mutex", mutex_name("std", _n), "time", SAME),
        ("mutex lock+unlock, %d threads contending" % _n, mutex_name("qen_kelvo", _n),
         "pthread_mutex_t", mutex_name("pthread", _n), "time", SAME),
    ]
ROWS += [
    ("unique_lock construct+destroy", "unique_lock/qen_kelvo/real_time",
     "std::unique_lock", "unique_lock/std/real_time", "time", SAME),
    ("notify_all, no waiter", "notify_all_no_waiter/qen_kelvo/real_time",
     "std::condition_variable", "notify_all_no_waiter/std_cv/real_time", "time", PRICE),
    ("notify_all, no waiter", "notify_all_no_waiter/qen_kelvo/real_time",
     "std::condition_variable_any", "notify_all_no_waiter/std_cv_any/real_time", "time", SAME),
    ("condition ping-pong, one round trip", "condition_ping_pong/qen_kelvo/real_time",
     "std::condition_variable", "condition_ping_pong/std_cv/real_time", "time", PRICE),
    ("condition ping-pong, one round trip", "condition_ping_pong/qen_kelvo/real_time",
     "std::condition_variable_any", "condition_ping_pong/std_cv_any/real_time", "time", PRICE),
    ("thread start+join, empty body", "thread_start_join/qen_kelvo/real_time",
     "std::thread", "thread_start_join/std/real_time", "time", PRICE),
    ("thread start+join, empty body", "thread_start_join/qen_kelvo/real_time",
     "pthread_create+pthread_join", "thread_start_join/pthread/real_time", "time", PRICE),
    ("call_once, completed flag", "call_once_done/qen_kelvo/real_time",
     "std::call_once", "call_once_done/std/real_time", "time", SAME),
    ("enter_once_region, completed flag", "call_once_done/qen_kelvo_enter_once_region/real_time",
     "std::call_once", "call_once_done/std/real_time", "time", SAME),
    ("interruption_point(), enabled, no request", "interruption_point/qen_kelvo/real_time",
     "std::stop_token::stop_requested()", "interruption_point/std_stop_requested/real_time",
     "time", PRICE),
    ("current record lookup", "thread_lookup/qen_kelvo_current_record/real_time",
     "pthread_getspecific", "thread_lookup/pthread_getspecific/real_time", "time", PRICE),
    ("current record lookup", "thread_lookup/qen_kelvo_current_record/real_time",
     "thread_local", "thread_lookup/thread_local/real_time", "time", PRICE),
    ("thread_specific_ptr::get()", "thread_lookup/qen_kelvo_thread_specific_ptr_get/real_time",
     "pthread_getspecific", "thread_lookup/pthread_getspecific/real_time", "time", PRICE),
    ("thread_specific_ptr::get()", "thread_lookup/qen_kelvo_thread_specific_ptr_get/real_time",
     "thread_local", "thread_lookup/thread_local/real_time", "time", PRICE),
    ("sleep_for(1 ms): time slept beyond it", "sleep_for_1ms/qen_kelvo/real_time",
     "std::this_thread::sleep_for", "sleep_for_1ms/std/real_time", "overshoot_us", SAME),
    ("no_interruption_point::sleep_for(1 ms): beyond it",
     "sleep_for_1ms/qen_kelvo_no_interruption_point/real_time",
     "std::this_thread::sleep_for", "sleep_for_1ms/std/real_time", "overshoot_us", SAME),
    ("hardware_concurrency()", "processor_count/qen_kelvo_hardware_concurrency/real_time",
     "std::thread::hardware_concurrency()", "processor_count/std_hardware_concurrency/real_time",
     "time", SAME),
    ("physical_concurrency()", "processor_count/qen_kelvo_physical_concurrency/real_time",
     "std::thread::hardware_concurrency()", "processor_count/std_hardware_concurrency/real_time",
     "time", PRICE),
    ("physical_concurrency()", "processor_count/qen_kelvo_physical_concurrency/real_time",
     "reading /proc/cpuinfo, unparsed", "processor_count/read_proc_cpuinfo/real_time",
     "time", PRICE),
]

# For each operation: what this library must do that its peer does not.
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
]


# ---------------------------------------------------------------------------
# Build and run


def run(cmd, **kwargs):
    print("+ " + " ".join(cmd), flush=True)
    subprocess.run(cmd, check=True, **kwargs)


def configure_and_build(build_dir, jobs):
    run(["cmake", "-S", SOURCE_DIR, "-B", build_dir,
         "-DCMAKE_BUILD_TYPE=Release",
         "-DQEN_KELVO_BUILD_BENCHMARKS=ON",
         "-DQEN_KELVO_BUILD_TESTS=OFF",
         "-DQEN_KELVO_BUILD_EXAMPLES=OFF",
         "-DQEN_KELVO_BUILD_FUZZERS=OFF"], stdout=subprocess.DEVNULL)
    targets = []
    for program in PROGRAMS:
        targets += ["--target", "qen_kelvo_" + program]
    run(["cmake", "--build", build_dir, "-j", str(jobs)] + targets)


def run_benchmarks(build_dir, repetitions, min_time):
    results_dir = os.path.join(build_dir, "bench-results")
    os.makedirs(results_dir, exist_ok=True)
    outputs = []
    for program in PROGRAMS:
        exe = os.path.join(build_dir, "bench", "qen_kelvo_" + program)
        out = os.path.join(results_dir, program + ".json")
        log = os.path.join(results_dir, program + ".txt")
        print("running %s (%d repetitions, at least %gs each) ..." % (program, repetitions, min_time),
              flush=True)
        with open(log, "w") as console:
            subprocess.run([exe,
                            "--benchmark_out=" + out,
                            "--benchmark_out_format=json",
                            "--benchmark_repetitions=%d" % repetitions,
                            "--benchmark_min_time=%g" % min_time,
                            "--benchmark_enable_random_interleaving=true"],
                           check=True, stdout=console, stderr=subprocess.STDOUT)
        outputs.append(out)
    return outputs


# ---------------------------------------------------------------------------
# Results

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


class Result:
    """The repetitions of one benchmark and their median aggregate."""

    def __init__(self, name):
        self.name = name
        self.times = []        # real time per iteration of each repetition, ns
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


def ratios(results):
    rows = []
    for op, qk, peer_label, peer, metric, kind in ROWS:
        a, b = results.get(qk), results.get(peer)
        va = a.value(metric) if a else None
        vb = b.value(metric) if b else None
        ratio = va / vb if va is not None and vb not in (None, 0) else None
        rows.append({"op": op, "qk": qk, "peer_label": peer_label, "peer": peer,
                     "metric": metric, "kind": kind, "qk_value": va, "peer_value": vb,
                     "ratio": ratio})
    return rows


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
    return row["kind"] == SAME and row["ratio"] is not None and row["ratio"] > RATIO_THRESHOLD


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
            out.append(
                "**%s vs %s: %s in this run.** The two do the same work (see above), so a "
                "ratio beyond %.1f here is not a cost of the library's design; compare it with "
                "the pairs of identical code above and with the spread in the raw figures, and "
                "re-run to see whether it persists."
                % (row["op"], row["peer_label"], fmt_ratio(row["ratio"]), RATIO_THRESHOLD))
    return out


# ---------------------------------------------------------------------------
# Plot


def nice_step(span, ticks=5):
    raw = span / ticks
    magnitude = 10 ** (len(str(int(raw))) - 1) if raw >= 1 else 1
    for m in (1, 2, 2.5, 5, 10):
        if raw <= m * magnitude:
            return m * magnitude
    return 10 * magnitude


def xml_escape(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;"))


def contention_svg(results, machine):
    series = [
        ("qen_kelvo::mutex", "qen_kelvo", "#1f5fbf", "", "circle"),
        ("std::mutex", "std", "#c8372d", "7,4", "square"),
        ("pthread_mutex_t", "pthread", "#8c8c8c", "2,3", "none"),
    ]
    data = {}
    top = 0.0
    for _, impl, _, _, _ in series:
        points = []
        for n in THREAD_COUNTS:
            r = results.get(mutex_name(impl, n))
            if not r or not r.median_time:
                points.append(None)
                continue
            med = 1e9 / r.median_time / 1e6
            lo = 1e9 / max(r.times) / 1e6 if r.times else med
            hi = 1e9 / min(r.times) / 1e6 if r.times else med
            points.append((med, lo, hi))
            top = max(top, hi)
        data[impl] = points
    if top <= 0:
        top = 1.0
    step = nice_step(top)
    ymax = step * (int(top / step) + 1)

    width, height = 780, 480
    left, right, upper, lower = 80, 190, 90, 60
    pw, ph = width - left - right, height - upper - lower

    def x(i):
        return left + pw * (i + 0.5) / len(THREAD_COUNTS)

    def y(v):
        return upper + ph * (1 - v / ymax)

    s = []
    s.append('<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
             'viewBox="0 0 %d %d" font-family="DejaVu Sans, Arial, sans-serif">'
             % (width, height, width, height))
    s.append('<rect width="100%" height="100%" fill="white"/>')
    s.append('<text x="%d" y="28" font-size="17" font-weight="bold">Contended mutex throughput'
             '</text>' % left)
    subtitles = [
        "Each thread: lock, increment a shared counter, unlock; 1 thread is the uncontended case.",
        "Median of the repetitions; bars from the slowest to the fastest. %s, %s logical CPUs."
        % (machine["cpu"], machine["logical"]),
    ]
    for i, line in enumerate(subtitles):
        s.append('<text x="%d" y="%d" font-size="12" fill="#444">%s</text>'
                 % (left, 48 + 16 * i, xml_escape(line)))
    # Grid and y axis.
    v = 0.0
    while v <= ymax + 1e-9:
        yy = y(v)
        s.append('<line x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="#e3e3e3"/>'
                 % (left, yy, left + pw, yy))
        s.append('<text x="%d" y="%.1f" font-size="12" text-anchor="end">%g</text>'
                 % (left - 8, yy + 4, round(v, 6)))
        v += step
    s.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="#333"/>'
             % (left, upper, left, upper + ph))
    s.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="#333"/>'
             % (left, upper + ph, left + pw, upper + ph))
    for i, n in enumerate(THREAD_COUNTS):
        s.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#333"/>'
                 % (x(i), upper + ph, x(i), upper + ph + 5))
        s.append('<text x="%.1f" y="%d" font-size="12" text-anchor="middle">%d</text>'
                 % (x(i), upper + ph + 20, n))
    s.append('<text x="%.1f" y="%d" font-size="13" text-anchor="middle">threads contending</text>'
             % (left + pw / 2, height - 14))
    s.append('<text transform="translate(22,%.1f) rotate(-90)" font-size="13" '
             'text-anchor="middle">million lock+unlock per second</text>' % (upper + ph / 2))
    # Series.
    for index, (label, impl, colour, dash, marker) in enumerate(series):
        points = data[impl]
        offset = (index - 1) * 6
        coords = [(x(i) + offset, y(p[0])) for i, p in enumerate(points) if p]
        if len(coords) > 1:
            s.append('<polyline fill="none" stroke="%s" stroke-width="%s"%s points="%s"/>'
                     % (colour, "2.5" if marker != "none" else "1.5",
                        ' stroke-dasharray="%s"' % dash if dash else "",
                        " ".join("%.1f,%.1f" % c for c in coords)))
        for i, p in enumerate(points):
            if not p:
                continue
            cx = x(i) + offset
            s.append('<line x1="%.1f" y1="%.1f" x2="%.1f" y2="%.1f" stroke="%s" stroke-width="1.2"/>'
                     % (cx, y(p[1]), cx, y(p[2]), colour))
            if marker == "circle":
                s.append('<circle cx="%.1f" cy="%.1f" r="4.5" fill="%s"/>' % (cx, y(p[0]), colour))
            elif marker == "square":
                s.append('<rect x="%.1f" y="%.1f" width="8" height="8" fill="%s"/>'
                         % (cx - 4, y(p[0]) - 4, colour))
            else:
                s.append('<circle cx="%.1f" cy="%.1f" r="2.5" fill="%s"/>' % (cx, y(p[0]), colour))
        ly = upper + 20 + index * 24
        lx = left + pw + 20
        s.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="%s" stroke-width="2.5"%s/>'
                 % (lx, ly, lx + 30, ly, colour, ' stroke-dasharray="%s"' % dash if dash else ""))
        s.append('<text x="%d" y="%d" font-size="12">%s</text>' % (lx + 38, ly + 4, xml_escape(label)))
    s.append("</svg>")
    return "\n".join(s) + "\n"


# ---------------------------------------------------------------------------
# Report


def ratio_table(rows, markdown):
    header = ["Operation", "qen_kelvo", "Peer", "Peer's figure", "Ratio", "Kind"]
    lines = []
    for row in rows:
        ratio = fmt_ratio(row["ratio"])
        if flagged(row):
            ratio += " (!)"
        lines.append([row["op"], fmt_value(row["qk_value"], row["metric"]), row["peer_label"],
                      fmt_value(row["peer_value"], row["metric"]), ratio, row["kind"]])
    if markdown:
        out = ["| " + " | ".join(header) + " |", "|" + "|".join(["---"] * len(header)) + "|"]
        out += ["| " + " | ".join(l) + " |" for l in lines]
        return "\n".join(out)
    widths = [max(len(str(c)) for c in col) for col in zip(header, *lines)]
    fmt = "  ".join("%%-%ds" % w for w in widths)
    out = [fmt % tuple(header), fmt % tuple("-" * w for w in widths)]
    out += [fmt % tuple(l) for l in lines]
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


def write_report(path, svg_name, results, rows, machine, args, build_dir):
    m = machine
    loads = ", ".join("%.2f" % l for l in m["loads"] if l is not None)
    text = []
    text.append("# Benchmarks: qen_kelvo beside the standard thread library\n")
    text.append(
        "Each operation of the library is timed beside its nearest peer from the C++ standard "
        "library or POSIX, in the same program and the same run. The **ratio** is this "
        "library's median time over the peer's: 1 means the same cost, below 1 faster, above "
        "1 slower. For `sleep_for` the ratio compares the time slept beyond the 1 ms asked "
        "for.\n")
    text.append(
        "**Absolute figures vary from machine to machine** (processor, kernel, C library, "
        "virtualisation, other load); compare the ratios, which come from one run on one "
        "machine.\n")
    text.append("## How to reproduce\n")
    text.append("```sh\npython3 bench/run.py\n```\n")
    text.append(
        "It configures a Release build with `-DQEN_KELVO_BUILD_BENCHMARKS=ON` (tests and "
        "examples off) in `build/bench` (or `--build-dir DIR`), builds the programs of "
        "`bench/`, runs each with `--benchmark_repetitions`, `--benchmark_min_time` and random "
        "interleaving of the repetitions, prints the ratio table and rewrites this file and "
        "`%s`. The JSON output of each program is kept in the build directory under "
        "`bench-results/`.\n" % svg_name)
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
        "be near 1; **feature price** where the library's contract makes it do more (see the "
        "next section). (!) marks a same-work ratio above %.1f.\n" % RATIO_THRESHOLD)
    text.append(ratio_table(rows, markdown=True) + "\n")
    text.append("![Contended mutex throughput](%s)\n" % svg_name)
    text.append("## What each gap pays for\n")
    for title, note in NOTES:
        text.append("- **%s.** %s" % (title, note))
    text.append("")
    text.append("## Findings\n")
    for f in findings(results, rows, build_dir):
        text.append("- " + f)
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
        "- The ping-pong hands a turn back and forth between two threads through one "
        "condition and one mutex; an iteration is one round trip (two wake-ups).\n"
        "- `sleep_for` runs report `overshoot_us`, the mean time slept beyond 1 ms, "
        "measured on the steady clock around each call.\n"
        "- Debian's Google Benchmark reports itself as a debug build; that concerns only "
        "the framework's own bookkeeping outside the timed loops, which are compiled into "
        "the programs here with `%s`.\n" % m["flags"])
    text.append("## Raw figures\n")
    text.append(raw_table(results) + "\n")
    with open(path, "w") as f:
        f.write("\n".join(text))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default=os.path.join(SOURCE_DIR, "build", "bench"),
                        help="build directory (default: build/bench in the source tree)")
    parser.add_argument("--repetitions", type=int, default=10,
                        help="repetitions of each benchmark (default 10)")
    parser.add_argument("--min-time", type=float, default=0.25,
                        help="minimum seconds per repetition (default 0.25)")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2,
                        help="parallel build jobs")
    parser.add_argument("--skip-build", action="store_true",
                        help="run what the build directory already holds")
    parser.add_argument("--docs-dir", default=os.path.join(SOURCE_DIR, "docs"),
                        help="where the report and the plot go (default: docs/)")
    args = parser.parse_args()

    build_dir = os.path.abspath(args.build_dir)
    if not args.skip_build:
        configure_and_build(build_dir, args.jobs)
    outputs = run_benchmarks(build_dir, args.repetitions, args.min_time)
    results, contexts = load_results(outputs)
    rows = ratios(results)
    machine = machine_info(build_dir, contexts)

    print()
    print("Ratios: this library's median over the peer's (below 1 is faster)")
    print(ratio_table(rows, markdown=False))
    failed = [r.name + ": " + r.error for r in results.values() if r.error]
    missing = sorted({n for row in ROWS for n in (row[1], row[3]) if n not in results})
    for line in failed:
        print("FAILED " + line, file=sys.stderr)
    for name in missing:
        print("MISSING " + name, file=sys.stderr)

    os.makedirs(args.docs_dir, exist_ok=True)
    svg_name = "benchmarks_mutex_contention.svg"
    with open(os.path.join(args.docs_dir, svg_name), "w") as f:
        f.write(contention_svg(results, machine))
    report = os.path.join(args.docs_dir, "benchmarks.md")
    write_report(report, svg_name, results, rows, machine, args, build_dir)
    print()
    print("wrote %s and %s" % (os.path.relpath(report), os.path.join(os.path.relpath(args.docs_dir), svg_name)))
    return 1 if failed or missing else 0


if __name__ == "__main__":
    sys.exit(main())
