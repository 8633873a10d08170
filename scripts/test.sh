#!/usr/bin/env bash
# The test command of qen_kelvo. Run it from the repository root (it finds
# the repository from its own place, so any directory works):
#
#   bash scripts/test.sh
#
# The builds are the presets of CMakePresets.json (`cmake --preset NAME`):
# 1. gcc   RelWithDebInfo build in build/gcc, whole test suite, then the
#          unit and stress suite again in the checked mode (abort form)
# 2. clang RelWithDebInfo build in build/clang, whole test suite
# 3. readme: the README's "Building and installing" commands as written
#    there, with g++ and then clang++, each in a copy of the source tree in
#    build/readme/<compiler> (configure, build, install; nothing is run)
# 4. deb: the Debian packages made by `cpack -G DEB` in build/deb (Release,
#    prefix /usr), checked with lintian (no errors), unpacked with dpkg-deb
#    -x into a scratch root, and the README's example built against that
#    root (pkg-config and find_package) and run
# 5. AddressSanitizer + UndefinedBehaviorSanitizer build (gcc) in
#    build/asan, whole test suite
# 6. ThreadSanitizer build (gcc) in build/tsan, whole test suite
#    (The sanitizer builds use gcc, which links its sanitizer runtimes as
#    shared libraries into the shared objects too, as the thread library's
#    -Wl,--no-undefined requires; clang links them into executables only.)
# 7. the short fuzzing run of tests/fuzz/run_fuzz.sh (clang libFuzzer), in
#    build/fuzz, when that script exists
#
# The whole test suite includes the protocol tests of tests/sched (label
# sched), each protocol explored under the deterministic scheduler: a few
# seconds on two processors in the plain builds, some more under ASan; under
# TSan they skip, since its interceptors take the native calls first.
#
# Every preset compiles the project's code with -Wall -Wextra -Wpedantic
# -Werror (QEN_KELVO_WERROR=ON); the README stage builds as a user does,
# with CXXFLAGS=-Werror added from outside. Stages 1 and 2 both run the whole suite, since what a
# compiler emits decides the exported-symbols and package tests too. The
# script stops at the first failing stage and exits non-zero; at the end (or
# at the failure) it prints the time each stage took.
#
#   bash scripts/test.sh [--keep-going] [gcc|clang|readme|deb|asan|tsan|fuzz ...]
# runs only the named stages; --keep-going goes on after a failed stage (the
# exit status is non-zero all the same).
#
# It needs cmake (3.21 or later, for the presets), make or ninja, git, g++, clang++ with clang's sanitizer and
# libFuzzer runtimes, pkg-config, nm and readelf (binutils), lintian and
# dpkg-dev (for the Debian packages), gdb (for the gdb extension's test),
# valgrind (for the leak tests, which are left out without it), libunwind
# (Debian's libunwind8, for the checked mode's stack walks), elfutils' libdw
# (libdw-dev, for file:line in the checked mode's stacks), GoogleTest
# (Debian's libgtest-dev) and Google Benchmark (libbenchmark-dev: the presets
# build the benchmarks, which the command does not run). Run as root on a
# machine with apt-get, it installs what is
# missing; otherwise it stops at once and names the packages.
#
# Environment: JOBS (default: nproc) sets the build and test parallelism.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="${JOBS:-$(nproc)}"

log() { printf '\n==== %s\n' "$*"; }
die() { printf 'test.sh: %s\n' "$*" >&2; exit 1; }
have() { command -v "$1" >/dev/null 2>&1; }

# ---- prerequisites ------------------------------------------------------------
gtest_installed() {
    if have dpkg-query; then
        [[ "$(dpkg-query -W -f='${db:Status-Status}' libgtest-dev 2>/dev/null || true)" == installed ]] && return 0
    fi
    [[ -f /usr/include/gtest/gtest.h ]] &&
        compgen -G "/usr/lib/*/libgtest.a" >/dev/null &&
        compgen -G "/usr/lib/*/cmake/GTest/GTestConfig.cmake" >/dev/null
}

