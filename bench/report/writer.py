"""docs/benchmarks.md and the table printed at the end of a run.

The texts that say why a figure is what it is come from
docs/benchmarks_explained.md (see explanations.py); this module lays out
figures, and names which explanation belongs to which figure.
"""

import re
import statistics

from . import catalog
from .explanations import first_sentence
from .results import OUTLIER_DEVIATIONS, OUTLIER_FRACTION, broken_invariants

COMPILE_COST_BEGIN = "<!-- compile-cost:begin -->"
COMPILE_COST_END = "<!-- compile-cost:end -->"

# A machine is called quiet when other work used less than this fraction of
# the processors' time while the run ran, both on the run's own processors
# and on the others (measured from the kernel's processor times, less the
# run's own). Runs that did not record it are judged by the load average:
# below QUIET_LOAD before the run and, after it, no more than QUIET_LOAD
# above the run's own processors.
QUIET_SHARE = 0.05
QUIET_LOAD = 1.0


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


def fmt_spread(spread):
    return "n/a" if spread is None else "%.2f–%.2f" % spread


def fmt_load(load):
    return "n/a" if not load else ", ".join("%.2f" % x for x in load)


def ratio_cell(row):
    text = fmt_ratio(row.ratio)
    if row.certain:
        text += " (!)"
    elif row.flagged:
        text += " (!?)"
    if row.pair.unsteady:
        text += " (~)"
    elif row.unsteady_in_run:
        text += " (unsteady)"
    return text


def curve_explain_key(family, explained):
    key = "curve:" + family
    if key in explained:
        return key
    for pattern, name in ((r"pool", "curve:pool"), (r"scope|group", "curve:scope")):
        if re.search(pattern, family) and name in explained:
            return name
    return key


def ratio_table(rows, explained, markdown):
    header = ["Operation", "qen_kelvo", "Peer", "Peer's figure", "Ratio", "Spread", "CPU ratio",
              "Instructions ratio", "Kind"]
    if markdown:
        header.append("What it is")
    lines = []
    for row in rows:
        if not row.present:
            continue
        cells = [row.pair.op, fmt_value(row.qk_value, row.pair.metric), row.pair.peer_label,
                 fmt_value(row.peer_value, row.pair.metric), ratio_cell(row),
                 fmt_spread(row.spread), fmt_ratio(row.cpu), fmt_ratio(row.instructions), row.pair.kind]
        if markdown:
            text = explained.get(row.pair.explain)
            cells.append(first_sentence(text) if text else
                         "**no explanation `%s`**" % row.pair.explain)
        lines.append(cells)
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
    curve = catalog.CURVES.get(family)
    metric = curve[4] if curve else "time"
    labels = dict(curve[3]) if curve else {}
    order = [i for i in labels if i in impls] + sorted(i for i in impls if i not in labels)
    sizes = sorted({s for pts in impls.values() for s, _ in pts})
    header = ["Size"] + [labels.get(i, i) for i in order]
    if "qen_kelvo" in impls:
        header += ["ratio to %s" % labels.get(i, i) for i in order if i != "qen_kelvo"]
    # Where the processor's counters were read: instructions and cycles per
    # iteration, the median of the rounds, for each side.
    counted = [i for i in order
               if any("instructions" in r.median_counters for _, r in impls[i])]
    header += ["%s: instructions, cycles" % labels.get(i, i) for i in counted]
    out = ["| " + " | ".join(header) + " |", "|" + "|".join(["---"] * len(header)) + "|"]
    for s in sizes:
        cells = [str(s)]
        vals = {}
        for i in order:
            r = dict(impls[i]).get(s)
            vals[i] = r.median_time if r else None
            if r is None or r.median_time is None:
                cells.append("n/a")
                continue
            spread = r.spread("time")
            if metric == "throughput":
                cell = "%.3g M/s" % (1e3 / r.median_time)
                if spread and len(r.rounds) > 1:
                    cell += " (%.3g–%.3g)" % (1e3 / spread[1], 1e3 / spread[0])
            else:
                cell = fmt_time(r.median_time)
                if spread and len(r.rounds) > 1:
                    cell += " (%s–%s)" % (fmt_time(spread[0]), fmt_time(spread[1]))
            cells.append(cell)
        if "qen_kelvo" in impls:
            for i in order:
                if i == "qen_kelvo":
                    continue
                a, b = vals.get("qen_kelvo"), vals.get(i)
                cells.append("%.2f" % (a / b) if a and b else "n/a")
        for i in counted:
            r = dict(impls[i]).get(s)
            got = r.median_counters if r else {}
            if got.get("instructions") is None or got.get("processor_cycles") is None:
                cells.append("n/a")
            else:
                cells.append("%.1f, %.1f" % (got["instructions"], got["processor_cycles"]))
        out.append("| " + " | ".join(cells) + " |")
    return "\n".join(out)


