#!/usr/bin/env bash
# Installs a qen_kelvo build tree into a fresh temporary prefix, checks the
# installed layout, and builds and runs a small outside program against it.
#
#   check_install.sh --mode cmake|pkgconfig --build-dir DIR --source-dir DIR
#                    --version X.Y.Z [--libdir lib] [--includedir include]
#                    [--cxx COMPILER] [--cmake CMAKE] [--config=CONFIG]
#
#   --mode cmake      the program is a CMake project that calls
#                     find_package(qen_kelvo_thread CONFIG REQUIRED) with
#                     CMAKE_PREFIX_PATH set to the prefix
#   --mode pkgconfig  the program is compiled directly with the flags of
#                     `pkg-config --cflags --libs qen_kelvo_thread`
#
# The temporary prefix is removed at the end; set QK_KEEP_TMP=1 to keep it.
set -euo pipefail

mode="" build_dir="" source_dir="" version=""
libdir="lib" includedir="include" cxx="c++" cmake="cmake" config=""
while (($#)); do
    case "$1" in
        --mode) mode="$2"; shift 2 ;;
        --build-dir) build_dir="$2"; shift 2 ;;
        --source-dir) source_dir="$2"; shift 2 ;;
        --version) version="$2"; shift 2 ;;
        --libdir) libdir="$2"; shift 2 ;;
        --includedir) includedir="$2"; shift 2 ;;
        --cxx) cxx="$2"; shift 2 ;;
        --cmake) cmake="$2"; shift 2 ;;
        --config=*) config="${1#--config=}"; shift ;;
        *) echo "check_install.sh: unknown argument '$1'" >&2; exit 2 ;;
    esac
done
case "$mode" in cmake|pkgconfig) ;; *) echo "check_install.sh: --mode cmake|pkgconfig is required" >&2; exit 2 ;; esac
for v in build_dir source_dir version; do
    [[ -n "${!v}" ]] || { echo "check_install.sh: --${v//_/-} is required" >&2; exit 2; }
done

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok:   $*"; }

work="$(mktemp -d "${TMPDIR:-/tmp}/qen_kelvo_package.XXXXXX")"
if [[ "${QK_KEEP_TMP:-0}" == 1 ]]; then
    echo "keeping $work"
else
    trap 'rm -rf "$work"' EXIT
fi
prefix="$work/prefix"

# ---- install ---------------------------------------------------------------
install_args=(--install "$build_dir" --prefix "$prefix")
[[ -n "$config" ]] && install_args+=(--config "$config")
"$cmake" "${install_args[@]}" >"$work/install.log" 2>&1 || {
    cat "$work/install.log" >&2
    echo "FAIL: cmake --install failed" >&2
    exit 1
}
pass "cmake --install into $prefix"

