"""Two runs compared: does each same-work ratio and each curve point agree?

Two runs agree when every same-work ratio moved by at most
STABLE_RATIO_DELTA and every curve point (this library's and its peers') by
at most STABLE_POINT_FRACTION of the smaller figure. Pairs and curves
marked unsteady in the catalog are listed apart: they are expected to move,
and the report says so beside them. A same-work pair whose time ratio moved
while the ratio of its instruction counts (the processor's own counters,
where both runs read them) stayed within STABLE_INSTRUCTIONS_DELTA did the
same work in both runs: it is listed as "pace" (the machine's pace moved,
see unsteady:processor-pace), shown, and not counted as a disagreement.
"""

from . import catalog
from .results import Row, curve_data


def compare(first, second, pairs):
    """Prints the comparison of two runs' results; returns the number of steady
    pairs and points that disagree."""
    failures = 0
    print("Same-work ratios (this results directory, the other one, difference; CPU-time and")
    print("instruction-count ratios beside);")
    print("a pair or point that moved too far is DISAGREE, or unsteady where the catalog")
    print("marks it so:")
    for pair in pairs:
        if pair.kind != catalog.SAME:
            continue
        a, b = Row(pair, first), Row(pair, second)
        if a.ratio is None or b.ratio is None:
            continue
        delta = abs(a.ratio - b.ratio)
        bad = delta > catalog.STABLE_RATIO_DELTA
        same_work = (a.instructions is not None and b.instructions is not None
                     and abs(a.instructions - b.instructions) <= catalog.STABLE_INSTRUCTIONS_DELTA)
        if not bad:
            mark = "ok"
        elif pair.unsteady:
            mark = "unsteady"
        elif same_work:
            mark = "pace"
        else:
            mark = "DISAGREE"
            failures += 1
        cpu = ("   CPU %5.2f %5.2f" % (a.cpu, b.cpu)) if a.cpu and b.cpu else ""
        instr = ("   instructions %5.2f %5.2f" % (a.instructions, b.instructions)) if (
            a.instructions is not None and b.instructions is not None) else ""
        print("  %-8s %-52s %-28s %5.2f %5.2f %+5.2f%s%s" % (mark, pair.op[:52], pair.peer_label[:28],
                                                              a.ratio, b.ratio, b.ratio - a.ratio, cpu, instr))
    print("Curve points (this results directory, the other one, change):")
    c1, c2 = curve_data(first), curve_data(second)
    for family in sorted(set(c1) & set(c2)):
        for impl in sorted(set(c1[family]) & set(c2[family])):
            p1, p2 = dict(c1[family][impl]), dict(c2[family][impl])
            for size in sorted(set(p1) & set(p2)):
                v1, v2 = p1[size].median_time, p2[size].median_time
                if not v1 or not v2:
                    continue
                change = abs(v2 - v1) / min(v1, v2)
                bad = change > catalog.STABLE_POINT_FRACTION
                unsteady = family in catalog.UNSTEADY_CURVES
                mark = ("unsteady" if unsteady else "DISAGREE") if bad else "ok"
                if bad and not unsteady:
                    failures += 1
                print("  %-8s %-40s %5d %12.4g %12.4g %+6.0f%%"
                      % (mark, "%s/%s" % (family, impl), size, v1, v2, 100.0 * (v2 - v1) / v1))
    print("%d steady pair%s or point%s disagree%s" % (failures, "" if failures == 1 else "s",
                                                    "" if failures == 1 else "s",
                                                    "s" if failures == 1 else ""))
    return failures