def bends(curves):
    """Per curve and peer: (family, peer, largest size, ratio there, ratio at the
    smallest size), the ratio oriented so that above 1 means this library is worse."""
    out = []
    for family, impls in sorted(curves.items()):
        ours = dict(impls.get("qen_kelvo", []))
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
            out.append((family, impl, common[-1], worse(common[-1]), worse(common[0])))
    return out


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
                c = r.median_counters
                table.append("| %s | %s | %.0f | %.2f |" % (
                    label, body, c.get("bytes", 0), c.get("allocations", 0)))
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
        verdicts.append((label, c.get("rss_growth_kib", 0), c.get("cycles", 0)))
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
                             "per cycle)." % (label, growth, cycles, growth * 1024.0 / max(cycles, 1)))
        lines.append("")
    return lines


def raw_table(results, rows):
    names = []
    for row in rows:
        for n in (row.pair.qk, row.pair.peer):
            if n not in names:
                names.append(n)
    names += sorted(n for n in results if n not in names)
    out = ["| Benchmark | Threads | Median | Rounds' medians | Fastest | Slowest | CV | "
           "Repetitions | Iterations each | Outliers | Counters (median) |",
           "|---|---|---|---|---|---|---|---|---|---|---|"]
    for n in names:
        r = results.get(n)
        if r is None:
            continue
        if r.error:
            out.append("| `%s` | | failed: %s | | | | | | | | |" % (n, r.error))
            continue
        times = r.times
        if not times:
            continue
        cv = ""
        if len(times) > 1 and statistics.mean(times) > 0:
            cv = "%.1f%%" % (100 * statistics.stdev(times) / statistics.mean(times))
        rounds = ", ".join(fmt_time(v) for v in r.round_values("time")) if len(r.rounds) > 1 else ""
        outliers = ", ".join("%s (round %d, repetition %d)" % (fmt_time(t), k + 1, i + 1)
                             for k, i, t in r.outliers())
        counters = ", ".join("%s=%.4g" % (k, v) for k, v in sorted(r.median_counters.items())
                             if v is not None)
        out.append("| `%s` | %d | %s | %s | %s | %s | %s | %d | %s | %s | %s |" % (
            n, r.threads, fmt_time(r.median_time), rounds, fmt_time(min(times)),
            fmt_time(max(times)), cv, len(times),
            "%d" % statistics.median(r.iterations) if r.iterations else "", outliers, counters))
    return "\n".join(out)


def compile_cost_block(path):
    """The compile-cost section of the old report, markers included, kept verbatim."""
    try:
        with open(path) as f:
            text = f.read()
    except OSError:
        return None
    begin = text.find(COMPILE_COST_BEGIN)
    end = text.find(COMPILE_COST_END, begin)
    if begin < 0 or end < 0:
        return None
    return text[begin:end + len(COMPILE_COST_END)]


