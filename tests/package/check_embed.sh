#!/usr/bin/env bash
# Builds qen_kelvo as a guest inside an outside C++14 project
# (tests/package/parent) and checks that it behaves as one:
#
#   check_embed.sh --how subdirectory|fetchcontent --source-dir DIR
#                  [--cxx COMPILER] [--cmake CMAKE] [--generator NAME] [--jobs N]
#
#   --how subdirectory  the parent calls add_subdirectory on the source tree
#   --how fetchcontent  the parent fetches the library with FetchContent from
#                       a git repository, at the GIT_TAG that the README's
#                       recipe names (its branch main): a file:// repository
#                       made here from the files of the source tree (no
#                       network); the same repository at a commit id is
#                       configured too
#
# Checked: the parent, configured without a build type, keeps none (its
# asserts stay compiled in); the library's units get the project's warnings
# but not -Werror, unless the parent asks with QEN_KELVO_WERROR=ON; the
# parent's programs, C++14 by their own setting, are compiled as C++17
# because they link qen_kelvo::thread, build and run; the parent's install
# holds no qen_kelvo file unless the parent asks with QEN_KELVO_INSTALL=ON.
#
# The temporary directory is removed at the end; set QK_KEEP_TMP=1 to keep it.
set -euo pipefail

how="" source_dir="" cxx="c++" cmake="cmake" generator="" jobs=2
while (($#)); do
    case "$1" in
        --how) how="$2"; shift 2 ;;
        --source-dir) source_dir="$2"; shift 2 ;;
        --cxx) cxx="$2"; shift 2 ;;
        --cmake) cmake="$2"; shift 2 ;;
        --generator) generator="$2"; shift 2 ;;
        --jobs) jobs="$2"; shift 2 ;;
        *) echo "check_embed.sh: unknown argument '$1'" >&2; exit 2 ;;
    esac
done
case "$how" in subdirectory|fetchcontent) ;; *) echo "check_embed.sh: --how subdirectory|fetchcontent is required" >&2; exit 2 ;; esac
[[ -n "$source_dir" ]] || { echo "check_embed.sh: --source-dir is required" >&2; exit 2; }

# shellcheck source=source_snapshot.sh
source "$(dirname "${BASH_SOURCE[0]}")/source_snapshot.sh"

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok:   $*"; }

work="$(mktemp -d "${TMPDIR:-/tmp}/qen_kelvo_embed.XXXXXX")"
if [[ "${QK_KEEP_TMP:-0}" == 1 ]]; then
    echo "keeping $work"
else
    trap 'rm -rf "$work"' EXIT
fi
build="$work/parent-build"
generator_args=()
[[ -n "$generator" ]] && generator_args=(-G "$generator")

# ---- where the parent takes the library from -----------------------------------
how_args=(-DQK_HOW="$how")
if [[ "$how" == subdirectory ]]; then
    how_args+=(-DQK_SOURCE_DIR="$source_dir")
else
    # A repository holding the files of the source tree as they are now
    # (committed or not, without what git ignores), on the branch main, as
    # a clone of the project is.
    repo="$work/repo"
    source_snapshot "$source_dir" "$repo" || { echo "FAIL: no source files to put in the git repository" >&2; exit 1; }
    git_quiet() {
        git -C "$repo" -c user.name=qen_kelvo -c user.email=qen_kelvo@localhost \
            -c commit.gpgsign=false -c tag.gpgsign=false "$@" >"$work/git.log" 2>&1 || {
            cat "$work/git.log" >&2
            echo "FAIL: git $* failed in $repo" >&2
            exit 1
        }
    }
    git_quiet init -q -b main
    git_quiet add -A
    git_quiet commit -q -m "snapshot for the FetchContent test"
    # What the README's FetchContent recipe gives as GIT_TAG.
    readme_tag="$(sed -n 's/^ *GIT_TAG  *\([^ )]*\).*/\1/p' "$source_dir/README.md")"
    if [[ "$(wc -l <<<"$readme_tag")" != 1 || -z "$readme_tag" ]]; then
        echo "FAIL: README.md names no single GIT_TAG in its FetchContent recipe: '$readme_tag'" >&2
        exit 1
    fi
    if ! git -C "$repo" rev-parse -q --verify "$readme_tag^{commit}" >/dev/null; then
        echo "FAIL: the README's GIT_TAG '$readme_tag' names nothing in a clone of the repository" >&2
        exit 1
    fi
    how_args+=(-DQK_GIT_URL="file://$repo" -DQK_GIT_TAG="$readme_tag")
    pass "git repository file://$repo, GIT_TAG $readme_tag as in the README"
fi

configure() {  # extra cache arguments...
    "$cmake" -S "$source_dir/tests/package/parent" -B "$build" "${generator_args[@]}" \
        -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
        "${how_args[@]}" "$@" >"$work/configure.log" 2>&1 || {
        cat "$work/configure.log" >&2
        echo "FAIL: the parent project did not configure ($*)" >&2
        exit 1
    }
}

# The compile commands of the library's own units, one a line.
library_commands() {
    grep -E '"command":.* -c [^ ]*/src/(thread/|system/)?[a-z_]+\.cpp' "$build/compile_commands.json" || true
}

