"""Which benchmarks are compared, and how.

A pair is an operation of this library beside a peer's. Its kind is SAME
(the library does what the peer does, so the ratio should be near 1, and a
ratio above the threshold is flagged) or PRICE (the library's contract makes
it do more). Every pair names an explanation: the block between
`<!-- explain:NAME -->` and `<!-- /explain -->` in docs/benchmarks_explained.md,
whose first sentence stands beside the pair in the report. A pair marked
`unsteady` cannot be made stable by pinning and repetition; the report says
so beside it.

Pairs the list does not name are found by their benchmark names
(`<family>/qen_kelvo...` beside `<family>/<peer>...`) and classified by the
RULES below; a pair that no rule classifies is an error of the run.
"""

import re

SAME = "same work"
PRICE = "feature price"

# A same-work ratio beyond this is flagged in the report.
RATIO_THRESHOLD = 1.10
# Thread start and join may cost this much more than std::thread's.
START_JOIN_THRESHOLD = 1.15
# A curve of this library that ends worse than its peer by more than this,
# at the largest size, is said to bend away.
BEND_THRESHOLD = 1.5
# Two runs agree when every same-work ratio moves by at most this much and
# every curve point by at most this fraction.
STABLE_RATIO_DELTA = 0.10
STABLE_POINT_FRACTION = 0.25
# Two runs did the same work in a pair when its instruction-count ratio
# moved by at most this much.
STABLE_INSTRUCTIONS_DELTA = 0.02

THREAD_COUNTS = [1, 2, 4, 8]

# Families that have their own section of the report instead of a ratio.
REPORTED_ELSEWHERE = {"thread_memory", "thread_memory_context", "thread_rss"}

# Programs whose figures are counts, not times: one round is enough.
ONE_ROUND_PROGRAMS = {"memory_bench"}

# Why a pair cannot be made stable: the explanation that says so.
CONTENDED = "unsteady:contended"
WAKE_UP = "unsteady:wake-up"
THREAD_START = "unsteady:thread-start"
PROCESSOR_PACE = "unsteady:processor-pace"


class Pair:
    def __init__(self, op, qk, peer_label, peer, kind, explain, metric="time",
                 threshold=None, unsteady=None):
        self.op = op
        self.qk = qk
        self.peer_label = peer_label
        self.peer = peer
        self.kind = kind
        self.explain = explain
        self.metric = metric
        self.threshold = threshold if threshold is not None else (
            RATIO_THRESHOLD if kind == SAME else None)
        self.unsteady = unsteady


def mutex_name(impl, threads):
    return "mutex_lock_unlock/%s/real_time/threads:%d" % (impl, threads)


def _rt(family, impl):
    return "%s/%s/real_time" % (family, impl)


PAIRS = []
for _n in THREAD_COUNTS:
    _op = ("mutex lock+unlock, uncontended" if _n == 1
           else "mutex lock+unlock, %d threads contending" % _n)
    _unsteady = None if _n == 1 else CONTENDED
    PAIRS += [
        Pair(_op, mutex_name("qen_kelvo", _n), "std::mutex", mutex_name("std", _n), SAME,
             "mutex", unsteady=_unsteady),
        Pair(_op, mutex_name("qen_kelvo", _n), "pthread_mutex_t", mutex_name("pthread", _n), SAME,
             "mutex", unsteady=_unsteady),
        Pair(_op, mutex_name("qen_kelvo", _n), "absl::Mutex", mutex_name("absl", _n), SAME,
             "mutex-absl", unsteady=_unsteady),
    ]
