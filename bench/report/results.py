"""The figures of a run and their statistics.

A run is several rounds; each round runs every program once, with
repetitions. A benchmark's figure is the median over the rounds of each
round's median repetition, and its spread the range of those round medians.
A pair's ratio is taken within each round (both sides ran in the same
program, their repetitions interleaved) and the report gives the median of
the rounds' ratios with their range. A repetition far from the others is an
outlier: it is listed, and the medians do not let it move the figure.
"""

import json
import os
import statistics

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}

COUNTER_KEYS_SKIPPED = {
    "name", "family_index", "per_family_instance_index", "run_name", "run_type",
    "repetitions", "repetition_index", "threads", "iterations", "real_time", "cpu_time",
    "time_unit", "aggregate_name", "aggregate_unit", "items_per_second", "bytes_per_second",
    "error_occurred", "error_message", "label",
}

# A repetition is an outlier when it lies this far from the median of all
# repetitions, both as a fraction of the median and in robust deviations.
OUTLIER_FRACTION = 0.25
OUTLIER_DEVIATIONS = 3.0


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def quartiles(values):
    """The lower and upper quartile (the extremes below four values)."""
    values = sorted(values)
    if not values:
        return None, None
    if len(values) < 4:
        return values[0], values[-1]
    q = statistics.quantiles(values, n=4, method="inclusive")
    return q[0], q[2]


class Round:
    """The repetitions of one benchmark in one round."""

    def __init__(self):
        self.times = []        # wall time per iteration of each repetition, ns
        self.cpu_times = []    # CPU time of the timing thread per iteration, ns
        self.counters = {}     # counter name -> values of each repetition
        self.iterations = []

    def value(self, metric):
        if metric == "time":
            return median(self.times)
        if metric == "cpu":
            return median(self.cpu_times)
        return median(self.counters.get(metric, []))


class Result:
    """One benchmark over every round of a run."""

    def __init__(self, name):
        self.name = name
        self.rounds = []       # Round per round in which it ran
        self.threads = 1
        self.error = None

    @property
    def times(self):
        return [t for r in self.rounds for t in r.times]

    @property
    def iterations(self):
        return [i for r in self.rounds for i in r.iterations]

    def round_values(self, metric):
        return [v for v in (r.value(metric) for r in self.rounds) if v is not None]

    def value(self, metric="time"):
        return median(self.round_values(metric))

    @property
    def median_time(self):
        return self.value("time")

    @property
    def median_counters(self):
        keys = {k for r in self.rounds for k in r.counters}
        return {k: self.value(k) for k in keys}

    def spread(self, metric="time"):
        """The range of the round medians, or with one round the quartiles of
        its repetitions."""
        values = self.round_values(metric)
        if len(values) >= 2:
            return min(values), max(values)
        samples = self.rounds[0].times if metric == "time" and self.rounds else []
        lo, hi = quartiles(samples)
        return (lo, hi) if lo is not None else None

    def outliers(self):
        """(round index, repetition index, time) of each outlying repetition."""
        every = self.times
        if len(every) < 4:
            return []
        mid = statistics.median(every)
        mad = statistics.median(abs(t - mid) for t in every) * 1.4826
        out = []
        for k, r in enumerate(self.rounds):
            for i, t in enumerate(r.times):
                far = abs(t - mid) > OUTLIER_FRACTION * mid
                if far and (mad == 0 or abs(t - mid) > OUTLIER_DEVIATIONS * mad):
                    out.append((k, i, t))
        return out


def load_round(path, results, round_index):
    """Adds the repetitions of one program's output to `results`; returns its
    context (machine, load average)."""
    with open(path) as f:
        data = json.load(f)
    for entry in data.get("benchmarks", []):
        if entry.get("run_type") == "aggregate":
            continue
        name = entry.get("run_name", entry["name"])
        r = results.setdefault(name, Result(name))
        while len(r.rounds) <= round_index:
            r.rounds.append(Round())
        if entry.get("error_occurred"):
            r.error = entry.get("error_message", "error")
            continue
        rnd = r.rounds[round_index]
        scale = UNIT_NS.get(entry.get("time_unit", "ns"), 1.0)
        rnd.times.append(entry["real_time"] * scale)
        rnd.cpu_times.append(entry.get("cpu_time", 0) * scale)
        rnd.iterations.append(entry["iterations"])
        r.threads = entry.get("threads", 1)
        for k, v in entry.items():
            if k not in COUNTER_KEYS_SKIPPED and isinstance(v, (int, float)):
                rnd.counters.setdefault(k, []).append(v)
    return data.get("context", {})