# Google Benchmark: the presets build the benchmarks, so that they cannot
# rot (the test command does not run them).
benchmark_installed() {
    if have dpkg-query; then
        [[ "$(dpkg-query -W -f='${db:Status-Status}' libbenchmark-dev 2>/dev/null || true)" == installed ]] && return 0
    fi
    [[ -f /usr/include/benchmark/benchmark.h ]] &&
        compgen -G "/usr/lib/*/cmake/benchmark/benchmarkConfig.cmake" >/dev/null
}

# clang's own runtime libraries: the sanitizers and libFuzzer.
clang_runtimes_installed() {
    local dir
    dir="$(clang++ -print-resource-dir 2>/dev/null)/lib/linux"
    [[ -f "$dir/libclang_rt.asan-x86_64.a" && -f "$dir/libclang_rt.ubsan_standalone-x86_64.a" &&
       -f "$dir/libclang_rt.fuzzer-x86_64.a" ]]
}

# Debian's package of those runtimes for the installed clang
# (libclang-rt-14-dev for clang 14).
clang_runtime_package() {
    local major
    major="$(clang++ -dumpversion 2>/dev/null | cut -d. -f1)"
    echo "libclang-rt-${major:-14}-dev"
}

missing_packages() {
    local -a pkgs=()
    have cmake || pkgs+=(cmake)
    have git || pkgs+=(git)
    have make || have ninja || pkgs+=(make)
    have g++ || pkgs+=(g++)
    have clang++ || pkgs+=(clang)
    have pkg-config || pkgs+=(pkg-config)
    { have nm && have readelf; } || pkgs+=(binutils)
    have setarch || pkgs+=(util-linux)
    gtest_installed || pkgs+=(libgtest-dev)
    benchmark_installed || pkgs+=(libbenchmark-dev)
    have valgrind || pkgs+=(valgrind)  # without it the leak tests are left out
    have lintian || pkgs+=(lintian)    # the deb stage checks the packages with it
    have gdb || pkgs+=(gdb)            # without it the gdb extension's test is left out
    { have dpkg-deb && have dpkg-shlibdeps; } || pkgs+=(dpkg-dev)
    # The checked mode's fast stack walk (loaded at run time; without it the
    # checks walk stacks with backtrace(), at several times the cost).
    compgen -G "/usr/lib/*/libunwind.so.8" >/dev/null || pkgs+=(libunwind8)
    # File and line in the checked mode's stacks (found at build time;
    # without it frames show object offsets).
    [[ -e /usr/include/elfutils/libdwfl.h ]] || pkgs+=(libdw-dev)
    if have clang++ && ! clang_runtimes_installed; then
        pkgs+=("$(clang_runtime_package)")
    fi
    echo "${pkgs[*]}"
}

ensure_prerequisites() {
    local missing
    missing="$(missing_packages)"
    [[ -z "$missing" ]] && return 0
    if [[ "$(id -u)" -eq 0 ]] && have apt-get; then
        log "installing missing packages: $missing"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update
        # shellcheck disable=SC2086  # one word per package
        apt-get install -y --no-install-recommends $missing
        # clang's runtime package can be named only once clang is there.
        missing="$(missing_packages)"
        if [[ -n "$missing" ]]; then
            # shellcheck disable=SC2086
            apt-get install -y --no-install-recommends $missing
        fi
        missing="$(missing_packages)"
        [[ -z "$missing" ]] || die "still missing after apt-get install: $missing"
    else
        die "missing prerequisites; install them with:  apt-get install $missing"
    fi
}

# ---- building and testing -----------------------------------------------------
# The configurations are the presets of CMakePresets.json (build/<preset>,
# RelWithDebInfo, tests, examples and benchmarks, QEN_KELVO_WERROR=ON): a
# plain configure builds only the libraries, so the presets ask for the rest.
configure() {  # PRESET
    local preset="$1"
    local -a generator=()
    # A build directory keeps the generator it was made with.
    if [[ ! -f "build/$preset/CMakeCache.txt" ]] && have ninja; then
        generator=(-G Ninja)
    fi
    cmake --preset "$preset" "${generator[@]}"
}