PAIRS += [
    Pair("unique_lock construct+destroy", _rt("unique_lock", "qen_kelvo"), "std::unique_lock",
         _rt("unique_lock", "std"), SAME, "unique_lock"),
    Pair("try_lock on a free mutex", "try_lock/qen_kelvo", "std::mutex", "try_lock/std", SAME,
         "try_lock"),
    Pair("timed_mutex::try_lock_for, free", "timed_lock_for/qen_kelvo", "std::timed_mutex",
         "timed_lock_for/std", SAME, "timed_lock"),
    Pair("timed_mutex::try_lock_until (system clock), free", "timed_lock_until_system/qen_kelvo",
         "std::timed_mutex", "timed_lock_until_system/std", SAME, "timed_lock"),
    Pair("recursive_mutex, three levels in and out", "recursive_lock/qen_kelvo",
         "std::recursive_mutex", "recursive_lock/std", SAME, "recursive_lock"),
    Pair("shared_mutex lock_shared+unlock_shared", "shared_lock_uncontended/qen_kelvo",
         "std::shared_mutex", "shared_lock_uncontended/std", SAME, "shared_lock"),
    Pair("notify_all, no waiter", _rt("notify_all_no_waiter", "qen_kelvo"),
         "std::condition_variable", _rt("notify_all_no_waiter", "std_cv"), SAME, "notify_all"),
    Pair("notify_all, no waiter", _rt("notify_all_no_waiter", "qen_kelvo"),
         "std::condition_variable_any", _rt("notify_all_no_waiter", "std_cv_any"), SAME,
         "notify_all-any"),
    Pair("notify_all, no waiter", _rt("notify_all_no_waiter", "qen_kelvo"), "absl::CondVar",
         _rt("notify_all_no_waiter", "absl"), SAME, "notify-absl"),
    Pair("notify_one, no waiter", "notify_one_no_waiter/qen_kelvo", "std::condition_variable",
         "notify_one_no_waiter/std", SAME, "notify_one"),
    Pair("notify_one, no waiter", "notify_one_no_waiter/qen_kelvo", "absl::CondVar",
         "notify_one_no_waiter/absl", SAME, "notify_one"),
    Pair("condition_variable_any::notify_one, no waiter", "notify_one_no_waiter_any/qen_kelvo",
         "std::condition_variable_any", "notify_one_no_waiter_any/std", SAME, "notify_one-any"),
    Pair("condition ping-pong (notify_all), one round trip", _rt("condition_ping_pong", "qen_kelvo"),
         "std::condition_variable", _rt("condition_ping_pong", "std_cv"), PRICE, "ping_pong",
         unsteady=WAKE_UP),
    Pair("condition ping-pong (notify_all), one round trip", _rt("condition_ping_pong", "qen_kelvo"),
         "std::condition_variable_any", _rt("condition_ping_pong", "std_cv_any"), SAME,
         "ping_pong-any", unsteady=WAKE_UP),
    Pair("condition ping-pong (notify_all), one round trip", _rt("condition_ping_pong", "qen_kelvo"),
         "absl::CondVar", _rt("condition_ping_pong", "absl"), PRICE, "ping_pong-absl",
         unsteady=WAKE_UP),
    Pair("condition ping-pong (notify_one), one round trip", _rt("notify_one_ping_pong", "qen_kelvo"),
         "std::condition_variable", _rt("notify_one_ping_pong", "std"), PRICE, "ping_pong",
         unsteady=WAKE_UP),
    Pair("condition ping-pong (notify_one), one round trip", _rt("notify_one_ping_pong", "qen_kelvo"),
         "absl::CondVar", _rt("notify_one_ping_pong", "absl"), PRICE, "ping_pong-absl",
         unsteady=WAKE_UP),
    Pair("condition_variable_any ping-pong, one round trip",
         _rt("condition_any_ping_pong", "qen_kelvo"), "std::condition_variable_any",
         _rt("condition_any_ping_pong", "std"), SAME, "ping_pong-any", unsteady=WAKE_UP),
    Pair("worker pool of 8, 20 000 tasks by notify_one", _rt("worker_pool_notify_one", "qen_kelvo"),
         "std::condition_variable", _rt("worker_pool_notify_one", "std"), SAME, "worker_pool",
         unsteady=WAKE_UP),
    Pair("thread start+join, empty body", _rt("thread_start_join", "qen_kelvo"), "std::thread",
         _rt("thread_start_join", "std"), PRICE, "start_join", threshold=START_JOIN_THRESHOLD),
    Pair("thread start+join, empty body", _rt("thread_start_join", "qen_kelvo"),
         "pthread_create+pthread_join", _rt("thread_start_join", "pthread"), PRICE, "start_join"),
    Pair("async(launch::async, f).get()", _rt("async", "qen_kelvo"), "std::async",
         _rt("async", "std"), SAME, "async"),
    Pair("then() on a ready future, result read", "then_ready/qen_kelvo",
         "std::promise set by hand", "then_ready/std", SAME, "then_ready"),
    Pair("then(), made ready by another thread", _rt("then_across_threads", "qen_kelvo"),
         "std::promise set from the producer's callback", _rt("then_across_threads", "std"), SAME,
         "then_across_threads", unsteady=WAKE_UP),
    Pair("when_all of 2 futures", "when_all_2/qen_kelvo", "std::promise and a countdown",
         "when_all_2/std", SAME, "when_all"),
    Pair("when_all of 1,000 futures", "when_all_1000/qen_kelvo", "std::promise and a countdown",
         "when_all_1000/std", SAME, "when_all"),
    Pair("when_any of 1,000 futures", "when_any_1000/qen_kelvo", "std::promise and a flag",
         "when_any_1000/std", SAME, "when_any"),
    Pair("call_once, completed flag", _rt("call_once_done", "qen_kelvo"), "std::call_once",
         _rt("call_once_done", "std"), SAME, "call_once"),
    Pair("enter_once_region, completed flag", _rt("call_once_done", "qen_kelvo_enter_once_region"),
         "std::call_once", _rt("call_once_done", "std"), SAME, "call_once"),
    Pair("latch count_down+try_wait", _rt("latch_count_down", "qen_kelvo"), "std::latch",
         _rt("latch_count_down", "std"), PRICE, "latch"),
    Pair("semaphore acquire+release, free permit", _rt("semaphore_acquire_release", "qen_kelvo"),
         "std::counting_semaphore", _rt("semaphore_acquire_release", "std"), SAME, "semaphore"),
    Pair("semaphore ping-pong, one round trip", _rt("semaphore_ping_pong", "qen_kelvo"),
         "std::binary_semaphore", _rt("semaphore_ping_pong", "std"), SAME, "semaphore_ping_pong",
         unsteady=WAKE_UP),
    Pair("barrier of two threads, one phase", _rt("barrier_2_threads", "qen_kelvo"), "std::barrier",
         _rt("barrier_2_threads", "std"), SAME, "barrier", unsteady=WAKE_UP),
    Pair("interruption_point(), enabled, no request", _rt("interruption_point", "qen_kelvo"),
         "std::stop_token::stop_requested()", _rt("interruption_point", "std_stop_requested"),
         PRICE, "interruption_point"),
    Pair("current record lookup", _rt("thread_lookup", "qen_kelvo_current_record"),
         "pthread_getspecific", _rt("thread_lookup", "pthread_getspecific"), PRICE, "record_lookup"),
    Pair("current record lookup", _rt("thread_lookup", "qen_kelvo_current_record"), "thread_local",
         _rt("thread_lookup", "thread_local"), PRICE, "record_lookup"),
    Pair("thread_specific_ptr::get()", _rt("thread_lookup", "qen_kelvo_thread_specific_ptr_get"),
         "pthread_getspecific", _rt("thread_lookup", "pthread_getspecific"), PRICE, "tss_get"),
    Pair("thread_specific_ptr::get()", _rt("thread_lookup", "qen_kelvo_thread_specific_ptr_get"),
         "thread_local", _rt("thread_lookup", "thread_local"), PRICE, "tss_get"),
    Pair("sleep_for(1 ms): time slept beyond it", _rt("sleep_for_1ms", "qen_kelvo"),
         "std::this_thread::sleep_for", _rt("sleep_for_1ms", "std"), SAME, "sleep",
         metric="overshoot_us", unsteady=WAKE_UP),
    Pair("no_interruption_point::sleep_for(1 ms): beyond it",
         _rt("sleep_for_1ms", "qen_kelvo_no_interruption_point"), "std::this_thread::sleep_for",
         _rt("sleep_for_1ms", "std"), SAME, "sleep", metric="overshoot_us", unsteady=WAKE_UP),
    Pair("hardware_concurrency()", _rt("processor_count", "qen_kelvo_hardware_concurrency"),
         "std::thread::hardware_concurrency()", _rt("processor_count", "std_hardware_concurrency"),
         SAME, "hardware_concurrency"),
    Pair("physical_concurrency()", _rt("processor_count", "qen_kelvo_physical_concurrency"),
         "std::thread::hardware_concurrency()", _rt("processor_count", "std_hardware_concurrency"),
         PRICE, "physical_concurrency"),
    Pair("physical_concurrency()", _rt("processor_count", "qen_kelvo_physical_concurrency"),
         "reading /proc/cpuinfo, unparsed", _rt("processor_count", "read_proc_cpuinfo"), PRICE,
         "physical_concurrency"),
    Pair("wake-up of a condition wait: interrupt()",
         "wake_latency_condition_wait/qen_kelvo/manual_time", "std::condition_variable::notify_all",
         "wake_latency_condition_wait/std/manual_time", PRICE, "wake_interrupt", unsteady=WAKE_UP),
    Pair("wake-up of a condition wait: notify_all",
         "wake_latency_condition_wait/qen_kelvo_notify_all/manual_time",
         "std::condition_variable::notify_all", "wake_latency_condition_wait/std/manual_time",
         PRICE, "wake_notify", unsteady=WAKE_UP),
    Pair("wake-up of a sleep: interrupt()", "wake_latency_sleep/qen_kelvo/manual_time",
         "notify_all of a std timed wait", "wake_latency_sleep/std/manual_time", PRICE,
         "wake_interrupt", unsteady=WAKE_UP),
    Pair("wake-up of a timed wait: notify_all", "wake_latency_sleep/qen_kelvo_notify_all/manual_time",
         "notify_all of a std timed wait", "wake_latency_sleep/std/manual_time", PRICE,
         "wake_notify", unsteady=WAKE_UP),
    Pair("wake-up of a join: interrupt()", "wake_latency_join/qen_kelvo/manual_time",
         "std::condition_variable::notify_all", "wake_latency_join/std/manual_time", PRICE,
         "wake_interrupt", unsteady=WAKE_UP),
]

