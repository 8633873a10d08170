#!/usr/bin/env bash
# Runs the README's build-and-install commands (the sh block between the
# readme-install markers) as written, in a copy of the source tree, on this
# machine, where GoogleTest is installed (the test suite that runs this test
# needs it) and Google Benchmark, Abseil and oneTBB may be, and checks that
# they build the two libraries and nothing else: the only targets whose
# objects the build compiled are qen_kelvo_system and qen_kelvo_thread, the
# options of the tests, examples and benchmarks are OFF in the cache, and
# the libraries and headers are installed. Then, asked for, the tests and
# the benchmarks stop the configure where GoogleTest or Google Benchmark is
# missing (hidden from CMake).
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

# In the commands' shell `nproc` answers the job count, and `cmake` is the
# CMake of this build.
status=0
(cd "$tree" && HOME="$work/home" CXX="$cxx" QK_CMAKE="$cmake" QK_JOBS="$jobs" \
    bash -euo pipefail -c '
        nproc() { echo "$QK_JOBS"; }
        cmake() { command "$QK_CMAKE" "$@"; }
        '"$commands") >"$work/readme.log" 2>&1 || status=$?
if ((status == 0)); then
    pass "the README commands configured, built and installed"
else
    cat "$work/readme.log" >&2
    echo "FAIL: the README commands failed (exit status $status)" >&2
    exit 1
fi

cache="$(find "$tree" -name CMakeCache.txt -path '*/build/*' | head -n 1)"
[[ -n "$cache" ]] || { echo "FAIL: the README commands left no CMakeCache.txt under build/" >&2; exit 1; }
build="$(dirname "$cache")"
for option in QEN_KELVO_BUILD_TESTS QEN_KELVO_BUILD_EXAMPLES QEN_KELVO_BUILD_BENCHMARKS; do
    grep -qx "$option:BOOL=OFF" "$cache" && pass "$option is OFF" || fail "$option is not OFF in $cache"
done

# The targets built: every generator compiles a target's objects into a
# directory <target>.dir of its own under CMakeFiles.
built="$(find "$build" -name '*.o' -path '*/CMakeFiles/*.dir/*' |
             sed -n 's|.*/CMakeFiles/\([^/]*\)\.dir/.*|\1|p' | sort -u)"
count="$(grep -c . <<<"$built" || true)"
if [[ "$built" == "$(printf '%s\n' qen_kelvo_system qen_kelvo_thread)" ]]; then
    pass "the build compiled 2 targets: $(paste -sd' ' <<<"$built")"
else
    fail "the build compiled $count targets, not only the two libraries: $(paste -sd' ' <<<"$built")"
fi

if [[ -n "$(find "$work/home" -name 'libqen_kelvo_thread.so.*')" &&
      -n "$(find "$work/home" -path '*/include/qen_kelvo/thread.hpp')" ]]; then
    pass "the libraries and headers are installed under the scratch HOME"
else
    fail "the README commands installed no library or headers under $work/home"
fi

# Asked for, the tests and the benchmarks need their package: configure
# stops where CMake cannot find it.
for pair in QEN_KELVO_BUILD_TESTS:GTest QEN_KELVO_BUILD_BENCHMARKS:benchmark; do
    option="${pair%%:*}" package="${pair#*:}"
    if "$cmake" -S "$tree" -B "$work/asked-$package" -DCMAKE_CXX_COMPILER="$cxx" -D"$option"=ON \
            -DCMAKE_DISABLE_FIND_PACKAGE_"$package"=ON >"$work/asked-$package.log" 2>&1; then
        fail "configure with $option=ON succeeded without $package"
    elif grep -q "$package" "$work/asked-$package.log"; then
        pass "configure with $option=ON stops without $package"
    else
        cat "$work/asked-$package.log" >&2
        fail "configure with $option=ON failed, but not for $package"
    fi
done

if ((failures)); then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all README install checks passed"
