#!/usr/bin/env bash
# The mutation check: does the test suite catch the faults it is meant to?
#
#   bash scripts/mutation_check.sh [FAULT...]
#
# Each tests/mutation/NN-name.patch is a deliberate fault of a few lines.
# The script copies the working tree (tracked files, as they are now) to a
# scratch directory, builds it once without any fault (g++, RelWithDebInfo),
# runs every test named below on that build (the baseline), then for each
# fault in turn: applies its patch, rebuilds, runs the tests named for it,
# and takes the patch out again. A fault is
#   caught           when a test that passes on the baseline fails (or hangs
#                    past its time limit) with the fault in;
#   NOT CAUGHT       when every such test still passes;
#   undecided        when every test named for it already fails on the
#                    baseline (the baseline's failures are listed);
# and the script stops with "patch does not apply" or "build fails" when the
# patch no longer fits the source: such a patch must be refreshed (it was
# written against older code), it says nothing about the tests.
#
# Exit status: 0 when every fault tried was caught, 1 otherwise. It is not
# part of the test command; it runs on demand and takes some minutes.
#
# Environment: JOBS (default 4) for the build; QK_MUTATION_DIR (default
# /tmp/qk-mutation-$USER) for the scratch copy and its build, reused (and
# brought up to date) by later runs; QK_MUTATION_TIMEOUT (default 180) is the
# time limit of one test run, in seconds. The stress programs run with
# QK_STRESS_PHASE_LIMIT=20, so that a phase that hangs fails after 20 s.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="${JOBS:-4}"
scratch="${QK_MUTATION_DIR:-/tmp/qk-mutation-${USER:-$(id -un)}}"
limit="${QK_MUTATION_TIMEOUT:-180}"
src="$scratch/src"
build="$scratch/build"
log_dir="$scratch/logs"

# The tests each fault is meant to be caught by. A test is a program of the
# build with its arguments: stress/<program> [args], reliability/<program>
# [gtest filter], or unit/<program> [gtest filter].
declare -A tests=(
    [01-interrupt-does-nothing]="stress/stress_lifecycle|stress/stress_condition|stress/stress_lifecycle join_cycles"
    [02-interrupt-does-not-wake]="stress/stress_lifecycle|stress/stress_lifecycle join_cycles"
    [03-interruption-point-does-nothing]="stress/stress_lifecycle|stress/stress_condition"
    [04-timed-join-never-waits]="stress/stress_lifecycle|reliability/reliability_signal_storm_test *join*"
    [05-sleep-returns-at-once]="stress/stress_lifecycle|reliability/reliability_signal_storm_test */sleep_*_on_library"
    [06-timed-wait-not-interruption-point]="stress/stress_lifecycle"
    [07-once-rollback-wakes-nobody]="stress/stress_once"
    [08-dropped-broadcast]="stress/stress_condition|stress/stress_lifecycle"
    [09-skipped-cleanup]="stress/stress_lifecycle|reliability/reliability_resident_memory_test"
    [10-detach-does-not-reap]="stress/stress_lifecycle|reliability/reliability_resident_memory_test"
    [11-exit-callback-run-twice]="stress/stress_lifecycle"
    [12-timed-wait-loses-notification]="stress/stress_condition|stress/stress_lifecycle"
    [13-sleep-cut-short-by-signal]="reliability/reliability_signal_storm_test *OneSignal*sleep_for_on_*:*OneSignal*sleep_until_steady_on_*"
)

say() { printf '%s\n' "$*"; }
die() { printf 'mutation_check: %s\n' "$*" >&2; exit 2; }

# ---- the scratch copy ----------------------------------------------------------
copy_tree() {
    # The tracked files as they are in the working tree now, copied afresh
    # (new times: the build reuses nothing compiled from an older copy, nor
    # from a patch left in by an interrupted run).
    rm -rf "$src"
    mkdir -p "$src" "$log_dir"
    (cd "$root" && git ls-files -z | xargs -0 cp --parents -t "$src")
}

configure() {
    [[ -f "$build/CMakeCache.txt" ]] && return 0
    local -a generator=()
    command -v ninja >/dev/null && generator=(-G Ninja)
    cmake -S "$src" -B "$build" "${generator[@]}" -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DQEN_KELVO_BUILD_TESTS=ON -DQEN_KELVO_BUILD_EXAMPLES=OFF -DQEN_KELVO_BUILD_BENCHMARKS=OFF \
        >"$log_dir/configure.log" 2>&1 || { cat "$log_dir/configure.log" >&2; die "configure fails"; }
}

build_it() {  # LOG
    cmake --build "$build" -j "$jobs" >"$1" 2>&1
}