# The thread pool's cancellation: a feature price that the name rules below
# would take for the same work.
PAIRS += [
    Pair("cancel a pool task blocked in a condition wait", "BM_pool_cancel_blocked_task/qen_kelvo/manual_time",
         "a std pool's own stop flag", "BM_pool_cancel_blocked_task/std/manual_time", PRICE,
         "pool-cancel", unsteady=WAKE_UP),
]

# Pairs found by name: (pattern on the family, pattern on the peer's
# implementation, pattern on the rest of the name, kind, explanation,
# unsteady). The first rule that matches classifies the pair. The pool and
# scope programs and the checked mode name their cases
# `<family>/qen_kelvo...` beside `<family>/<peer>...`; the checked mode's
# cases end in `checks_on` or `checks_off`.
RULES = [
    (r"^(BM_)?(thread_)?pool", r"^std", r"", SAME, "pool-std", WAKE_UP),
    (r"^(BM_)?(thread_)?pool", r"^tbb", r"", PRICE, "pool-tbb", WAKE_UP),
    (r"^(BM_)?(thread_)?(scope|group)", r"^std", r"", SAME, "scope", None),
    (r"^checks_", r"^qen_kelvo", r"checks_off", PRICE, "checked", None),
    (r"^checks_", r"^absl", r"checks_on", SAME, "checked-absl", None),
    (r"^checks_", r"^absl", r"checks_off", SAME, "mutex-absl", None),
    (r".", r"^qen_kelvo(_unchecked)?$", r"", PRICE, "checked", None),
]