def load_run(outputs):
    """outputs: [(round index, path)]. Returns (results by name, contexts)."""
    results, contexts = {}, []
    for round_index, path in outputs:
        contexts.append(load_round(path, results, round_index))
    return results, contexts


def load_results_dir(results_dir):
    """Every program output of a run kept in `results_dir` (`<program>.<round>.json`)."""
    outputs = []
    if not os.path.isdir(results_dir):
        return {}, []
    for name in sorted(os.listdir(results_dir)):
        stem, ext = os.path.splitext(name)
        if ext != ".json" or "." not in stem:
            continue
        program, _, index = stem.rpartition(".")
        if index.isdigit():
            outputs.append((int(index), os.path.join(results_dir, name)))
    return load_run(outputs)


class Row:
    """A pair's figures in one run."""

    def __init__(self, pair, results):
        self.pair = pair
        a, b = results.get(pair.qk), results.get(pair.peer)
        self.present = a is not None and b is not None and not a.error and not b.error
        metric = pair.metric
        self.qk_value = a.value(metric) if a else None
        self.peer_value = b.value(metric) if b else None
        self.round_ratios = []
        self.ratio = self.cpu = self.spread = self.instructions = None
        if not self.present:
            return
        self.round_ratios = _round_ratios(a, b, metric)
        self.ratio = median(self.round_ratios)
        if metric == "time" and "manual_time" not in pair.qk:
            self.cpu = median(_round_ratios(a, b, "cpu"))
        # The processor's instruction counts, where both sides read them:
        # the ratio of the work done, which the machine's pace does not move.
        if metric == "time":
            counted = _round_ratios(a, b, "instructions")
            self.instructions = median(counted) if counted else None
        if len(self.round_ratios) >= 2:
            self.spread = (min(self.round_ratios), max(self.round_ratios))
        else:
            self.spread = _repetition_spread(a, b, metric)

    @property
    def flagged(self):
        t = self.pair.threshold
        return t is not None and self.ratio is not None and self.ratio > t

    @property
    def certain(self):
        """Flagged over the whole spread, not only at the median."""
        return self.flagged and self.spread is not None and self.spread[0] > self.pair.threshold

    @property
    def unsteady_in_run(self):
        """A same-work pair whose middle rounds lie further apart than two runs may."""
        from .catalog import SAME, STABLE_RATIO_DELTA
        if self.pair.kind != SAME or len(self.round_ratios) < 2:
            return False
        lo, hi = quartiles(self.round_ratios)
        return hi - lo > STABLE_RATIO_DELTA


def _round_ratios(a, b, metric):
    out = []
    for ra, rb in zip(a.rounds, b.rounds):
        va, vb = ra.value(metric), rb.value(metric)
        if va is not None and vb:
            out.append(va / vb)
    return out


def _repetition_spread(a, b, metric):
    """One round: this library's lower quartile over the peer's upper one, to its
    upper quartile over the peer's lower one."""
    def samples(r):
        rnd = r.rounds[0] if r.rounds else None
        if rnd is None:
            return []
        return rnd.times if metric == "time" else rnd.counters.get(metric, [])
    alo, ahi = quartiles(samples(a))
    blo, bhi = quartiles(samples(b))
    if None in (alo, ahi, blo, bhi) or blo <= 0 or bhi <= 0:
        return None
    return alo / bhi, ahi / blo


def curve_data(results):
    """family -> implementation -> sorted [(size, Result)] for every family that has
    at least three sizes for this library: a curve."""
    from .catalog import split_name
    families = {}
    for name, r in results.items():
        parsed = split_name(name)
        if not parsed or parsed[2] is None or r.error or not r.rounds:
            continue
        family, impl, size = parsed
        families.setdefault(family, {}).setdefault(impl, []).append((size, r))
    out = {}
    for family, impls in families.items():
        if len(impls.get("qen_kelvo", [])) >= 3:
            out[family] = {impl: sorted(points, key=lambda p: p[0]) for impl, points in impls.items()}
    return out


def broken_invariants(results):
    """What the programs count that must come out exact: each thread end of the drain
    runs 2K functions on both sides, so that the two sides did the same work."""
    from .catalog import split_name
    out = []
    for name, r in sorted(results.items()):
        parsed = split_name(name)
        if not parsed or parsed[0] != "exit_drain" or parsed[2] is None:
            continue
        for rnd in r.rounds:
            bad = [v for v in rnd.counters.get("functions_run", []) if abs(v - 2 * parsed[2]) > 1e-6]
            if bad:
                out.append("%s ran %g functions per thread end instead of %d"
                           % (name, bad[0], 2 * parsed[2]))
                break
    return out
