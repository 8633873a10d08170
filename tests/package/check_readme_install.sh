#!/usr/bin/env bash
# Runs the README's build-and-install commands (the sh block between the
# readme-install markers) as written, in a copy of the source tree, on what
# looks to CMake like a machine without GoogleTest and Google Benchmark
# (CMAKE_DISABLE_FIND_PACKAGE_GTest and _benchmark added to the configure
# step), and checks that they configure, build and install the libraries,
# leaving the test suite and the benchmarks out with a message for each. A
# build that asks for the tests must still stop without GoogleTest.
#
#   check_readme_install.sh --source-dir DIR [--cxx COMPILER] [--cmake CMAKE] [--jobs N]
#
# The temporary directory is removed at the end; set QK_KEEP_TMP=1 to keep it.
set -euo pipefail

source_dir="" cxx="c++" cmake="cmake" jobs=2
while (($#)); do
    case "$1" in
        --source-dir) source_dir="$2"; shift 2 ;;
        --cxx) cxx="$2"; shift 2 ;;
        --cmake) cmake="$2"; shift 2 ;;
        --jobs) jobs="$2"; shift 2 ;;
        --generator) shift 2 ;;  # the README's commands choose none
        *) echo "check_readme_install.sh: unknown argument '$1'" >&2; exit 2 ;;
    esac
done
[[ -n "$source_dir" ]] || { echo "check_readme_install.sh: --source-dir is required" >&2; exit 2; }

# shellcheck source=source_snapshot.sh
source "$(dirname "${BASH_SOURCE[0]}")/source_snapshot.sh"

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok:   $*"; }

work="$(mktemp -d "${TMPDIR:-/tmp}/qen_kelvo_readme.XXXXXX")"
if [[ "${QK_KEEP_TMP:-0}" == 1 ]]; then
    echo "keeping $work"
else
    trap 'rm -rf "$work"' EXIT
fi

commands="$(awk -f "$source_dir/scripts/readme_commands.awk" "$source_dir/README.md")"
[[ -n "$commands" ]] || { echo "FAIL: README.md has no readme-install block" >&2; exit 1; }
printf 'The README commands:\n%s\n' "$commands"

tree="$work/src"
source_snapshot "$source_dir" "$tree" || { echo "FAIL: no source files copied" >&2; exit 1; }
mkdir -p "$work/home"

# In the commands' shell, `cmake -S ...` (the configure step) hides the two
# packages, and `nproc` answers the job count.
hidden=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)
status=0
(cd "$tree" && HOME="$work/home" CXX="$cxx" QK_CMAKE="$cmake" QK_JOBS="$jobs" QK_HIDDEN="${hidden[*]}" \
    bash -euo pipefail -c '
        nproc() { echo "$QK_JOBS"; }
        cmake() {
            if [[ "${1:-}" == -S ]]; then
                # shellcheck disable=SC2086  # one word per option
                command "$QK_CMAKE" "$@" $QK_HIDDEN
            else
                command "$QK_CMAKE" "$@"
            fi
        }
        '"$commands") >"$work/readme.log" 2>&1 || status=$?
if ((status == 0)); then
    pass "the README commands configured, built and installed without GoogleTest and Google Benchmark"
else
    cat "$work/readme.log" >&2
    echo "FAIL: the README commands failed (exit status $status) without GoogleTest and Google Benchmark" >&2
    exit 1
fi

for message in "qen_kelvo: GoogleTest not found, the test suite is not built" \
               "qen_kelvo: Google Benchmark not found, the benchmarks are not built"; do
    grep -qF -- "$message" "$work/readme.log" && pass "configure said: $message" \
        || fail "configure did not say \"$message\""
done
cache="$(find "$tree" -name CMakeCache.txt -path '*/build/*' | head -n 1)"
for option in QEN_KELVO_BUILD_TESTS QEN_KELVO_BUILD_BENCHMARKS; do
    grep -qx "$option:BOOL=OFF" "$cache" && pass "$option is OFF in $cache" || fail "$option is not OFF in $cache"
done
if [[ -n "$(find "$work/home" -name 'libqen_kelvo_thread.so.*')" &&
      -n "$(find "$work/home" -path '*/include/qen_kelvo/thread.hpp')" ]]; then
    pass "the libraries and headers are installed under the scratch HOME"
else
    fail "the README commands installed no library or headers under $work/home"
fi

# Asked for, the tests need GoogleTest: configure stops.
if "$cmake" -S "$tree" -B "$work/asked" -DCMAKE_CXX_COMPILER="$cxx" -DQEN_KELVO_BUILD_TESTS=ON "${hidden[@]}" \
        >"$work/asked.log" 2>&1; then
    fail "configure with QEN_KELVO_BUILD_TESTS=ON succeeded without GoogleTest"
else
    grep -q "GTest" "$work/asked.log" && pass "configure with QEN_KELVO_BUILD_TESTS=ON stops without GoogleTest" \
        || { cat "$work/asked.log" >&2; fail "configure with QEN_KELVO_BUILD_TESTS=ON failed, but not for GoogleTest"; }
fi

if ((failures)); then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all README install checks passed"