# How the peers of pairs found by name are called in the report.
PEER_LABELS = {"std": "std", "absl": "absl::Mutex", "tbb": "oneTBB"}

# Implementations that are this library in its checked mode: they pair with
# the unchecked form of the same case.
CHECKED_IMPL = re.compile(r"^qen_kelvo_checked")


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
        "256 tasks submitted one by one (push under the mutex, then notify_one), until all have run",
        "workers", [("qen_kelvo", "qen_kelvo::condition_variable"),
                    ("std", "std::condition_variable"),
                    ("std_cv_any", "std::condition_variable_any")],
        "time", "time per batch"),
    "mutex_scaling": (
        "Contended mutex throughput",
        "lock, increment a shared counter, unlock, on every thread",
        "threads", [("qen_kelvo", "qen_kelvo::mutex"), ("std", "std::mutex"),
                    ("absl", "absl::Mutex")],
        "throughput", "million lock+unlock per second"),
    "mutex_lock_unlock": (
        "Contended mutex throughput, 1 to 8 threads",
        "lock, increment a shared counter, unlock, on every thread",
        "threads", [("qen_kelvo", "qen_kelvo::mutex"), ("std", "std::mutex"),
                    ("pthread", "pthread_mutex_t"), ("absl", "absl::Mutex")],
        "throughput", "million lock+unlock per second"),
    "shared_lock_1_writer": (
        "One writer and N-1 readers on a shared mutex",
        "one exclusive hold by the writer or one shared hold by a reader, on every thread",
        "threads", [("qen_kelvo", "qen_kelvo::shared_mutex"), ("std", "std::shared_mutex")],
        "throughput", "million holds per second"),
    "BM_pool_empty_tasks": (
        "Thread pool throughput, empty tasks",
        "a batch of empty tasks posted, until the pool is idle",
        "workers", [("qen_kelvo", "qen_kelvo::thread_pool"),
                    ("std", "the same design on std::mutex and std::condition_variable"),
                    ("tbb", "oneTBB task_group")],
        "time", "time per batch"),
    "BM_pool_10us_tasks": (
        "Thread pool throughput, 10 µs tasks",
        "a batch of 10 µs tasks posted, until the pool is idle",
        "workers", [("qen_kelvo", "qen_kelvo::thread_pool"),
                    ("std", "the same design on std::mutex and std::condition_variable"),
                    ("tbb", "oneTBB task_group")],
        "time", "time per batch"),
    "BM_scope_spawn_join": (
        "A scope spawning and joining N children",
        "N children with empty bodies started by a thread_scope and joined",
        "children N", [("qen_kelvo", "qen_kelvo::thread_scope"), ("std", "N std::threads")],
        "time", "time per scope"),
}

