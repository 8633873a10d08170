#!/usr/bin/env python3
"""Build the benchmarks in release mode, run them, and write the report.

    python3 bench/run.py [--quick] [--rounds N] [--repetitions N] [--min-time SECONDS]
                         [--build-dir DIR] [--results-dir DIR] [--docs-dir DIR]
                         [--report-only] [--compare OTHER_RESULTS_DIR]

Checks every prerequisite first (bench/report/prerequisites.py), then
configures a Release build with the benchmarks on (tests and examples off),
builds every program of bench/ (each bench/<name>_bench.cpp), runs them all
in interleaved rounds, prints the ratio table and writes docs/benchmarks.md
with one SVG plot per curve (docs/benchmarks_*.svg). The explanations that
the report carries come from docs/benchmarks_explained.md.

Run it pinned to a few processors that nothing else uses, for example
`taskset -c 10-14 python3 bench/run.py`. --compare prints how the figures
of this run's results directory and of another agree (same-work ratios within
0.10, curve points within 25%), without running anything.
"""

import argparse
import json
import os
import sys

# The report package lives beside this script; no bytecode is left in the tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from report import prerequisites  # noqa: E402  (only the standard library)


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="one round of few and short repetitions and scaled-down cycle "
                             "counts: a check that everything runs, in well under a minute")
    parser.add_argument("--rounds", type=int, default=None,
                        help="rounds, each running every program once (default 5; 1 with --quick)")
    parser.add_argument("--repetitions", type=int, default=None,
                        help="repetitions of each benchmark in a round (default 3; 2 with --quick)")
    parser.add_argument("--min-time", type=float, default=None,
                        help="minimum seconds per repetition (default 0.05; 0.005 with --quick)")
    parser.add_argument("--rss-cycles", type=int, default=None,
                        help="start and join cycles of the resident-memory run "
                             "(default 100000; 2000 with --quick)")
    parser.add_argument("--jobs", type=int, default=min(4, os.cpu_count() or 2),
                        help="parallel build jobs (default 4 at most)")
    parser.add_argument("--build-dir", default=None,
                        help="build directory (default: build/bench in the source tree)")
    parser.add_argument("--results-dir", default=None,
                        help="where the programs' outputs go (default: BUILD_DIR/bench-results)")
    parser.add_argument("--docs-dir", default=None,
                        help="where the report and the plots go (default: docs/)")
    parser.add_argument("--skip-build", action="store_true",
                        help="run what the build directory already holds")
    parser.add_argument("--report-only", action="store_true",
                        help="write the report from the results directory of an earlier run, "
                             "without running anything")
    parser.add_argument("--compare", metavar="OTHER_RESULTS_DIR", default=None,
                        help="compare the results directory with another run's and exit")
    args = parser.parse_args()
    if args.rounds is None:
        args.rounds = 1 if args.quick else 5
    if args.repetitions is None:
        args.repetitions = 2 if args.quick else 3
    if args.min_time is None:
        args.min_time = 0.005 if args.quick else 0.05
    if args.rss_cycles is None and not args.quick:
        args.rss_cycles = 100000
    return args


def main():
    args = parse_args()
    needs_build = not (args.report_only or args.compare or args.skip_build)
    prerequisites.check(__file__, building=needs_build)

    from report import catalog, explanations, machine, plots, results, running, stability, writer

    build_dir = os.path.abspath(args.build_dir or os.path.join(running.SOURCE_DIR, "build", "bench"))
    results_dir = os.path.abspath(args.results_dir or os.path.join(build_dir, "bench-results"))
    docs_dir = os.path.abspath(args.docs_dir or os.path.join(running.SOURCE_DIR, "docs"))
    run_file = os.path.join(results_dir, "run.json")

    if args.compare:
        first, _ = results.load_results_dir(results_dir)
        second, _ = results.load_results_dir(os.path.abspath(args.compare))
        names = set(first) | set(second)
        found, _ = catalog.found_pairs(names, set(results.curve_data(first)))
        print("comparing %s with %s" % (results_dir, args.compare))
        return 1 if stability.compare(first, second, catalog.PAIRS + found) else 0

    explained = explanations.load(explanations.default_path(running.SOURCE_DIR))
    missing = sorted(catalog.explanation_names() - set(explained))
    if missing:
        sys.exit("bench/run.py: docs/benchmarks_explained.md has no block for %s"
                 % ", ".join(missing))

    names = running.programs()
    if args.report_only:
        if not os.path.exists(run_file):
            sys.exit("bench/run.py --report-only: no earlier run in %s" % results_dir)
        with open(run_file) as f:
            run = json.load(f)
    else:
        if not args.skip_build:
            running.configure_and_build(build_dir, args.jobs, names)
        _, facts = running.run_benchmarks(build_dir, results_dir, names, args)
        run = dict(facts, quick=args.quick, rounds=args.rounds, repetitions=args.repetitions,
                   min_time=args.min_time)
        with open(run_file, "w") as f:
            json.dump(run, f, indent=1)

    figures, contexts = results.load_results_dir(results_dir)
    curves = results.curve_data(figures)
    found, unclassified = catalog.found_pairs(figures, set(curves))
    rows = [results.Row(p, figures) for p in catalog.PAIRS + found]
    info = machine.machine_info(build_dir, contexts)
    if run.get("processors"):
        # The processors the run had, not those of this process (--report-only).
        info["usable"] = run["processors"]
        info["pair_cores"] = machine.pair_cores(run["processors"])

    print()
    print("Ratios: this library's median over the peer's (below 1 is faster)")
    print(writer.ratio_table(rows, explained, markdown=False))
    failed = [r.name + ": " + r.error for r in figures.values() if r.error]
    failed += results.broken_invariants(figures)
    failed += ["not classified: %s beside %s" % p for p in unclassified]
    failed += ["no explanation %r in docs/benchmarks_explained.md" % k
               for k in sorted({row.pair.explain for row in rows if row.present} - set(explained))]
    for line in failed:
        print("FAILED " + line, file=sys.stderr)

    os.makedirs(docs_dir, exist_ok=True)
    spread_label = ("range of the %d rounds' medians" % run["rounds"] if run["rounds"] > 1
                    else "lower to upper quartile of the repetitions")
    drawn = plots.plot_curves(curves, info, docs_dir, spread_label)
    report = os.path.join(docs_dir, "benchmarks.md")
    writer.write_report(report, explained, figures, rows, curves, drawn, info, run,
                        machine.plt_self_calls(build_dir), unclassified)
    print()
    print("wrote %s and %d plots in %s" % (os.path.relpath(report), len(drawn),
                                           os.path.relpath(docs_dir)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
