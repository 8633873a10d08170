#!/usr/bin/env bash
# The gdb extension on a process that hangs on purpose (hung_program.cpp):
#   1. gdb runs the program until it stops itself, with every thread blocked;
#      `qen-kelvo threads` must name each thread with its native id (as the
#      program printed them) and say what it waits on: the two deadlocked
#      threads each waiting for the mutex the other holds, a sleep, a
#      condition wait on the condition's address, a join of the sleeper, and
#      the pool's workers waiting on a condition; the printers must show the
#      mutexes, the condition, the futures, a thread and the pool as they
#      are; then gdb writes a core file of the process;
#   2. gdb on that core file: the same threads, native ids and waits (the
#      names from the library's records, since a core keeps none of its own);
#      and the live process once more in the checked mode;
#   3. with --install-from BUILD_DIR: the build tree installed into a scratch
#      prefix, and the program run on the installed library, where gdb's
#      auto-load finds the extension with no `source`.
#
#   check_gdb.sh --gdb GDB --program PROGRAM --source-dir DIR
#                [--install-from BUILD_DIR --cmake CMAKE [--config=CONFIG]]
set -euo pipefail

gdb="gdb" program="" source_dir="" install_from="" cmake="cmake" config=""
while (($#)); do
    case "$1" in
        --gdb) gdb="$2"; shift 2 ;;
        --program) program="$2"; shift 2 ;;
        --source-dir) source_dir="$2"; shift 2 ;;
        --install-from) install_from="$2"; shift 2 ;;
        --cmake) cmake="$2"; shift 2 ;;
        --config=*) config="${1#--config=}"; shift ;;
        *) echo "check_gdb.sh: unknown argument '$1'" >&2; exit 2 ;;
    esac
done
[[ -n "$program" && -n "$source_dir" ]] || { echo "check_gdb.sh: --program and --source-dir are required" >&2; exit 2; }

# A machine whose sandbox forbids ptrace lets gdb run no program at all:
# the test is skipped there (exit 77, CTest's SKIP_RETURN_CODE), not failed.
if ! "$gdb" -nx -batch -ex run -ex quit --args /bin/true 2>&1 | grep -q "exited normally"; then
    echo "skipped: gdb cannot run a program on this machine (ptrace refused?)"
    exit 77
fi

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok:   $*"; }

work="$(mktemp -d "${TMPDIR:-/tmp}/qen_kelvo_gdb.XXXXXX")"
if [[ "${QK_KEEP_TMP:-0}" == 1 ]]; then
    echo "keeping $work"
else
    trap 'rm -rf "$work"' EXIT
fi

