"""One SVG plot per curve, drawn with matplotlib."""

import os

from . import catalog
from .results import quartiles

STYLES = [("#1f5fbf", "o", "-"), ("#c8372d", "s", "--"), ("#6a6a6a", "^", ":"),
          ("#2e8b57", "D", "-."), ("#8a4fbf", "v", "-")]


def load_matplotlib():
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    matplotlib.rcParams["svg.hashsalt"] = "qen_kelvo"  # stable ids from run to run
    return plt


def curve_value(r, metric):
    """The plotted median of one point and its spread: the range of the rounds'
    medians (with one round, the quartiles of its repetitions)."""
    if r is None or r.median_time is None:
        return None
    spread = r.spread("time") or quartiles(r.times)
    lo, hi = spread if spread and spread[0] else (r.median_time, r.median_time)
    if metric == "throughput":
        # Wall time per iteration over all threads: its inverse is the throughput.
        return 1e3 / r.median_time, 1e3 / hi, 1e3 / lo
    return r.median_time, lo, hi


def plot_curves(curves, machine, docs_dir, spread_label):
    """One SVG per curve; returns [(family, file name)]."""
    plt = load_matplotlib()
    written = []
    for family, impls in sorted(curves.items()):
        curve = catalog.CURVES.get(family)
        if curve:
            title, what, xlabel, peers, metric, ylabel = curve
        else:
            title, what, xlabel, metric, ylabel = family, "", "size", "time", "time per iteration"
            peers = [(impl, impl) for impl in sorted(impls)]
        order = [p for p in peers if p[0] in impls] + [
            (impl, impl) for impl in sorted(impls) if impl not in dict(peers)]
        fig, ax = plt.subplots(figsize=(8, 4.8))
        largest = max((r.median_time or 0) for pts in impls.values() for _, r in pts)
        unit, scale = ("µs", 1e-3) if largest >= 1e3 else ("ns", 1.0)
        if metric == "throughput":
            scale = 1.0
        for index, (impl, label) in enumerate(order):
            colour, marker, line = STYLES[index % len(STYLES)]
            xs, ys, lows, highs = [], [], [], []
            for size, r in impls[impl]:
                v = curve_value(r, metric)
                if v is None:
                    continue
                xs.append(size)
                ys.append(v[0])
                lows.append(max(v[0] - v[1], 0))
                highs.append(max(v[2] - v[0], 0))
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
        fig.text(0.01, 0.01, "median; bars: %s. %s, %s logical CPUs, run on %d"
                 % (spread_label, machine["cpu"], machine["logical"], len(machine["usable"])),
                 fontsize=7, color="#555555")
        fig.tight_layout(rect=(0, 0.03, 1, 1))
        name = "benchmarks_%s.svg" % family
        # No date in the file: a plot changes only when its figures do.
        fig.savefig(os.path.join(docs_dir, name), format="svg", metadata={"Date": None})
        plt.close(fig)
        written.append((family, name))
    return written
