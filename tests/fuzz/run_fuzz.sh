#!/usr/bin/env bash
# Builds the cpuinfo fuzzers with clang into <build-dir> and runs each one for
# a short, bounded time on a copy of its seed corpus (the corpus in the
# repository is left as it is). Prints the number of executions of each
# fuzzer; exits non-zero when a build fails or a fuzzer finds a crash.
#
# Usage: tests/fuzz/run_fuzz.sh <build-dir>
# Environment: QEN_KELVO_FUZZ_SECONDS (default 20) and QEN_KELVO_FUZZ_RUNS
# (default 5000000) bound each fuzzer's run; CXX_FUZZ chooses the compiler
# (default clang++).
#
# Each corpus file starts with one selector byte that picks the locale the
# parser runs under; the rest is the text.
set -euo pipefail

if [ "$#" -ne 1 ]; then
    echo "usage: $0 <build-dir>" >&2
    exit 2
fi

build_dir=$1
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
seconds=${QEN_KELVO_FUZZ_SECONDS:-20}
runs=${QEN_KELVO_FUZZ_RUNS:-5000000}
compiler=${CXX_FUZZ:-clang++}

cmake -S "$source_dir" -B "$build_dir" \
    -DCMAKE_CXX_COMPILER="$compiler" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQEN_KELVO_BUILD_FUZZERS=ON \
    -DQEN_KELVO_BUILD_TESTS=OFF \
    -DQEN_KELVO_BUILD_EXAMPLES=OFF \
    -DQEN_KELVO_BUILD_BENCHMARKS=OFF
cmake --build "$build_dir" -j "$(nproc)" --target cpuinfo_fuzzer cpuinfo_number_fuzzer

work=$(mktemp -d "${TMPDIR:-/tmp}/qk_fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT

failed=0
for pair in cpuinfo_fuzzer:cpuinfo cpuinfo_number_fuzzer:number; do
    fuzzer=${pair%%:*}
    corpus=${pair#*:}
    cp -r "$source_dir/tests/fuzz/corpus/$corpus" "$work/$corpus"
    mkdir -p "$work/artifacts-$fuzzer"
    log="$work/$fuzzer.log"
    status=0
    "$build_dir/tests/fuzz/$fuzzer" \
        -max_total_time="$seconds" -runs="$runs" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$work/artifacts-$fuzzer/" \
        "$work/$corpus" >"$log" 2>&1 || status=$?
    executions=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$log" | tail -n 1)
    if [ "$status" -ne 0 ]; then
        echo "$fuzzer: FAILED (exit $status) after ${executions:-?} executions" >&2
        tail -n 60 "$log" >&2
        for artifact in "$work/artifacts-$fuzzer"/*; do
            [ -e "$artifact" ] || continue
            echo "--- $artifact (hex):" >&2
            od -A d -t x1z "$artifact" | head -n 20 >&2
        done
        mkdir -p "$build_dir/fuzz-artifacts"
        cp -r "$work/artifacts-$fuzzer" "$build_dir/fuzz-artifacts/" 2>/dev/null || true
        echo "$fuzzer: crash inputs kept in $build_dir/fuzz-artifacts/artifacts-$fuzzer" >&2
        failed=1
    else
        echo "$fuzzer: ${executions:-?} executions, no crash"
    fi
done
exit "$failed"