# gdb in batch mode, without any user's or system's init files: its own
# options first (-iex ...), then the commands, then the files (the program,
# or the program and a core file).
run_gdb() {  # LOG OPTION... -- COMMAND... -- FILE...
    local log="$1"
    shift
    local -a args=(-nx -batch -iex "set pagination off" -iex "set width 0" -iex "set confirm off")
    while (($#)) && [[ "$1" != -- ]]; do args+=("$1"); shift; done
    shift
    while (($#)) && [[ "$1" != -- ]]; do args+=(-ex "$1"); shift; done
    shift
    timeout 120 "$gdb" "${args[@]}" "$@" >"$log" 2>&1 || true
}

# checks LOG LIVE: the threads and printers in LOG against the program's
# own "started NAME TID" lines (in $work/started).
declare -A tid=()
read_started() {  # LOG
    local name id
    while read -r _ name id; do tid[$name]="$id"; done < <(grep '^started ' "$1")
    if ((${#tid[@]} == 8)); then
        pass "the program stopped with its 8 threads blocked"
    else
        cat "$1" >&2
        echo "FAIL: the program did not stop with its threads blocked" >&2
        exit 1
    fi
}

thread_line() {  # LOG NAME: the command's line for thread NAME
    grep -E "^thread \"[^\"]*\" \(native id ${tid[$2]}\): " "$1" | head -n 1
}

check_threads() {  # LOG WHAT
    local log="$1" what="$2" line name
    for name in holder-a holder-b sleeper waiter joiner render-0 render-1 main; do
        line="$(thread_line "$log" "$name")"
        # The main thread has the program's name, not one of the library's.
        # A core file keeps no thread names: there the names come from the
        # records of the threads the library started with a name, and the
        # main thread and the pool's workers (which name themselves) show "?".
        local shown="$name"
        [[ "$name" == main ]] && shown="$(basename "$program" | cut -c1-15)"
        [[ "$what" == core && ( "$name" == main || "$name" == render-* ) ]] && shown="?"
        if [[ "$line" == "thread \"$shown\" (native id ${tid[$name]}): "* ]]; then
            pass "$what: $line"
        else
            fail "$what: no line 'thread \"$shown\" (native id ${tid[$name]}): ...' (got '$line')"
        fi
    done
    local first second cond
    first="$(sed -n 's/^first_mutex is \(0x[0-9a-f]*\)$/\1/p' "$log" | head -n 1)"
    second="$(sed -n 's/^second_mutex is \(0x[0-9a-f]*\)$/\1/p' "$log" | head -n 1)"
    cond="$(sed -n 's/^never_notified is \(0x[0-9a-f]*\)$/\1/p' "$log" | head -n 1)"
    # What each one waits on: a table of the thread and the end of its line.
    # In the checked mode the holder whose lock closed the cycle was refused
    # and blocks in a native lock, which names no holder.
    local held_by_b=", held by thread \"holder-b\" (native id ${tid[holder-b]})"
    local held_by_a=", held by thread \"holder-a\" (native id ${tid[holder-a]})"
    [[ "$what" == checked ]] && held_by_a="" && held_by_b=""
    local -a expected=(
        "holder-a|waiting for mutex $second$held_by_b"
        "holder-b|waiting for mutex $first$held_by_a"
        "sleeper|sleeping until 20"
        "waiter|waiting on condition $cond"
        "joiner|joining thread \"sleeper\" (native id ${tid[sleeper]})"
        "render-0|waiting on condition 0x"
        "render-1|waiting on condition 0x"
    )
    local entry
    for entry in "${expected[@]}"; do
        name="${entry%%|*}"
        line="$(thread_line "$log" "$name")"
        if [[ "$line" == *": ${entry#*|}"* ]]; then
            pass "$what: $name ${entry#*|}"
        else
            fail "$what: $name should be '${entry#*|}...', the line is '$line'"
        fi
    done
}

commands_threads=("qen-kelvo threads"
                  "printf \"first_mutex is %p\\n\", &first_mutex"
                  "printf \"second_mutex is %p\\n\", &second_mutex"
                  "printf \"never_notified is %p\\n\", &never_notified")
commands_printers=("print first_mutex" "print idle_mutex" "print idle_timed_mutex" "print shared_held"
                   "print never_notified" "print value_future" "print exception_future"
                   "print empty_future" "print waiting_future" "print sleeper_thread"
                   "print not_a_thread" "print *render_pool")

# ---- 1. the live process, the extension sourced from the tree ------------------
live="$work/live.log"
run_gdb "$live" -iex "source $source_dir/gdb/qen_kelvo_gdb.py" -- \
    "run" "${commands_threads[@]}" "${commands_printers[@]}" "generate-core-file $work/core" "kill" \
    -- "$program"
read_started "$live"
check_threads "$live" "live"

# The printers: each `print` and the start of what it must show.
printed() { grep -E "^\\\$[0-9]+ = " "$live" | sed -n "${1}p" | sed 's/^\$[0-9]* = //'; }
declare -a printer_cases=(
    "1|qen_kelvo::mutex locked by thread \"holder-a\" (native id ${tid[holder-a]})"
    "2|qen_kelvo::mutex unlocked"
    "3|qen_kelvo::timed_mutex unlocked"
    "4|qen_kelvo::shared_mutex locked shared by 1 reader"
    "5|qen_kelvo::condition_variable with 1 waiter"
    "6|qen_kelvo::future value 42"
    "7|qen_kelvo::future exception"
    "8|qen_kelvo::future empty"
    "9|qen_kelvo::shared_future waiting"
    "10|qen_kelvo::thread \"sleeper\", native id ${tid[sleeper]}, joinable, running"
    "11|qen_kelvo::thread (not a thread)"
    "12|qen_kelvo::thread_pool \"render\": 2 workers, 1 queued, 2 running"
)
for entry in "${printer_cases[@]}"; do
    got="$(printed "${entry%%|*}")"
    [[ "$got" == "${entry#*|}" ]] && pass "printer: $got" || fail "printer: expected '${entry#*|}', got '$got'"
done

# ---- 2. the core file --------------------------------------------------------
if [[ -s "$work/core" ]]; then
    core_log="$work/core.log"
    run_gdb "$core_log" -iex "source $source_dir/gdb/qen_kelvo_gdb.py" -- \
        "${commands_threads[@]}" "print first_mutex" -- "$program" "$work/core"
    grep '^started ' "$live" >>"$core_log"
    check_threads "$core_log" "core"
else
    echo "note: gdb wrote no core file here; the core-file checks are skipped"
fi

# ---- the live process again, in the checked mode -------------------------------
# The checks report the two holders' lock-order cycle and their deadlock on
# standard error, and refuse the lock that closes it; the program then
# takes that mutex natively, into the same deadlock. The waits come from
# the checked mode's records then.
checked="$work/checked.log"
run_gdb "$checked" -iex "source $source_dir/gdb/qen_kelvo_gdb.py" -iex "set environment QEN_KELVO_CHECKS report" -- \
    "run" "${commands_threads[@]}" "kill" -- "$program"
tid=()
read_started "$checked"
grep -q "^qen_kelvo checks: lock-order cycle of 2 mutexes" "$checked" && pass "checked: the checks ran (the cycle was reported)" \
    || fail "checked: the program did not run in the checked mode"
check_threads "$checked" "checked"

# ---- 3. auto-load from an installed prefix -----------------------------------
if [[ -n "$install_from" ]]; then
    prefix="$work/prefix"
    "$cmake" --install "$install_from" --prefix "$prefix" ${config:+--config "$config"} >"$work/install.log" 2>&1 ||
        { cat "$work/install.log" >&2; echo "FAIL: cmake --install" >&2; exit 1; }
    library="$(find "$prefix" -name 'libqen_kelvo_thread.so.*.*.*' ! -name '*.py' | head -n 1)"
    script="$(find "$prefix/share/gdb/auto-load" -name '*-gdb.py' 2>/dev/null | head -n 1)"
    if [[ -n "$library" && "$script" == "$prefix/share/gdb/auto-load$library-gdb.py" ]]; then
        pass "installed the auto-load script for $library"
    else
        fail "no auto-load script beside $library (found '$script')"
    fi
    auto="$work/auto.log"
    run_gdb "$auto" -iex "add-auto-load-scripts-directory $prefix/share/gdb/auto-load" \
        -iex "add-auto-load-safe-path $prefix" \
        -iex "set environment LD_LIBRARY_PATH $(dirname "$library")" -- \
        "run" "info sharedlibrary libqen_kelvo_thread" "${commands_threads[@]}" "print first_mutex" "kill" \
        -- "$program"
    if grep -q "^0x[0-9a-f]*  *0x[0-9a-f]*  *Yes.*$(dirname "$library")/libqen_kelvo_thread.so" "$auto"; then
        pass "the program ran on the installed library"
    else
        fail "the program did not load $library"
    fi
    tid=()
    read_started "$auto"
    check_threads "$auto" "auto-load"
fi

if ((failures)); then
    echo "$failures check(s) failed; the gdb logs:" >&2
    for log in "$work"/*.log; do printf '\n--- %s\n' "$log" >&2; cat "$log" >&2; done
    exit 1
fi
echo "all gdb extension checks passed"