# ---- configure without a build type ---------------------------------------------
configure
pass "the parent configured with qen_kelvo by $how"
build_type="$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")"
if [[ -z "$build_type" ]]; then
    pass "the parent's cache keeps its empty build type"
else
    fail "the parent's cache holds the build type '$build_type', which the parent never chose"
fi

commands="$(library_commands)"
if [[ -z "$commands" ]]; then
    fail "no compile command of the library's units in compile_commands.json"
else
    count="$(wc -l <<<"$commands")"
    if grep -q -- '-Werror' <<<"$commands"; then
        fail "the library's units are compiled with -Werror under the parent's compiler"
    elif [[ "$(grep -c -- '-Wall' <<<"$commands")" != "$count" ]]; then
        fail "the library's units are not all compiled with the project's warnings"
    else
        pass "the library's $count units compile with the project's warnings, without -Werror"
    fi
fi
consumer_command="$(grep -E '"command":.* -c [^ ]*/consumer/main\.cpp' "$build/compile_commands.json" || true)"
if grep -qE -- '-std=(c|gnu)\+\+17' <<<"$consumer_command"; then
    pass "the C++14 parent's program that links qen_kelvo::thread compiles as C++17"
else
    fail "the parent's program is not raised to C++17: $consumer_command"
fi

# ---- build and run ---------------------------------------------------------------
if "$cmake" --build "$build" -j "$jobs" >"$work/build.log" 2>&1; then
    pass "the parent built (its asserts compiled in: no NDEBUG)"
else
    cat "$work/build.log" >&2
    fail "the parent did not build"
fi
for program in parent_consumer parent_thread_only parent_asserts; do
    if [[ -x "$build/$program" ]]; then
        status=0
        env -u LD_LIBRARY_PATH "$build/$program" || status=$?
        ((status == 0)) && pass "$program ran and exited 0" || fail "$program exited with status $status"
    fi
done

# ---- install ---------------------------------------------------------------------
qen_kelvo_files() { (cd "$1" && find . \( -name '*qen_kelvo*' -o -name 'thread.hpp' \) -print); }

"$cmake" --install "$build" --prefix "$work/install-default" >"$work/install.log" 2>&1 || {
    cat "$work/install.log" >&2
    fail "the parent's install failed"
}
if [[ -x "$work/install-default/bin/parent_consumer" ]]; then
    pass "the parent's install holds its own program"
else
    fail "the parent's install lacks bin/parent_consumer"
fi
stray="$(qen_kelvo_files "$work/install-default" | grep -v '^./bin/parent_' || true)"
if [[ -z "$stray" ]]; then
    pass "the parent's install holds no qen_kelvo file by default"
else
    fail "the parent's install holds qen_kelvo files it did not ask for: $(tr '\n' ' ' <<<"$stray")"
fi

# ---- what the parent may ask for ------------------------------------------------
configure -DQEN_KELVO_INSTALL=ON -DQEN_KELVO_WERROR=ON
"$cmake" --build "$build" -j "$jobs" >"$work/build-asked.log" 2>&1 || {
    cat "$work/build-asked.log" >&2
    fail "the parent did not build with QEN_KELVO_INSTALL=ON and QEN_KELVO_WERROR=ON"
}
"$cmake" --install "$build" --prefix "$work/install-asked" >"$work/install-asked.log" 2>&1 || {
    cat "$work/install-asked.log" >&2
    fail "the parent's install with QEN_KELVO_INSTALL=ON failed"
}
if compgen -G "$work/install-asked/lib*/libqen_kelvo_thread.so*" >/dev/null &&
   [[ -f "$work/install-asked/include/qen_kelvo/thread.hpp" ]]; then
    pass "with QEN_KELVO_INSTALL=ON the parent's install holds the libraries and headers"
else
    fail "with QEN_KELVO_INSTALL=ON the library was not installed: $(qen_kelvo_files "$work/install-asked" | tr '\n' ' ')"
fi
commands="$(library_commands)"
if [[ -n "$commands" && "$(grep -c -- '-Werror' <<<"$commands")" == "$(wc -l <<<"$commands")" ]]; then
    pass "with QEN_KELVO_WERROR=ON the library's units compile with -Werror"
else
    fail "QEN_KELVO_WERROR=ON did not add -Werror to the library's units"
fi

# ---- FetchContent at a commit id -------------------------------------------------
if [[ "$how" == fetchcontent ]]; then
    commit="$(git -C "$repo" rev-parse HEAD)"
    by_commit="$work/parent-by-commit"
    if "$cmake" -S "$source_dir/tests/package/parent" -B "$by_commit" "${generator_args[@]}" \
            -DCMAKE_CXX_COMPILER="$cxx" -DQK_HOW=fetchcontent -DQK_GIT_URL="file://$repo" \
            -DQK_GIT_TAG="$commit" >"$work/configure-by-commit.log" 2>&1 &&
       [[ "$(git -C "$by_commit/_deps/qen_kelvo-src" rev-parse HEAD 2>/dev/null)" == "$commit" ]]; then
        pass "FetchContent with GIT_TAG $commit (a commit id) configured the parent at that commit"
    else
        cat "$work/configure-by-commit.log" >&2
        fail "FetchContent with GIT_TAG $commit (a commit id) did not fetch that commit"
    fi
fi

if ((failures)); then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all embedding checks passed ($how)"