def findings(results, rows, curves, explained, machine, self_calls, unclassified):
    out = []
    for f in broken_invariants(results):
        out.append("**Broken: %s.** The two sides of this pair did not do the same work." % f)
    for qk, peer in unclassified:
        out.append("**Not classified: `%s` beside `%s`.** Add a pair or a rule to "
                   "`bench/report/catalog.py` and its explanation to "
                   "`docs/benchmarks_explained.md`." % (qk, peer))
    for row in rows:
        if row.present and row.pair.explain not in explained:
            out.append("**No explanation `%s`** for %s beside %s."
                       % (row.pair.explain, row.pair.op, row.pair.peer_label))
    for row in rows:
        # A pair that varies from run to run is named only when every round flags it.
        if row.flagged and (row.certain or not row.pair.unsteady):
            out.append(
                "**%s beside %s: %s (runs %s)%s.** %s"
                % (row.pair.op, row.pair.peer_label, fmt_ratio(row.ratio), fmt_spread(row.spread),
                   "; this pair varies from run to run" if row.pair.unsteady else "",
                   "Beyond %.2f in every round." % row.pair.threshold if row.certain else
                   "Below %.2f in at least one round: this run cannot tell it from the noise."
                   % row.pair.threshold))
    for row in rows:
        if row.present and row.unsteady_in_run and not row.pair.unsteady:
            out.append("**%s beside %s: its middle rounds lay more than %.2f apart** (all "
                       "rounds %s): read it as a range." % (row.pair.op, row.pair.peer_label,
                                                            catalog.STABLE_RATIO_DELTA,
                                                            fmt_spread(row.spread)))

    def switches(name):
        r = results.get(name)
        return r.median_counters.get("switches") if r else None

    for family, label in (("thread_start_join", "start and join"),
                          ("condition_ping_pong", "condition ping-pong round trip"),
                          ("notify_one_ping_pong", "notify_one ping-pong round trip")):
        counts = [(impl, switches("%s/%s/real_time" % (family, impl)))
                  for impl in ("qen_kelvo", "std", "std_cv", "std_cv_any", "pthread", "absl")]
        counts = [(i, c) for i, c in counts if c is not None]
        if len(counts) >= 2:
            out.append("Blocks per %s (the `switches` counter): %s." % (
                label, ", ".join("%s %.2f" % (i, c) for i, c in counts)))

    def ratio_of(a, b, metric="time"):
        ra, rb = results.get(a), results.get(b)
        va = ra.value(metric) if ra else None
        vb = rb.value(metric) if rb else None
        return va / vb if va is not None and vb else None

    controls = [ratio_of(catalog.mutex_name("std", n), catalog.mutex_name("pthread", n))
                for n in catalog.THREAD_COUNTS]
    controls = [r for r in controls if r is not None]
    parts = []
    if controls:
        parts.append("`std::mutex` against `pthread_mutex_t`: %.2f to %.2f over 1 to 8 threads"
                     % (min(controls), max(controls)))
    sleep_control = ratio_of("sleep_for_1ms/qen_kelvo_no_interruption_point/real_time",
                             "sleep_for_1ms/std/real_time", "overshoot_us")
    if sleep_control is not None:
        parts.append("`no_interruption_point::sleep_for` against `std::this_thread::sleep_for`: "
                     "%.2f" % sleep_control)
    if parts:
        out.append("**Pairs of identical code** (the same native calls on both sides) show the "
                   "noise of this run: %s." % "; ".join(parts))
    phys = results.get("processor_count/qen_kelvo_physical_concurrency/real_time")
    raw = results.get("processor_count/read_proc_cpuinfo/real_time")
    if phys and raw and phys.median_time and raw.median_time:
        out.append("Reading \"/proc/cpuinfo\" unparsed took %s, a `physical_concurrency()` call "
                   "%s (the read is %.0f%% of the call)."
                   % (fmt_time(raw.median_time), fmt_time(phys.median_time),
                      100.0 * min(1.0, raw.median_time / phys.median_time)))
    if self_calls is not None:
        out.append("Functions of the library that it calls through its own PLT: %s."
                   % (", ".join("`%s`" % n for n in self_calls) if self_calls else "none"))
    for family, impl, size, worse, first in bends(curves):
        if worse is None:
            continue
        curve = catalog.CURVES.get(family)
        label = dict(curve[3]).get(impl, impl) if curve else impl
        name = curve[0] if curve else family
        if worse > catalog.BEND_THRESHOLD:
            out.append("**%s bends away from %s:** %.2f times its time at size %d, against %s at "
                       "size %d; see the explanation under the curve."
                       % (name, label, worse, size, fmt_ratio(first),
                          min(s for s, _ in curves[family]["qen_kelvo"])))
        else:
            out.append("%s: this library stays within %.1f of %s up to size %d (%.2f there)."
                       % (name, catalog.BEND_THRESHOLD, label, size, worse))
    outlying = [(n, r.outliers()) for n, r in sorted(results.items())]
    outlying = [(n, o) for n, o in outlying if o]
    if outlying:
        out.append("**Outlying repetitions** (more than %d%% and %g robust deviations from the "
                   "median of all repetitions of a benchmark; the medians are not moved by them): "
                   "%s." % (
                       100 * OUTLIER_FRACTION, OUTLIER_DEVIATIONS,
                       "; ".join("`%s` %s" % (n, ", ".join(fmt_time(t) for _, _, t in o))
                                 for n, o in outlying)))
    return out