build() { cmake --build --preset "$1" -j "$jobs"; }

# run_tests PRESET [WRAPPER...]: the whole CTest suite of the preset's build,
# optionally under a wrapper command (setarch).
run_tests() {
    local preset="$1"
    shift
    "$@" ctest --preset "$preset" -j "$jobs"
}

# ThreadSanitizer of gcc 12 and clang 14 aborts with "unexpected memory
# mapping" when the kernel randomises mmap with more bits than it expects
# (vm.mmap_rnd_bits above 28). Then, or when a small instrumented program
# fails at all, the TSan tests run with address-space randomisation switched
# off for their whole process tree (setarch -R, inherited across exec); if
# even that program fails under setarch, the stage fails with its output.
tsan_wrapper=()
choose_tsan_wrapper() {
    local cxx="$1" dir="$2"
    local probe="$dir/tsan_probe"
    mkdir -p "$dir"
    cat >"$probe.cpp" <<'PROBE'
#include <thread>
int shared_value = 0;
int main() {
    std::thread t([] { shared_value = 1; });
    t.join();
    return shared_value == 1 ? 0 : 1;
}
PROBE
    "$cxx" -fsanitize=thread -pthread -O1 -g "$probe.cpp" -o "$probe"
    local rnd_bits reason="" i
    rnd_bits="$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0)"
    if ((rnd_bits > 28)); then
        reason="vm.mmap_rnd_bits is $rnd_bits"
    else
        for i in 1 2 3 4 5; do
            if ! "$probe" >"$probe.log" 2>&1; then
                reason="a ThreadSanitizer program failed: $(head -c 300 "$probe.log")"
                break
            fi
        done
    fi
    if [[ -z "$reason" ]]; then
        tsan_wrapper=()
        echo "ThreadSanitizer runs with the normal address-space layout (vm.mmap_rnd_bits is $rnd_bits)"
        return 0
    fi
    local arch
    arch="$(uname -m)"
    for i in 1 2 3; do
        if ! setarch "$arch" -R "$probe" >"$probe.log" 2>&1; then
            cat "$probe.log" >&2
            die "ThreadSanitizer does not run on this machine, not even under setarch $arch -R"
        fi
    done
    tsan_wrapper=(setarch "$arch" -R)
    echo "ThreadSanitizer tests run under 'setarch $arch -R' ($reason)"
}

# The unit and stress suite once more, in the checked mode's abort form:
# every lock of the library's own code and of the tests is watched, so that
# a lock-order cycle, a self-deadlock or a stray unlock anywhere ends the
# run. The tests listed in tests/checked_run_exclusions.txt (with why) are
# left out of this run only.
run_checked_tests() {
    local preset="$1" entries filter excluded
    entries="$(sed -e 's/#.*//' -e 's/[[:space:]]//g' tests/checked_run_exclusions.txt | grep -v '^$')"
    filter="$(grep -v '^ctest:' <<<"$entries" | paste -sd:)"
    excluded="$(grep '^ctest:' <<<"$entries" | sed -e 's/^ctest:/^/' -e 's/$/$/' | paste -sd'|')"
    log "the unit and stress suite again with QEN_KELVO_CHECKS=abort"
    QEN_KELVO_CHECKS=abort GTEST_FILTER="-$filter" ctest --preset "$preset" -j "$jobs" -L 'unit|stress' \
        ${excluded:+-E "$excluded"}
}

stage_gcc() {
    configure gcc
    build gcc
    run_tests gcc
    run_checked_tests gcc
}

stage_clang() {
    configure clang
    build clang
    run_tests clang
}

stage_asan() {
    configure asan
    build asan
    run_tests asan
}

stage_tsan() {
    configure tsan
    build tsan
    choose_tsan_wrapper g++ build/tsan
    run_tests tsan "${tsan_wrapper[@]}"
}