# ---- layout ----------------------------------------------------------------
if [[ "$libdir" = /* ]]; then lib_path="$libdir"; else lib_path="$prefix/$libdir"; fi
if [[ "$includedir" = /* ]]; then include_path="$includedir"; else include_path="$prefix/$includedir"; fi

soname_of() { readelf -d "$1" 2>/dev/null | sed -n 's/.*(SONAME).*\[\(.*\)\].*/\1/p'; }

for lib in qen_kelvo_system qen_kelvo_thread; do
    real="$lib_path/lib$lib.so.$version"
    link="$lib_path/lib$lib.so"
    if [[ -f "$real" && ! -L "$real" ]]; then
        pass "lib$lib.so.$version is installed"
    else
        fail "$real is missing or is not a regular file"
        continue
    fi
    if [[ -L "$link" && "$(readlink -f "$link")" == "$(readlink -f "$real")" ]]; then
        pass "lib$lib.so -> $(readlink "$link")"
    else
        fail "$link is not a symbolic link to lib$lib.so.$version"
    fi
    soname="$(soname_of "$real")"
    if [[ -n "$soname" && -e "$lib_path/$soname" && "$(readlink -f "$lib_path/$soname")" == "$(readlink -f "$real")" ]]; then
        pass "soname $soname resolves to the installed library"
    else
        fail "the soname '$soname' of $real does not resolve inside $lib_path"
    fi
done

if [[ -f "$include_path/qen_kelvo/thread.hpp" ]]; then
    pass "umbrella header qen_kelvo/thread.hpp is installed"
else
    fail "$include_path/qen_kelvo/thread.hpp is missing"
fi
expected_headers="$(cd "$source_dir/include" && find qen_kelvo -name '*.hpp' | LC_ALL=C sort)"
installed_headers="$( (cd "$include_path" && find qen_kelvo -type f) 2>/dev/null | LC_ALL=C sort)"
if [[ "$expected_headers" == "$installed_headers" ]]; then
    pass "all $(wc -l <<<"$expected_headers") public headers are installed, and nothing else"
else
    fail "installed headers differ from include/qen_kelvo:"
    diff <(echo "$expected_headers") <(echo "$installed_headers") >&2 || true
fi

package_dir="$lib_path/cmake/qen_kelvo_thread"
for f in qen_kelvo_threadConfig.cmake qen_kelvo_threadConfigVersion.cmake qen_kelvo_threadTargets.cmake; do
    [[ -f "$package_dir/$f" ]] && pass "cmake package file $f" || fail "$package_dir/$f is missing"
done
pc_file="$lib_path/pkgconfig/qen_kelvo_thread.pc"
[[ -f "$pc_file" ]] && pass "pkg-config file qen_kelvo_thread.pc" || fail "$pc_file is missing"

# Runs the consumer and checks that both libraries come from the prefix.
run_consumer() {
    local exe="$1"
    local ldd_out
    ldd_out="$(env -u LD_LIBRARY_PATH ldd "$exe")"
    for lib in qen_kelvo_system qen_kelvo_thread; do
        local resolved
        resolved="$(awk -v name="lib$lib.so.$version" '$1 == name { print $3 }' <<<"$ldd_out")"
        if [[ -n "$resolved" && "$(readlink -f "$resolved")" == "$(readlink -f "$lib_path/lib$lib.so.$version")" ]]; then
            pass "consumer loads lib$lib.so.$version from the prefix"
        else
            fail "consumer resolves lib$lib.so.$version to '${resolved:-nothing}', not to the prefix"
            echo "$ldd_out" >&2
        fi
    done
    if env -u LD_LIBRARY_PATH "$exe"; then
        pass "consumer ran and exited 0"
    else
        fail "consumer exited with status $?"
    fi
}

# ---- consumer --------------------------------------------------------------
consumer_src="$source_dir/tests/package/consumer"
if [[ "$mode" == cmake ]]; then
    if "$cmake" -S "$consumer_src" -B "$work/consumer-build" \
            -DCMAKE_BUILD_TYPE=Release \
            -DCMAKE_CXX_COMPILER="$cxx" \
            -DCMAKE_PREFIX_PATH="$prefix" \
            -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
            -DQK_EXPECTED_VERSION="$version" \
            -DQK_EXPECTED_PREFIX="$prefix" >"$work/consumer-configure.log" 2>&1; then
        pass "find_package(qen_kelvo_thread CONFIG REQUIRED) found version $version in the prefix"
        if "$cmake" --build "$work/consumer-build" >"$work/consumer-build.log" 2>&1; then
            pass "consumer built against qen_kelvo::thread"
            run_consumer "$work/consumer-build/consumer"
        else
            cat "$work/consumer-build.log" >&2
            fail "the consumer did not build"
        fi
    else
        cat "$work/consumer-configure.log" >&2
        fail "the consumer project did not configure"
    fi
else
    export PKG_CONFIG_PATH="$lib_path/pkgconfig"
    export PKG_CONFIG_LIBDIR="$lib_path/pkgconfig"  # look nowhere else
    if ! pkg-config --exists qen_kelvo_thread; then
        fail "pkg-config does not find qen_kelvo_thread in $PKG_CONFIG_PATH"
    else
        pc_version="$(pkg-config --modversion qen_kelvo_thread)"
        [[ "$pc_version" == "$version" ]] && pass "pkg-config --modversion is $pc_version" \
            || fail "pkg-config --modversion is '$pc_version', expected $version"

        cflags="$(pkg-config --cflags qen_kelvo_thread)"
        libs="$(pkg-config --libs qen_kelvo_thread)"
        echo "      cflags: $cflags"
        echo "      libs:   $libs"
        read -r -a cflag_words <<<"$cflags"
        read -r -a lib_words <<<"$libs"
        has() { local want="$1"; shift; local w; for w in "$@"; do [[ "$w" == "$want" ]] && return 0; done; return 1; }
        dir_flag_points_to() {  # FLAG DIR WORDS...: some FLAG<path> resolves to DIR
            local flag="$1" dir="$2" w; shift 2
            for w in "$@"; do
                [[ "$w" == "$flag"* && "$(readlink -f "${w#"$flag"}")" == "$(readlink -f "$dir")" ]] && return 0
            done
            return 1
        }
        has -pthread "${cflag_words[@]}" && pass "Cflags carry -pthread" || fail "Cflags lack -pthread"
        dir_flag_points_to -I "$include_path" "${cflag_words[@]}" && pass "Cflags name the installed include directory" \
            || fail "Cflags do not name $include_path"
        dir_flag_points_to -L "$lib_path" "${lib_words[@]}" && pass "Libs name the installed library directory" \
            || fail "Libs do not name $lib_path"
        for w in -lqen_kelvo_thread -lqen_kelvo_system -pthread; do
            has "$w" "${lib_words[@]}" && pass "Libs carry $w" || fail "Libs lack $w"
        done

        # shellcheck disable=SC2046  # the flags are meant to split into words
        if "$cxx" -std=c++17 "$consumer_src/main.cpp" -o "$work/consumer" \
                $(pkg-config --cflags --libs qen_kelvo_thread) -Wl,-rpath,"$lib_path" >"$work/consumer-build.log" 2>&1; then
            pass "consumer built with $cxx and the pkg-config flags"
            run_consumer "$work/consumer"
        else
            cat "$work/consumer-build.log" >&2
            fail "the consumer did not build with the pkg-config flags"
        fi
    fi
fi

if ((failures)); then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all package checks passed ($mode)"