def write_report(path, explained, results, rows, curves, plots, machine, run, self_calls,
                 unclassified):
    kept = compile_cost_block(path)
    m = machine
    text = []
    text.append("# Benchmarks: qen_kelvo beside the standard thread library and its peers\n")
    text.append(explained.get("report:intro", "") + "\n")
    if run["quick"]:
        text.append("**This report comes from a quick run** (`--quick`: one round of few and "
                    "short repetitions, scaled-down cycle counts): it shows that everything "
                    "runs, not what anything costs.\n")
    text.append("## How to reproduce\n")
    text.append("```sh\ntaskset -c 10-14 python3 bench/run.py   # the full run, on five processors\n"
                "python3 bench/run.py --quick             # everything once: a check that all runs\n"
                "```\n")
    text.append(explained.get("report:reproduce", "") + "\n")
    text.append("## Machine and run\n")
    text.append("| | |\n|---|---|")
    text.append("| Processor | %s |" % m["cpu"])
    text.append("| Cores | %s logical processors, %s physical cores; the run was limited to "
                "processors %s |" % (m["logical"], m["physical"] or "unknown",
                                     _processors(m["usable"])))
    text.append("| Kernel | %s |" % m["kernel"])
    text.append("| System | %s, %s |" % (m["os"], m["libc"]))
    text.append("| Compiler | %s, `%s` |" % (m["compiler"], m["flags"]))
    text.append("| Google Benchmark | %s |" % m["gbench"])
    text.append("| Run | %s; %d round%s of %d repetitions of at least %g s each; %s of "
                "benchmarks |" % (m["date"], run["rounds"], "s" if run["rounds"] != 1 else "",
                                  run["repetitions"], run["min_time"],
                                  _duration(run.get("seconds"))))
    text.append("| Commit measured | %s |" % commit_cell(run.get("source")))
    text.append("| Load average (1, 5, 15 min) | before the run: %s; after it: %s |"
                % (fmt_load(run.get("load_before")), fmt_load(run.get("load_after"))))
    text.append("| Pinned pairs | processors %s |" % m["pair_cores"])
    others = run.get("other_work")
    if others:
        text.append("| Other work during the run | %s |" % "; ".join(
            "%.1f%% of %s" % (100 * others[k], what)
            for k, what in (("own_processors", "the run's processors"),
                            ("other_processors", "the other processors"))
            if k in others))
    text.append("")
    before, after = run.get("load_before"), run.get("load_after")
    own = len(m["usable"])
    if others:
        worst = max(others.values())
        if worst < QUIET_SHARE:
            text.append("The machine was quiet: other work used at most %.1f%% of any group of "
                        "processors while the run ran (the kernel's processor times, less the "
                        "run's own).\n" % (100 * worst))
        else:
            text.append("**The machine was not quiet**: other work used up to %.1f%% of a group "
                        "of processors while the run ran, which widens the spread of every "
                        "figure; the pairs of identical code under *Findings* show by how "
                        "much.\n" % (100 * worst))
    elif before and after and before[0] < QUIET_LOAD and after[0] <= own + QUIET_LOAD:
        text.append("The machine was quiet: the one-minute load average was %.2f before the "
                    "run and %.2f after it, no more than the run's own threads on its %d "
                    "processors.\n" % (before[0], after[0], own))
    elif before or after:
        worst = max(l[0] for l in (before, after) if l)
        text.append("**The machine was not quiet**: other work ran beside this run (one-minute "
                    "load average up to %.1f before or after it, where the run's own threads "
                    "account for at most %d), which widens the spread of every figure; the "
                    "pairs of identical code under *Findings* show by how much.\n"
                    % (worst, own))
    text.append("Peers found at configure time:\n")
    for impl, what, package, entry in catalog.OPTIONAL_PEERS:
        here = m["found"].get(entry)
        measured = any(n.split("/")[1:2] == [impl] for n in results)
        if here and measured:
            text.append("- %s (`%s`): measured." % (what, package))
        elif here:
            text.append("- %s (`%s`): found; no benchmark of this tree uses it yet." % (what, package))
        else:
            text.append("- %s (`%s`): **not found, its rows are skipped**." % (what, package))
    text.append("")
    text.append("## Ratios\n")
    text.append(explained.get("report:ratios", "") + "\n")
    text.append(ratio_table(rows, explained, markdown=True) + "\n")
    text.append("## Scaling\n")
    text.append(explained.get("report:scaling", "") + "\n")
    plot_of = dict(plots)
    for family, impls in sorted(curves.items()):
        curve = catalog.CURVES.get(family)
        text.append("### %s\n" % (curve[0] if curve else family))
        if curve:
            text.append("One iteration: %s.\n" % curve[1])
        if family in plot_of:
            text.append("![%s](%s)\n" % (curve[0] if curve else family, plot_of[family]))
        text.append(curve_table(family, impls) + "\n")
        key = curve_explain_key(family, explained)
        text.append(explained.get(key, "**No explanation `%s`.**" % key) + "\n")
        if family in catalog.UNSTEADY_CURVES:
            text.append("*This curve varies from run to run* (%s): read each point as the "
                        "median of the rounds with their range in brackets.\n"
                        % first_sentence(explained.get(catalog.UNSTEADY_CURVES[family], "")).rstrip("."))
    text.append("## Memory per thread\n")
    text += memory_section(results)
    text.append(explained.get("memory", "") + "\n")
    if kept:
        text.append(kept + "\n")
    text.append("## What each pair measures and what it pays for\n")
    used = []
    for row in rows:
        if row.present and row.pair.explain not in used:
            used.append(row.pair.explain)
    for key in used:
        peers_of = {}
        for row in rows:
            if row.present and row.pair.explain == key:
                peers = peers_of.setdefault(row.pair.op, [])
                if row.pair.peer_label not in peers:
                    peers.append(row.pair.peer_label)
        ops = "; ".join("%s beside %s" % (op, ", ".join(peers)) for op, peers in peers_of.items())
        text.append("- **%s** (%s). %s" % (ops, _kinds(rows, key),
                                            " ".join(explained.get(key, "(missing)").split())))
    text.append("")
    text.append("## Pairs that cannot be made stable\n")
    for key in (catalog.CONTENDED, catalog.WAKE_UP):
        marked = sorted({row.pair.op for row in rows if row.present and row.pair.unsteady == key})
        if marked:
            text.append("- %s Marked (~): %s." % (" ".join(explained.get(key, "").split()),
                                                 "; ".join(marked)))
    text.append("")
    text.append("## Findings\n")
    for f in findings(results, rows, curves, explained, m, self_calls, unclassified):
        text.append("- " + f)
    text.append("")
    text.append("## How the figures are taken\n")
    text.append(explained.get("report:method", "").replace("PAIR_CORES", m["pair_cores"])
                .replace("FLAGS", m["flags"]) + "\n")
    text.append("## Raw figures\n")
    text.append(raw_table(results, rows) + "\n")
    with open(path, "w") as f:
        f.write("\n".join(text))


def commit_cell(source):
    """The table cell naming the commit measured. scripts/test.sh reads the
    first backquoted word of this cell to say when include/ or src/ have
    changed since; keep the form `<40 hex digits>`."""
    if not source or not source.get("commit"):
        return "unknown (not run from a git checkout)"
    cell = "`%s`" % source["commit"]
    if source.get("changed"):
        cell += " **with uncommitted changes in include/ or src/**"
    return cell


def _kinds(rows, key):
    kinds = []
    for row in rows:
        if row.present and row.pair.explain == key and row.pair.kind not in kinds:
            kinds.append(row.pair.kind)
    return ", ".join(kinds)


def _processors(cpus):
    from .machine import processor_list
    return processor_list(cpus)


def _duration(seconds):
    if not seconds:
        return "unknown time"
    minutes, secs = divmod(int(round(seconds)), 60)
    return "%d min %02d s" % (minutes, secs) if minutes else "%d s" % secs