stage_fuzz() {
    configure fuzz
    build fuzz
    bash tests/fuzz/run_fuzz.sh build/fuzz
}

# The README's "Building and installing" commands, exactly as written there
# (the sh block between the readme-install markers), run with each compiler
# in a copy of the source tree under build/readme/<compiler>, with HOME there
# too, so that the install goes to the copy. Configure, build and install
# only: nothing is run. In that shell `nproc` answers the test command's job
# count, so that the block's -j keeps to JOBS, and CXXFLAGS=-Werror makes a
# warning that only an optimised Release build shows (g++ at -O3) fail the
# stage, as QEN_KELVO_WERROR does in the presets.
readme_commands() {
    awk -f "$root/scripts/readme_commands.awk" "$root/README.md"
}

# copy_tree DEST: the files of the source tree (committed or not, without
# what git ignores) into DEST, keeping their times so that a second run
# rebuilds only what changed; files gone from the tree go from DEST too.
copy_tree() {
    local dest="$1" list
    list="$(mktemp)"
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files -z --cached --others --exclude-standard |
            while IFS= read -r -d '' f; do if [[ -e "$f" ]]; then printf '%s\0' "$f"; fi; done >"$list"
    else
        find . -path ./build -prune -o -path './build-*' -prune -o -path ./.git -prune -o \
            -type f -printf '%P\0' >"$list"
    fi
    mkdir -p "$dest"
    tar -cf - --null -T "$list" | tar -xf - -C "$dest"
    (cd "$dest" && find . -path ./build -prune -o -path ./home -prune -o -type f -print0) |
        while IFS= read -r -d '' f; do
            f="${f#./}"
            grep -qzxF -- "$f" "$list" || rm -f -- "$dest/$f"
        done
    rm -f "$list"
}

stage_readme() {
    local commands cxx dir
    commands="$(readme_commands)"
    [[ -n "$commands" ]] || die "README.md has no sh block between <!-- readme-install: begin --> and <!-- readme-install: end -->"
    printf 'The README commands:\n%s\n' "$commands"
    for cxx in g++ clang++; do
        dir="$root/build/readme/$cxx"
        log "README commands with $cxx in $dir"
        copy_tree "$dir"
        mkdir -p "$dir/home"
        (cd "$dir" && HOME="$dir/home" CXX="$cxx" CXXFLAGS=-Werror QK_JOBS="$jobs" bash -euo pipefail -c \
            "nproc() { echo \"\$QK_JOBS\"; }; $commands")
        # The install must have put the libraries and the headers somewhere
        # under the scratch HOME.
        if [[ -z "$(find "$dir/home" -name 'libqen_kelvo_thread.so.*')" ||
              -z "$(find "$dir/home" -path '*/include/qen_kelvo/thread.hpp')" ]]; then
            die "the README commands installed no library or headers under $dir/home"
        fi
        echo "README commands with $cxx: configured, built and installed"
    done
}

# The Debian packages (cmake/packaging.cmake), made by cpack in build/deb,
# checked with lintian, unpacked into a scratch root and used from there
# (tests/package/check_deb.sh).
stage_deb() {
    bash tests/package/check_deb.sh --source-dir "$root" --build-dir "$root/build/deb" \
        --cxx g++ --jobs "$jobs"
}

all_stages=(gcc clang readme deb asan tsan fuzz)
declare -A stage_titles=(
    [gcc]="1. g++ RelWithDebInfo: build and test (build/gcc)"
    [clang]="2. clang++ RelWithDebInfo: build and test (build/clang)"
    [readme]="3. README build and install commands, g++ and clang++ (build/readme)"
    [deb]="4. Debian packages: cpack, lintian, use them (build/deb)"
    [asan]="5. g++ ASan+UBSan: build and test (build/asan)"
    [tsan]="6. g++ TSan: build and test (build/tsan)"
    [fuzz]="7. clang libFuzzer: build and bounded run (build/fuzz)"
)

