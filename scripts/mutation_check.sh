#!/usr/bin/env bash
# The mutation check: does the test suite catch the faults it is meant to?
#
#   bash scripts/mutation_check.sh [-j N] [FAULT...]
#   bash scripts/mutation_check.sh --check
#
# Each tests/mutation/NN-name.patch is a deliberate fault of a few lines.
# The script copies the working tree (tracked files, as they are now) to a
# scratch directory and builds it without any fault (g++, RelWithDebInfo,
# only the programs named below), runs every test named below on that build
# (the baseline), then tries the faults, N at a time: each fault gets a copy
# of the tree of its own, with its patch in, built afresh (again only the
# programs named for it), and runs the tests named for it. A fault is
#   caught           when a test that passes on the baseline fails (or hangs
#                    past its time limit) with the fault in;
#   NOT CAUGHT       when every such test still passes;
#   undecided        when every test named for it already fails on the
#                    baseline (the baseline's failures are listed);
# and "patch does not apply" or "build fails" when the patch no longer fits
# the source: such a patch must be refreshed (it was written against older
# code), it says nothing about the tests. For each catch the time the
# failing test ran is printed, and at the end the time of the whole check.
#
# --check only checks that every patch applies to the working tree
# (`git apply --check`, a few seconds, nothing is built); the test command
# runs it as the CTest test mutation_patches_apply, so that a change that
# moves the code a patch targets refreshes the patch in the same commit.
#
# Exit status: 0 when every fault tried was caught (with --check: when every
# patch applies), 1 otherwise. The check itself is not part of the test
# command; it runs on demand.
#
# Options and environment: -j N (default: the processors this process may
# run on, divided by 4, at least 1) faults at a time; JOBS (default: those
# processors divided by N) for each build; QK_MUTATION_DIR (default
# /tmp/qk-mutation-$USER-<a digest of this tree's path>, so that checks of
# two working trees never share one) for the scratch copies, their builds
# and logs (made afresh by each run); QK_MUTATION_TIMEOUT (default 180) is the time
# limit of one test run, in seconds. The stress programs run with
# QK_STRESS_PHASE_LIMIT=20, so that a phase that hangs fails after 20 s.
set -euo pipefail