# ---- running one test -----------------------------------------------------------
program_path() {  # kind/program
    local kind="${1%%/*}" program="${1#*/}"
    case "$kind" in
        stress) echo "$build/tests/stress/$program" ;;
        reliability) echo "$build/tests/reliability/$program" ;;
        unit) echo "$build/tests/$program" ;;
        *) die "unknown kind of test: $1" ;;
    esac
}

# run_test "kind/program [arg]" LOG: 0 when it passed.
run_test() {
    local test_entry="$1" log="$2" program arg=""
    program="${test_entry%% *}"
    [[ "$test_entry" == *" "* ]] && arg="${test_entry#* }"
    local path
    path="$(program_path "$program")"
    [[ -x "$path" ]] || { echo "no such program: $path" >"$log"; return 1; }
    local -a args=()
    if [[ -n "$arg" ]]; then
        if [[ "$program" == stress/* ]]; then args=("$arg"); else args=("--gtest_filter=$arg"); fi
    fi
    QK_STRESS_PHASE_LIMIT=20 timeout -k 5 "$limit" "$path" "${args[@]}" >"$log" 2>&1
}

log_name() { echo "$1" | tr ' /*:' '____'; }

# ---- main -----------------------------------------------------------------------
command -v patch >/dev/null || die "needs patch(1): apt-get install patch"
mapfile -t all_faults < <(cd "$root/tests/mutation" && ls ./*.patch | sed 's|^\./||; s|\.patch$||')
faults=("$@")
((${#faults[@]})) || faults=("${all_faults[@]}")
for f in "${faults[@]}"; do
    [[ -f "$root/tests/mutation/$f.patch" ]] || die "no such fault: $f (tests/mutation/$f.patch)"
    [[ -n "${tests[$f]:-}" ]] || die "no tests are named for $f in this script"
done

say "mutation_check: scratch copy in $scratch"
copy_tree
configure
build_it "$log_dir/build-baseline.log" || { tail -30 "$log_dir/build-baseline.log" >&2; die "the baseline does not build"; }

declare -A baseline=()
say "baseline (no fault):"
for f in "${faults[@]}"; do
    IFS='|' read -r -a test_entries <<<"${tests[$f]}"
    for test_entry in "${test_entries[@]}"; do
        [[ -n "${baseline[$test_entry]:-}" ]] && continue
        if run_test "$test_entry" "$log_dir/baseline-$(log_name "$test_entry").log"; then
            baseline[$test_entry]=pass
        else
            baseline[$test_entry]=fail
            say "  $test_entry FAILS without any fault (log: $log_dir/baseline-$(log_name "$test_entry").log)"
        fi
    done
done

declare -a summary=()
status=0
for f in "${faults[@]}"; do
    patch_file="$root/tests/mutation/$f.patch"
    if ! (cd "$src" && patch -p1 --dry-run --forward --silent <"$patch_file" >/dev/null 2>&1); then
        say "$f: patch does not apply (refresh tests/mutation/$f.patch against the current source)"
        summary+=("$f: PATCH DOES NOT APPLY")
        status=1
        continue
    fi
    (cd "$src" && patch -p1 --forward --silent <"$patch_file")
    if ! build_it "$log_dir/build-$f.log"; then
        (cd "$src" && patch -p1 -R --silent <"$patch_file")
        say "$f: build fails with the patch in (log: $log_dir/build-$f.log)"
        summary+=("$f: BUILD FAILS")
        status=1
        continue
    fi
    IFS='|' read -r -a test_entries <<<"${tests[$f]}"
    caught_by=() decided=0
    for test_entry in "${test_entries[@]}"; do
        [[ "${baseline[$test_entry]}" == pass ]] || continue
        decided=1
        log="$log_dir/$f-$(log_name "$test_entry").log"
        if ! run_test "$test_entry" "$log"; then
            caught_by+=("$test_entry")
            reason="$(grep -m1 -E 'FAILED|Failure|deadline|returned' "$log" 2>/dev/null | cut -c1-140 || true)"
            say "  $f: caught by $test_entry${reason:+: $reason}"
        fi
    done
    (cd "$src" && patch -p1 -R --silent <"$patch_file")
    if ((${#caught_by[@]})); then
        summary+=("$f: caught by ${caught_by[*]}")
    elif ((decided)); then
        summary+=("$f: NOT CAUGHT")
        status=1
    else
        summary+=("$f: undecided (every test named for it fails without any fault)")
        status=1
    fi
done
# Leave the scratch build as the baseline.
build_it "$log_dir/build-restored.log" || true

say ""
say "mutation_check summary:"
for line in "${summary[@]}"; do say "  $line"; done
exit "$status"
