"""Configure, build and run the benchmark programs.

A run is `rounds` rounds; each round runs every program once, with
`repetitions` repetitions of every benchmark interleaved at random (Google
Benchmark's random interleaving), so that a change in the machine's load
hits both sides of a pair alike. Rounds follow one another program by
program, so that a slow drift of the load spreads over every program. Each
program's output is kept as `<results>/<program>.<round>.json`, with its
console output beside it.
"""

import glob
import os
import resource
import subprocess
import time

from . import catalog

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BENCH_DIR = os.path.join(SOURCE_DIR, "bench")


def programs():
    """Every benchmark program: one per bench/<name>_bench.cpp, as CMake builds them."""
    return sorted(os.path.splitext(os.path.basename(p))[0]
                  for p in glob.glob(os.path.join(BENCH_DIR, "*_bench.cpp")))


# The directories whose code the figures measure: a report is out of date
# once any of them differs from the commit it names.
MEASURED_DIRS = ("include", "src")


def measured_commit():
    """The commit whose library the run measures: {"commit": full id or None,
    "changed": True when include/ or src/ differ from it in the working tree}.
    Recorded when the run starts, so that --report-only keeps it."""
    def git(*args):
        return subprocess.run(["git", "-C", SOURCE_DIR] + list(args), stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, universal_newlines=True)
    head = git("rev-parse", "--verify", "HEAD")
    if head.returncode != 0:
        return {"commit": None, "changed": False}
    diff = git("diff", "--quiet", "HEAD", "--", *MEASURED_DIRS)
    return {"commit": head.stdout.strip(), "changed": diff.returncode != 0}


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


def run_program(build_dir, program, out, repetitions, min_time, env):
    exe = os.path.join(build_dir, "bench", "qen_kelvo_" + program)
    log = os.path.splitext(out)[0] + ".txt"
    cmd = [exe,
           "--benchmark_out=" + out,
           "--benchmark_out_format=json",
           "--benchmark_repetitions=%d" % repetitions,
           "--benchmark_min_time=%g" % min_time,
           "--benchmark_enable_random_interleaving=true"]
    with open(log, "w") as console:
        subprocess.run(cmd, check=True, stdout=console, stderr=subprocess.STDOUT, env=env)


def load_average():
    try:
        with open("/proc/loadavg") as f:
            return tuple(float(x) for x in f.read().split()[:3])
    except (OSError, ValueError):
        return None


def processor_times():
    """{processor: (busy, total)} in clock ticks since boot, from /proc/stat, or
    None where it cannot be read. Busy is every state but idle and I/O wait."""
    try:
        with open("/proc/stat") as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    times = {}
    for line in lines:
        fields = line.split()
        if not fields or not fields[0].startswith("cpu") or fields[0] == "cpu":
            continue
        try:
            ticks = [int(x) for x in fields[1:]]
            index = int(fields[0][3:])
        except ValueError:
            continue
        idle = ticks[3] + (ticks[4] if len(ticks) > 4 else 0)
        # guest time is already counted in user time
        total = sum(ticks[:8])
        times[index] = (total - idle, total)
    return times or None


def own_cpu_seconds():
    """Processor seconds used so far by the programs this run started."""
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def other_work(before, after, own_seconds, seconds, processors):
    """What other work used of the machine while the run ran, as two fractions
    of the processors' time: on the run's own processors (their busy time less
    the run's own) and on every other processor. None where /proc/stat was not
    readable."""
    if not before or not after or seconds <= 0:
        return None
    tick = float(os.sysconf("SC_CLK_TCK"))
    mine = [p for p in processors if p in before and p in after]
    rest = [p for p in after if p in before and p not in mine]

    def busy(ps):
        return sum(after[p][0] - before[p][0] for p in ps) / tick

    result = {}
    if mine:
        result["own_processors"] = max(0.0, busy(mine) - own_seconds) / (seconds * len(mine))
    if rest:
        result["other_processors"] = busy(rest) / (seconds * len(rest))
    return result


def run_benchmarks(build_dir, results_dir, names, args):
    """Runs every program in every round. Returns ([(round, output)], facts of the
    run: load averages before and after, the seconds it took, and what other
    work used of the processors meanwhile)."""
    os.makedirs(results_dir, exist_ok=True)
    for old in glob.glob(os.path.join(results_dir, "*.json")) + \
            glob.glob(os.path.join(results_dir, "*.txt")):
        os.remove(old)
    outputs = []
    env = bench_env(args)
    try:
        processors = sorted(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        processors = list(range(os.cpu_count() or 1))
    facts = {"load_before": load_average(), "started": time.time(), "processors": processors,
             "source": measured_commit()}
    times_before, own_before = processor_times(), own_cpu_seconds()
    for round_index in range(args.rounds):
        for program in names:
            if round_index > 0 and program in catalog.ONE_ROUND_PROGRAMS:
                continue
            out = os.path.join(results_dir, "%s.%d.json" % (program, round_index))
            print("round %d of %d: %s (%d repetitions, at least %gs each) ..."
                  % (round_index + 1, args.rounds, program, args.repetitions, args.min_time),
                  flush=True)
            run_program(build_dir, program, out, args.repetitions, args.min_time, env)
            outputs.append((round_index, out))
    facts["seconds"] = time.time() - facts["started"]
    facts["load_after"] = load_average()
    facts["other_work"] = other_work(times_before, processor_times(),
                                     own_cpu_seconds() - own_before, facts["seconds"], processors)
    return outputs, facts