# The whole script is one command, read before it runs: editing the file
# while a check runs does not disturb that run.
{
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
patch_dir="$root/tests/mutation"

say() { printf '%s\n' "$*"; }
die() { printf 'mutation_check: %s\n' "$*" >&2; exit 2; }

# The tests each fault is meant to be caught by. A test is a program of the
# build with its arguments: stress/<program> [args], reliability/<program>
# [gtest filter], unit/<program> [gtest filter], cxx20/<program> [gtest
# filter] or sched/<program> [gtest filter] (the protocol tests under the
# deterministic scheduler, which name the failing schedule).
declare -A tests=(
    [01-interrupt-does-nothing]="unit/interruption_test|stress/stress_lifecycle|stress/stress_condition|stress/stress_lifecycle join_cycles|sched/sched_interruption_test"
    [02-interrupt-does-not-wake]="unit/interruption_test|unit/condition_wait_test *InterruptBlockedWait*|stress/stress_lifecycle|stress/stress_lifecycle join_cycles|sched/sched_interruption_test"
    [03-interruption-point-does-nothing]="unit/interruption_test|unit/condition_wait_test|stress/stress_lifecycle|stress/stress_condition|sched/sched_interruption_test"
    [04-timed-join-never-waits]="stress/stress_lifecycle|reliability/reliability_signal_storm_test *join*"
    [05-sleep-returns-at-once]="unit/sleep_test|stress/stress_lifecycle|reliability/reliability_signal_storm_test */sleep_*_on_library"
    [06-timed-wait-not-interruption-point]="unit/condition_wait_test *InterruptBlockedWait*|stress/stress_lifecycle"
    [07-once-rollback-wakes-nobody]="unit/once_test *OnceRollback*|stress/stress_once|sched/sched_once_test"
    [08-dropped-broadcast]="unit/condition_wait_test *LostWakeUp*|stress/stress_condition|stress/stress_lifecycle|sched/sched_condition_test *Turns*"
    [09-skipped-cleanup]="stress/stress_lifecycle|reliability/reliability_resident_memory_test"
    [10-detach-does-not-reap]="stress/stress_lifecycle|reliability/reliability_resident_memory_test"
    [11-exit-callback-run-twice]="stress/stress_lifecycle"
    [12-timed-wait-loses-notification]="unit/timed_wait_notification_test|stress/stress_condition|stress/stress_lifecycle"
    [13-sleep-cut-short-by-signal]="reliability/reliability_signal_storm_test *OneSignal*sleep_for_on_*:*OneSignal*sleep_until_steady_on_*"
    [14-semaphore-release-counts-one-permit]="unit/coordination_test semaphore.release_of_n*|sched/sched_coordination_test Semaphore.ReleaseOfN*"
    [15-semaphore-release-wakes-one-waiter]="unit/coordination_test semaphore.release_of_n*|sched/sched_coordination_test Semaphore.ReleaseOfN*"
    [16-interrupted-semaphore-waiter-passes-nothing-on]="unit/coordination_test semaphore.a_waiter_interrupted*"
    [17-latch-opens-only-from-one]="unit/coordination_test latch.opens_at_zero*|sched/sched_coordination_test Latch.*"
    [18-latch-opens-without-its-mutex]="unit/coordination_test latch.opening_while*|sched/sched_coordination_test Latch.*"
    [19-latch-arrive-and-wait-counts-one]="unit/coordination_test latch.arrive_and_wait_counts*|sched/sched_coordination_test Latch.*"
    [20-barrier-completes-before-the-last-arrival]="unit/coordination_test barrier.arrive_then*|sched/sched_coordination_test Barrier.*"
    [21-barrier-drop-keeps-the-count]="unit/coordination_test barrier.arrive_then*|sched/sched_coordination_test Barrier.*"
    [22-barrier-completion-runs-twice]="unit/coordination_test *completion_runs_once*|sched/sched_coordination_test Barrier.*"
    [23-shared-mutex-writer-shares]="unit/shared_mutex_test *ReadersShare*|stress/stress_shared_mutex"
    [24-shared-mutex-readers-first]="unit/shared_mutex_test *AWaitingWriter*|stress/stress_shared_mutex"
    [25-timed-shared-try-ends-early]="unit/shared_mutex_test *TimedTries*"
    [26-condition-any-notifies-without-the-any-mutex]="unit/condition_variable_any_test *RightAfterTheLockIsGivenUp*|unit/condition_variable_any_test *MayBeDestroyed*|sched/sched_condition_test Sched/Conditions.*condition_variable_any*"
    [27-condition-any-wait-holds-no-share]="unit/condition_variable_any_test *MayBeDestroyed*|sched/sched_condition_test *Destroyed*condition_variable_any*"
    [28-interrupted-waiter-swallows-notify-one]="unit/notify_one_test *ARequestFoundAfterTheWait*|stress/stress_notify_one"
    [29-async-future-destructor-does-not-wait]="unit/async_test *the_last_future_waits*"
    [30-deferred-task-runs-at-every-wait]="unit/async_test *deferred_runs*"
    [31-stop-token-misses-a-pending-request]="cxx20/stop_token_test *pending_requests*"
    [32-interrupt-does-not-reach-the-stop-token]="cxx20/stop_token_test *before_it_returns*"
    [33-thread-name-cut-one-byte-early]="unit/thread_name_test"
    [34-shared-try-passes-a-writer]="unit/shared_mutex_test *ReadersShare*"
    [35-pool-task-inherits-a-request]="stress/stress_pool|unit/thread_pool_test *cancel*|sched/sched_pool_test PoolCancel.*"
    [36-pool-cancelled-queued-task-still-runs]="unit/thread_pool_test *cancelled_in_the_queue*|sched/sched_pool_test PoolCancel.*"
    [37-pool-shutdown-leaves-the-queue]="unit/thread_pool_test *shutdown_runs_what_is_queued*|unit/thread_pool_test *shutdown_runs_the_queue*"
    [38-pool-idle-while-a-task-runs]="unit/thread_pool_test *wait_idle_waits*"
    [39-scope-failure-cancels-no-sibling]="unit/thread_scope_test *first_failure_cancels*"
    [40-scope-keeps-the-last-failure]="unit/thread_scope_test *first_failure_cancels*"
    [41-group-join-all-makes-one-pass]="unit/thread_group_test *join_all_waits_for_a_member_added*"
    [42-checked-mode-reports-no-lock-order-cycle]="unit/diagnostics_test *lock_order*"
    [43-condition-destructor-never-woken]="unit/condition_destructor_test"
    [44-condition-destructor-yields-without-bound]="unit/condition_destructor_test|sched/sched_condition_test *Destroyed*"
    [45-pool-self-wait-not-detected]="unit/thread_pool_checks_test *own_waits*"
    [46-pool-idle-waiter-never-woken]="unit/thread_pool_test *wait_idle_waits*"
    [47-checked-mode-misses-the-read-write-locks]="unit/diagnostics_test *orders_of_different_lock_forms*"
    [48-foreign-clock-wait-ends-at-its-first-native-timeout]="unit/foreign_clock_test"
    [49-pool-idle-before-the-captures-are-released]="unit/pool_idle_test"
    [50-group-interrupt-all-skips-the-caller]="unit/group_interrupt_all_test"
    [51-checked-mode-release-ignores-the-kind]="unit/checked_unlock_kind_test"
    [52-pool-shutdown-now-interrupts-no-task]="unit/thread_pool_test *shutdown_now_interrupts*|sched/sched_pool_test PoolShutdownNow.*"
    [53-scope-deadline-interrupts-nobody]="unit/thread_scope_test *deadlines_on_three_clocks*"
    [54-scope-cancelled-spawn-not-interrupted]="unit/thread_scope_test *deadlines_on_three_clocks*"
    [55-scope-child-starts-before-its-request]="unit/thread_scope_test *cancelled_scope_never_passes*"
    [56-pool-tasks-share-the-worker-token]="cxx20/stop_token_test *pool_task_has_a_token*"
    [57-stop-link-leaves-interruption-off]="cxx20/stop_token_test *did_not_start*"
    [70-scope-first-success-cancels-nobody]="unit/thread_scope_test *the_first_success_cancels_the_rest*"
    [71-scope-first-success-failure-cancels-the-rest]="unit/thread_scope_test *first_success_outcomes*"
    [72-scope-handle-never-collects-a-failure]="unit/thread_scope_test *rethrown_by_its_handle*"
    [73-scope-deadline-starts-a-thread-per-scope]="unit/thread_scope_test *no_thread_per_scope*"
    [74-scope-made-without-its-deadline]="unit/thread_scope_deadline_start_test"
    [85-future-task-runs-on-no-known-thread]="unit/wait_for_test *future_wait_for*:*mixed_wait_for*"
    [86-lock-under-a-hold-not-watched]="unit/wait_for_test *two_threads_that_each_take*"
    [87-shared-lock-waits-for-shared-holds]="unit/wait_for_test *shared_lock_under_other_shared_holds*"
    [88-condition-destructor-waits-without-bound]="unit/condition_lifetime_test *DeathTest*"
    [89-destroyed-mutex-counts-no-waiters]="unit/diagnostics_test *how_many_threads_wait*"
    [90-timed-wait-shown-untimed]="unit/hang_watchdog_test *waits_with_a_deadline*"
    [91-waits-not-counted]="unit/hang_watchdog_test *sleeps_short_times*"
    [92-inlined-lock-shows-header-line]="unit/report_frames_test *with_debug_information*"
    [60-pool-wait-blocks-instead-of-helping]="unit/thread_pool_test *recursive_fork_join*|sched/sched_pool_park_test PoolHelp.*"
    [61-pool-cancel-reaches-the-task-above]="unit/thread_pool_test *nested_helping*|unit/task_group_test *SparesTheTaskItsWorkerRuns*"
    [62-park-misses-an-interrupt]="unit/thread_pool_test *parked_helping_wait_is_cancelled*:*outside_helping_wait_of_a_library_thread*|sched/sched_pool_test PoolPark.*|sched/sched_pool_park_test PoolPark.AgainstAnInterruptOutside"
    [63-pool-help-wake-lost]="unit/thread_pool_test *outside_wait_ends_on_the_wake*|sched/sched_pool_park_test PoolHelpWake.*"
    [64-pool-steals-nothing]="unit/thread_pool_test *steals_from_a_busy_one*"
    [66-group-cancel-spares-the-groups-it-waits-for]="unit/task_group_test *CancelInTheMiddle*"
    [67-group-failure-leaves-its-siblings-running]="unit/task_group_test *AFailureCancelsItsSiblings*"
    [68-group-interrupted-wait-leaves-tasks-running]="unit/task_group_test *InterruptedWaitAndDestructor*"
    [69-parallel-for-split-skips-the-middle]="unit/parallel_for_test ranges/loops*"
    [98-libdw-used-without-its-functions]="unit/report_frames_test *libdw_without_functions*"
    [95-watchdog-never-says-all-blocked]="unit/hang_watchdog_test *hang_lost_notification*:*hang_refused_cycle*"
    [96-watchdog-prints-no-cycle]="unit/hang_watchdog_test *join_cycle*"
)

mapfile -t all_faults < <(cd "$patch_dir" && ls ./*.patch | sed 's|^\./||; s|\.patch$||')

# ---- --check: every patch applies to the working tree -------------------------
if [[ "${1:-}" == --check ]]; then
    command -v git >/dev/null || die "needs git"
    bad=0
    # Inside a repository git applies paths from its top: a tree that is a
    # subdirectory of one names its own place.
    prefix="$(git -C "$root" rev-parse --show-prefix 2>/dev/null || true)"
    for f in "${all_faults[@]}"; do
        if ! git -C "$root" apply --check ${prefix:+"--directory=$prefix"} "$patch_dir/$f.patch" 2>/dev/null; then
            say "$f: patch does not apply (refresh tests/mutation/$f.patch against the current source)"
            bad=1
        fi
        [[ -n "${tests[$f]:-}" ]] || { say "$f: no tests are named for it in scripts/mutation_check.sh"; bad=1; }
    done
    ((bad)) || say "mutation_check: all ${#all_faults[@]} patches apply"
    exit "$bad"
fi

processors="$(nproc)"
parallel=$(( processors / 4 ))
((parallel >= 1)) || parallel=1
faults=()
while (($#)); do
    case "$1" in
        -j) [[ $# -ge 2 && "$2" =~ ^[1-9][0-9]*$ ]] || die "-j needs a positive number"; parallel="$2"; shift 2 ;;
        -j*) [[ "${1#-j}" =~ ^[1-9][0-9]*$ ]] || die "-j needs a positive number"; parallel="${1#-j}"; shift ;;
        -*) die "unknown option $1" ;;
        *) faults+=("$1"); shift ;;
    esac
done
jobs="${JOBS:-$(( processors / parallel ))}"
((jobs >= 1)) || jobs=1
scratch="${QK_MUTATION_DIR:-/tmp/qk-mutation-${USER:-$(id -un)}-$(printf '%s' "$root" | cksum | cut -d' ' -f1)}"
limit="${QK_MUTATION_TIMEOUT:-180}"
log_dir="$scratch/logs"

command -v patch >/dev/null || die "needs patch(1): apt-get install patch"
((${#faults[@]})) || faults=("${all_faults[@]}")
for f in "${faults[@]}"; do
    [[ -f "$patch_dir/$f.patch" ]] || die "no such fault: $f (tests/mutation/$f.patch)"
    [[ -n "${tests[$f]:-}" ]] || die "no tests are named for $f in this script"
done

# ---- scratch copies and builds ------------------------------------------------
# A copy of the tracked files as they are in the working tree now.
copy_tree() {  # DIR
    rm -rf "$1"
    mkdir -p "$1"
    (cd "$root" && git ls-files -z | xargs -0 cp --parents -t "$1")
}

# The build programs behind a list of tests ("a|b|c").
programs_of() {
    local entry program
    local -A seen=()
    IFS='|' read -r -a entries <<<"$1"
    for entry in "${entries[@]}"; do
        program="${entry%% *}"
        program="${program#*/}"
        [[ -n "${seen[$program]:-}" ]] || { seen[$program]=1; printf '%s\n' "$program"; }
    done
}