# ---- the benchmark report's commit ----------------------------------------------
# docs/benchmarks.md names the commit whose library it measured. When the
# library's code (include/, src/) differs from it, committed or not, the
# figures may no longer hold: a notice says so, and how to measure again.
# It never fails the command.
benchmarks_notice() {
    local report="$root/docs/benchmarks.md" commit changed
    commit="$(sed -n 's/^| Commit measured | `\([0-9a-f]\{40\}\)`.*/\1/p' "$report" 2>/dev/null | head -n 1)"
    if [[ -z "$commit" ]]; then
        echo "notice: docs/benchmarks.md names no commit measured; run bench/run.py to measure this tree"
        return 0
    fi
    if ! git -C "$root" cat-file -e "$commit^{commit}" 2>/dev/null; then
        echo "notice: docs/benchmarks.md measured commit ${commit:0:12}, which this clone does not have;"
        echo "        whether include/ or src/ changed since cannot be told"
        return 0
    fi
    changed="$(git -C "$root" diff --stat "$commit" -- include src 2>/dev/null | tail -n 1)"
    if [[ -n "$changed" ]]; then
        echo "notice: include/ or src/ changed since commit ${commit:0:12}, which docs/benchmarks.md measured"
        echo "        (${changed# }); its figures may be out of date: run bench/run.py on a quiet machine"
    fi
}

# ---- timings ------------------------------------------------------------------
declare -a stage_names=() stage_seconds=() stage_results=()
current_stage=""
stage_started=0

begin_stage() {
    current_stage="$1"
    stage_started=$SECONDS
    log "$current_stage"
}

end_stage() {  # STATUS
    stage_names+=("$current_stage")
    stage_seconds+=($((SECONDS - stage_started)))
    if (($1 == 0)); then stage_results+=(ok); else stage_results+=("FAILED (exit status $1)"); fi
    current_stage=""
}

report() {
    local status=$? i
    printf '\n==== stage timings\n'
    for i in "${!stage_names[@]}"; do
        printf '  %-56s %5ds  %s\n' "${stage_names[$i]}" "${stage_seconds[$i]}" "${stage_results[$i]}"
    done
    if [[ -n "$current_stage" ]]; then
        printf '  %-56s %5ds  interrupted\n' "$current_stage" $((SECONDS - stage_started))
    fi
    printf '  %-56s %5ds\n' "total" "$SECONDS"
    benchmarks_notice || true
    if ((status == 0)); then
        echo "test.sh: all stages passed"
    else
        echo "test.sh: FAILED" >&2
    fi
}

usage() {
    echo "usage: bash scripts/test.sh [--keep-going] [STAGE...]"
    echo "stages, in this order: ${all_stages[*]} (default: all; fuzz only when tests/fuzz/run_fuzz.sh exists)"
}

main() {
    local keep_going=0 arg
    local -a selected=()
    for arg in "$@"; do
        case "$arg" in
            --keep-going) keep_going=1 ;;
            -h|--help) usage; exit 0 ;;
            gcc|clang|readme|deb|asan|tsan|fuzz) selected+=("$arg") ;;
            *) usage >&2; exit 2 ;;
        esac
    done
    ((${#selected[@]})) || selected=("${all_stages[@]}")

    ensure_prerequisites
    trap report EXIT
    echo "test.sh: $(cmake --version | head -n 1); $(g++ --version | head -n 1); $(clang++ --version | head -n 1); $jobs jobs"

    export ASAN_OPTIONS="detect_leaks=1:strict_init_order=1:detect_stack_use_after_return=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"

    local name status failed=0
    for name in "${all_stages[@]}"; do
        [[ " ${selected[*]} " == *" $name "* ]] || continue
        [[ "$name" != fuzz || -f tests/fuzz/run_fuzz.sh ]] || continue
        begin_stage "${stage_titles[$name]}"
        # The stage runs in a subshell with errexit on: its first failing
        # command ends it.
        set +e
        (set -e; "stage_$name")
        status=$?
        set -e
        end_stage "$status"
        if ((status != 0)); then
            failed=1
            ((keep_going)) || exit "$status"
        fi
    done
    exit "$failed"
}

main "$@"