# Curves that cannot be made stable, and why.
UNSTEADY_CURVES = {
    "mutex_scaling": CONTENDED,
    "mutex_lock_unlock": CONTENDED,
    "shared_lock_1_writer": CONTENDED,
    "notify_all_waiters": WAKE_UP,
    "worker_pool": WAKE_UP,
    "BM_pool_empty_tasks": WAKE_UP,
    "BM_pool_10us_tasks": WAKE_UP,
    "start_join_n": THREAD_START,
    "BM_scope_spawn_join": THREAD_START,
    "exit_drain": THREAD_START,
    "tss_get_live_slots": PROCESSOR_PACE,
}

# The peers that are found at configure time or skipped: (implementation
# name in the benchmarks, what it is, the Debian package, the CMake cache
# entry that says whether it was found).
OPTIONAL_PEERS = [
    ("absl", "Abseil's absl::Mutex and absl::CondVar", "libabsl-dev", "absl_DIR"),
    ("tbb", "oneTBB", "libtbb-dev", "TBB_DIR"),
]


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


def classify(family, peer_impl, rest=""):
    """(kind, explanation, unsteady) of a pair found by name, or None."""
    for family_pattern, peer_pattern, rest_pattern, kind, explain, unsteady in RULES:
        if (re.search(family_pattern, family) and re.search(peer_pattern, peer_impl)
                and re.search(rest_pattern, rest)):
            return kind, explain, unsteady
    return None


def found_pairs(names, curve_families):
    """Pairs that PAIRS does not list, found by name among `names`: a case of this
    library beside the same case of another implementation. Returns (pairs,
    unclassified), the second a list of (library benchmark, peer benchmark)."""
    listed = {n for p in PAIRS for n in (p.qk, p.peer)}
    names = set(names)
    pairs, unclassified = [], []
    for name in sorted(names):
        parsed = split_name(name)
        if not parsed or name in listed:
            continue
        family, impl, size = parsed
        if family in REPORTED_ELSEWHERE or family in curve_families:
            continue
        parts = name.split("/")
        if CHECKED_IMPL.match(impl):
            # The checked mode beside the same case unchecked.
            candidates = ["/".join([family, i] + parts[2:])
                          for i in ("qen_kelvo", "qen_kelvo_unchecked")]
        elif impl == "qen_kelvo":
            candidates = sorted(n for n in names
                                if n != name and n.split("/")[0] == family
                                and n.split("/")[2:] == parts[2:]
                                and not n.split("/")[1].startswith("qen_kelvo"))
            if "checks_on" in parts:
                # Checks on beside the same case with the checks off.
                candidates.append(name.replace("/checks_on", "/checks_off"))
        else:
            continue
        for peer in candidates:
            if peer not in names:
                continue
            peer_parts = peer.split("/")
            peer_impl = peer_parts[1]
            rest = "/".join(peer_parts[2:])
            label = family + (" (%d)" % size if size is not None else "")
            if "checks_on" in parts:
                label += ", checks on"
            elif "checks_off" in parts:
                label += ", checks off"
            got = classify(family, peer_impl, rest)
            if got is None:
                unclassified.append((name, peer))
                continue
            kind, explain, unsteady = got
            if unsteady is None and "contended" in family:
                unsteady = CONTENDED
            if peer_impl == "qen_kelvo" and "checks_off" in peer_parts:
                peer_label = "checks off"
            else:
                peer_label = PEER_LABELS.get(peer_impl, peer_impl)
            pairs.append(Pair(label if not CHECKED_IMPL.match(impl) else label + ", checked mode",
                              name, peer_label, peer, kind, explain, unsteady=unsteady))
    return pairs, unclassified


def explanation_names():
    """Every explanation the catalog refers to, for a check before a run."""
    names = {p.explain for p in PAIRS} | {rule[4] for rule in RULES}
    names |= {CONTENDED, WAKE_UP, THREAD_START, PROCESSOR_PACE}
    names |= {"report:intro", "report:reproduce", "report:ratios", "report:scaling",
              "report:method", "memory"}
    return names