# build_copy SRC BUILD LOG TESTS: configures and builds the programs of TESTS.
build_copy() {
    local src="$1" build="$2" log="$3"
    local -a generator=() targets=()
    command -v ninja >/dev/null && generator=(-G Ninja)
    mapfile -t targets < <(programs_of "$4")
    cmake -S "$src" -B "$build" "${generator[@]}" -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DQEN_KELVO_BUILD_TESTS=ON -DQEN_KELVO_BUILD_EXAMPLES=OFF -DQEN_KELVO_BUILD_BENCHMARKS=OFF \
        >"$log" 2>&1 && cmake --build "$build" -j "$jobs" --target "${targets[@]}" >>"$log" 2>&1
}

program_path() {  # BUILD kind/program
    local build="$1" kind="${2%%/*}" program="${2#*/}"
    case "$kind" in
        stress) echo "$build/tests/stress/$program" ;;
        reliability) echo "$build/tests/reliability/$program" ;;
        cxx20) echo "$build/tests/cxx20/$program" ;;
        sched) echo "$build/tests/sched/$program" ;;
        unit) echo "$build/tests/$program" ;;
        *) die "unknown kind of test: $2" ;;
    esac
}

# run_test BUILD "kind/program [arg]" LOG: 0 when it passed; the seconds it
# ran are written to LOG.time.
run_test() {
    local build="$1" test_entry="$2" log="$3" program arg="" path start status=0
    program="${test_entry%% *}"
    [[ "$test_entry" == *" "* ]] && arg="${test_entry#* }"
    path="$(program_path "$build" "$program")"
    [[ -x "$path" ]] || { echo "no such program: $path" >"$log"; echo 0 >"$log.time"; return 1; }
    local -a args=()
    if [[ -n "$arg" ]]; then
        if [[ "$program" == stress/* ]]; then args=("$arg"); else args=("--gtest_filter=$arg"); fi
    fi
    # A GoogleTest program stops at its first failure: that is the catch,
    # and what follows it may hang on the fault.
    [[ "$program" == stress/* ]] || args+=(--gtest_fail_fast)
    start="$(date +%s.%N)"
    # (In a subshell whose own errors go nowhere: the shell's report of a
    # program that aborted is no news, the log has it.)
    (QK_STRESS_PHASE_LIMIT=20 timeout -k 5 "$limit" "$path" "${args[@]}" >"$log" 2>&1; exit $?) 2>/dev/null ||
        status=$?
    awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f\n", b - a }' >"$log.time"
    return "$status"
}

# The first failure a test program reports: a stress program's "FAILED:"
# line; GoogleTest's message of its first failure (the test's own words
# where it has some, else the expression that failed); or what ended the
# program.
failure_of() {  # LOG
    awk '
        /^FAILED[: ]/ { print; exit }
        /^qk_scheduler: / { print; exit }
        /: Failure$/ { if (in_failure) { print what; exit } in_failure = 1; what = ""; next }
        in_failure && /^Expected equality of these values/ { if (what == "") { what = $0; take_next = 1 } next }
        take_next { sub(/^ +/, ""); what = what " " $0; take_next = 0; next }
        in_failure && /^(Value of|Expected: \(|Death test)/ { if (what == "") what = $0; next }
        in_failure && /^(  |Expected|Google Test trace|Failed$|\/)/ { next }
        in_failure && /^\[/ { print what; exit }
        in_failure { print; exit }
        /terminate called|what\(\)|Aborted|FATAL/ { print; exit }
    ' "$1" 2>/dev/null | cut -c1-140
}

log_name() { echo "$1" | tr ' /*:' '____'; }

# Runs in the background, one fault: its copy, its build, its tests. The
# verdict is the one line written to $log_dir/$f.verdict.
try_fault() {
    local f="$1" dir="$scratch/faults/$1"
    local verdict_file="$log_dir/$f.verdict" test_entry log reason
    copy_tree "$dir/src"
    if ! (cd "$dir/src" && patch -p1 --forward --silent <"$patch_dir/$f.patch" >/dev/null 2>&1); then
        echo "$f: PATCH DOES NOT APPLY (refresh tests/mutation/$f.patch against the current source)" >"$verdict_file"
        return
    fi
    if ! build_copy "$dir/src" "$dir/build" "$log_dir/build-$f.log" "${tests[$f]}"; then
        echo "$f: BUILD FAILS with the patch in (log: $log_dir/build-$f.log)" >"$verdict_file"
        return
    fi
    local -a caught_by=()
    local decided=0
    IFS='|' read -r -a test_entries <<<"${tests[$f]}"
    for test_entry in "${test_entries[@]}"; do
        [[ -f "$log_dir/baseline-$(log_name "$test_entry").pass" ]] || continue
        decided=1
        log="$log_dir/$f-$(log_name "$test_entry").log"
        if ! run_test "$dir/build" "$test_entry" "$log"; then
            reason="$(failure_of "$log")"
            reason="${reason//"$dir/src/"/}"
            caught_by+=("$test_entry (in $(cat "$log.time") s${reason:+: $reason})")
        fi
    done
    if ((${#caught_by[@]})); then
        local IFS=';'
        echo "$f: caught by ${caught_by[*]}" | sed 's/;/; /g' >"$verdict_file"
    elif ((decided)); then
        echo "$f: NOT CAUGHT" >"$verdict_file"
    else
        echo "$f: undecided (every test named for it fails without any fault)" >"$verdict_file"
    fi
    rm -rf "$dir"  # the builds take room; the logs stay
}

# At most `parallel` background jobs at once.
throttle() {
    while (($(jobs -rp | wc -l) >= parallel)); do wait -n || true; done
}

# ---- main -----------------------------------------------------------------------
started="$(date +%s)"
say "mutation_check: ${#faults[@]} faults, $parallel at a time, builds with $jobs jobs, scratch copies in $scratch"
rm -rf "$scratch"
mkdir -p "$log_dir" "$scratch/faults"

# The baseline builds the programs of every fault tried.
all_tests=""
for f in "${faults[@]}"; do all_tests+="${all_tests:+|}${tests[$f]}"; done
copy_tree "$scratch/baseline/src"
build_copy "$scratch/baseline/src" "$scratch/baseline/build" "$log_dir/build-baseline.log" "$all_tests" ||
    { tail -30 "$log_dir/build-baseline.log" >&2; die "the baseline does not build"; }

say "baseline (no fault):"
declare -A queued=()
IFS='|' read -r -a baseline_entries <<<"$all_tests"
for test_entry in "${baseline_entries[@]}"; do
    [[ -n "${queued[$test_entry]:-}" ]] && continue
    queued[$test_entry]=1
    throttle
    (
        name="$(log_name "$test_entry")"
        if run_test "$scratch/baseline/build" "$test_entry" "$log_dir/baseline-$name.log"; then
            touch "$log_dir/baseline-$name.pass"
        else
            say "  $test_entry FAILS without any fault (log: $log_dir/baseline-$name.log)"
        fi
    ) &
done
wait
say "  done in $(( $(date +%s) - started )) s"

for f in "${faults[@]}"; do
    throttle
    ( try_fault "$f"; cat "$log_dir/$f.verdict" ) &
done
wait

say ""
say "mutation_check summary ($(( $(date +%s) - started )) s in all):"
status=0
for f in "${faults[@]}"; do
    line="$(cat "$log_dir/$f.verdict" 2>/dev/null || echo "$f: NO VERDICT (see $log_dir)")"
    say "  $line"
    [[ "$line" == "$f: caught by"* ]] || status=1
done
exit "$status"
}
