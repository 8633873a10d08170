#!/usr/bin/env bash
# Installs a qen_kelvo build tree into a fresh temporary prefix, checks the
# installed layout, and builds and runs two outside programs against it: the
# consumer (tests/package/consumer/main.cpp), which uses most of the library,
# and thread_only.cpp, which calls only thread functions and is linked with
# --as-needed. Both run without LD_LIBRARY_PATH, from where they were built
# and again installed into a prefix of their own (the consumer project's
# install(TARGETS), or a copy of the pkg-config build), as a user installs a
# program of theirs.
#
#   check_install.sh --mode cmake|pkgconfig|all --source-dir DIR --version X.Y.Z
#                    (--build-dir DIR | --build-static)
#                    [--libdir lib] [--includedir include] [--cxx COMPILER]
#                    [--cmake CMAKE] [--generator NAME] [--jobs N]
#                    [--config=CONFIG]
#
#   --mode cmake      the programs are a CMake project (C++14) that calls
#                     find_package(qen_kelvo_thread CONFIG REQUIRED) with
#                     CMAKE_PREFIX_PATH set to the prefix
#   --mode pkgconfig  the programs are compiled directly with the flags of
#                     `pkg-config --cflags --libs qen_kelvo_thread` and
#                     -Wl,-rpath,<the package's libdir>
#   --mode all        both
#   --build-dir DIR   install this build tree (shared objects)
#   --build-static    first configure and build the source tree with
#                     BUILD_SHARED_LIBS=OFF (libraries only) in the temporary
#                     directory, and install that: the programs are then
#                     linked with the static archives (pkg-config --static)
#
# The temporary directory is removed at the end; set QK_KEEP_TMP=1 to keep it.
set -euo pipefail

mode="" build_dir="" source_dir="" version="" build_static=0 generator="" jobs=2
libdir="lib" includedir="include" cxx="c++" cmake="cmake" config=""
while (($#)); do
    case "$1" in
        --build-static) build_static=1; shift ;;
        --generator) generator="$2"; shift 2 ;;
        --jobs) jobs="$2"; shift 2 ;;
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
case "$mode" in cmake|pkgconfig|all) ;; *) echo "check_install.sh: --mode cmake|pkgconfig|all is required" >&2; exit 2 ;; esac
if ((build_static)); then
    [[ -z "$build_dir" ]] || { echo "check_install.sh: --build-dir and --build-static exclude each other" >&2; exit 2; }
    build_dir="(made below)"
fi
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
generator_args=()
[[ -n "$generator" ]] && generator_args=(-G "$generator")

# ---- the static build --------------------------------------------------------
if ((build_static)); then
    build_dir="$work/static-build"
    if "$cmake" -S "$source_dir" -B "$build_dir" "${generator_args[@]}" \
            -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
            -DQEN_KELVO_BUILD_TESTS=OFF -DQEN_KELVO_BUILD_EXAMPLES=OFF -DQEN_KELVO_BUILD_BENCHMARKS=OFF \
            -DQEN_KELVO_WERROR=ON >"$work/static-configure.log" 2>&1 &&
        "$cmake" --build "$build_dir" -j "$jobs" >"$work/static-build.log" 2>&1; then
        pass "static libraries built with BUILD_SHARED_LIBS=OFF"
    else
        cat "$work/static-configure.log" "$work/static-build.log" 2>/dev/null >&2
        echo "FAIL: the static build of the libraries failed" >&2
        exit 1
    fi
    config=""
    libdir="$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build_dir/CMakeCache.txt")"
    includedir="$(sed -n 's/^CMAKE_INSTALL_INCLUDEDIR:[A-Z]*=//p' "$build_dir/CMakeCache.txt")"
fi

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

# The sonames carry the major number, as the package's version check does.
major="${version%%.*}"

soname_of() { readelf -d "$1" 2>/dev/null | sed -n 's/.*(SONAME).*\[\(.*\)\].*/\1/p'; }

check_shared_layout() {
    local lib real link soname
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
        if [[ "$soname" != "lib$lib.so.$major" ]]; then
            fail "the soname of $real is '$soname', not lib$lib.so.$major (the major number, as the package's version check)"
        elif [[ -e "$lib_path/$soname" && "$(readlink -f "$lib_path/$soname")" == "$(readlink -f "$real")" ]]; then
            pass "soname $soname resolves to the installed library"
        else
            fail "the soname '$soname' of $real does not resolve inside $lib_path"
        fi
    done
    # The installed thread library finds its sibling in its own directory.
    local run_path
    run_path="$(readelf -d "$lib_path/libqen_kelvo_thread.so.$version" 2>/dev/null | sed -n 's/.*(R[UN]*PATH).*\[\(.*\)\].*/\1/p')"
    if [[ ":$run_path:" == *':$ORIGIN:'* ]]; then
        pass "libqen_kelvo_thread.so.$version has the run path \$ORIGIN"
    else
        fail "the run path of the installed libqen_kelvo_thread.so.$version is '$run_path', not \$ORIGIN"
    fi
}

check_static_layout() {
    local lib
    for lib in qen_kelvo_system qen_kelvo_thread; do
        if [[ -f "$lib_path/lib$lib.a" ]]; then
            pass "lib$lib.a is installed"
        else
            fail "$lib_path/lib$lib.a is missing"
        fi
        if compgen -G "$lib_path/lib$lib.so*" >/dev/null; then
            fail "a static build installed a shared lib$lib.so"
        fi
        check_archive_globals "$lib_path/lib$lib.a"
    done
}

# Every global symbol that an archive defines is linked into the user's
# program beside the user's own names: each must be a name of the namespace
# qen_kelvo (an entity of it, or its type information, virtual table or
# guard variable), so that it cannot meet a user's name. Weak definitions
# (inline functions, template instantiations) are merged by the linker and
# are left out; C routines that the system calls (the thread entry routine,
# the key destructor) must be local.
check_archive_globals() {  # ARCHIVE
    local archive="$1" offenders
    command -v nm >/dev/null || { fail "nm is needed to check $archive (Debian package binutils)"; return; }
    [[ -f "$archive" ]] || return 0
    offenders="$(nm -g --defined-only -C "$archive" |
        awk 'NF >= 3 && $2 ~ /^[A-TX-Z]$/ { $1 = ""; $2 = ""; sub(/^  /, ""); print }' |
        grep -Ev '^((typeinfo|typeinfo name|vtable|guard variable|VTT|construction vtable) for )?qen_kelvo::' |
        grep -Ev '^[^(]* qen_kelvo::' | LC_ALL=C sort -u || true)"
    if [[ -z "$offenders" ]]; then
        pass "every global symbol of $(basename "$archive") is a qen_kelvo name"
    else
        fail "$(basename "$archive") defines global symbols outside qen_kelvo:"$'\n'"$offenders"
    fi
}

if ((build_static)); then check_static_layout; else check_shared_layout; fi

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

needed_of() { readelf -d "$1" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\].*/\1/p'; }

# run_program EXE ROLE: checks where EXE takes the libraries from, then runs
# it without LD_LIBRARY_PATH. ROLE is "consumer" or "thread_only".
run_program() {
    local exe="$1" role="$2" name="$2 ($3)"
    local needed
    needed="$(needed_of "$exe")"
    if ((build_static)); then
        if grep -q '^libqen_kelvo_' <<<"$needed"; then
            fail "$name links a shared qen_kelvo library: $(tr '\n' ' ' <<<"$needed")"
        else
            pass "$name links both libraries statically"
        fi
        # The load-time unit's objects are only made there: the registry
        # takes that unit into every program that uses thread records.
        if [[ "$role" == consumer ]]; then
            local symbols
            symbols="$(nm -C "$exe")"
            if grep -qF 'exception_ptr_static_exception_object<qen_kelvo::exception_detail::bad_alloc_>::e' <<<"$symbols"; then
                pass "$name holds the library's load-time objects"
            else
                fail "$name was linked without the library's load-time unit"
            fi
        fi
    else
        if [[ "$role" == thread_only ]]; then
            # Otherwise this program would not show how the thread library
            # finds its sibling.
            if grep -qx "libqen_kelvo_system.so.$major" <<<"$needed"; then
                fail "$name records libqen_kelvo_system itself: it was not linked --as-needed"
            else
                pass "$name records only libqen_kelvo_thread (linked --as-needed)"
            fi
        fi
        local ldd_out lib resolved
        ldd_out="$(env -u LD_LIBRARY_PATH ldd "$exe")"
        for lib in qen_kelvo_system qen_kelvo_thread; do
            resolved="$(awk -v name="lib$lib.so.$major" '$1 == name { print $3 }' <<<"$ldd_out")"
            if [[ -n "$resolved" && "$(readlink -f "$resolved")" == "$(readlink -f "$lib_path/lib$lib.so.$version")" ]]; then
                pass "$name loads lib$lib.so.$major ($version) from the prefix"
            else
                fail "$name resolves lib$lib.so.$major to '${resolved:-nothing}', not to lib$lib.so.$version in the prefix"
                echo "$ldd_out" >&2
            fi
        done
    fi
    local status=0
    env -u LD_LIBRARY_PATH "$exe" || status=$?
    if ((status == 0)); then
        pass "$name ran and exited 0"
    else
        fail "$name exited with status $status"
    fi
}

consumer_src="$source_dir/tests/package/consumer"
kind=shared
((build_static)) && kind=static

# ---- through the CMake package -------------------------------------------------
check_cmake_consumer() {
    local dir="$work/consumer-build"
    if "$cmake" -S "$consumer_src" -B "$dir" "${generator_args[@]}" \
            -DCMAKE_BUILD_TYPE=Release \
            -DCMAKE_CXX_COMPILER="$cxx" \
            -DCMAKE_PREFIX_PATH="$prefix" \
            -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
            -DQK_EXPECTED_VERSION="$version" \
            -DQK_EXPECTED_PREFIX="$prefix" >"$work/consumer-configure.log" 2>&1; then
        pass "find_package(qen_kelvo_thread CONFIG REQUIRED) found version $version in the prefix"
    else
        cat "$work/consumer-configure.log" >&2
        fail "the consumer project did not configure"
        return
    fi
    if "$cmake" --build "$dir" -j "$jobs" >"$work/consumer-build.log" 2>&1; then
        pass "C++14 consumer project built against qen_kelvo::thread ($kind)"
    else
        cat "$work/consumer-build.log" >&2
        fail "the consumer project did not build"
        return
    fi
    run_program "$dir/consumer" consumer "find_package, $kind"
    run_program "$dir/thread_only" thread_only "find_package, $kind"
    # Installed with the project's own install(TARGETS), the programs keep a
    # run path to the library's prefix (CMAKE_INSTALL_RPATH_USE_LINK_PATH in
    # the consumer project) and start from their own prefix.
    local app="$work/consumer-prefix"
    if "$cmake" --install "$dir" --prefix "$app" >"$work/consumer-install.log" 2>&1 &&
       [[ -x "$app/bin/consumer" && -x "$app/bin/thread_only" ]]; then
        pass "the consumer project installed its programs into $app/bin"
    else
        cat "$work/consumer-install.log" >&2
        fail "the consumer project did not install bin/consumer and bin/thread_only"
        return
    fi
    run_program "$app/bin/consumer" consumer "find_package, installed, $kind"
    run_program "$app/bin/thread_only" thread_only "find_package, installed, $kind"
}

# ---- through pkg-config --------------------------------------------------------
check_pkgconfig_consumer() {
    export PKG_CONFIG_PATH="$lib_path/pkgconfig"
    export PKG_CONFIG_LIBDIR="$lib_path/pkgconfig"  # look nowhere else
    if ! pkg-config --exists qen_kelvo_thread; then
        fail "pkg-config does not find qen_kelvo_thread in $PKG_CONFIG_PATH"
        return
    fi
    local pc_version cflags libs
    pc_version="$(pkg-config --modversion qen_kelvo_thread)"
    [[ "$pc_version" == "$version" ]] && pass "pkg-config --modversion is $pc_version" \
        || fail "pkg-config --modversion is '$pc_version', expected $version"

    local -a static_flag=()
    ((build_static)) && static_flag=(--static)
    cflags="$(pkg-config --cflags qen_kelvo_thread)"
    libs="$(pkg-config "${static_flag[@]}" --libs qen_kelvo_thread)"
    echo "      cflags: $cflags"
    echo "      libs:   $libs"
    local -a cflag_words lib_words
    read -r -a cflag_words <<<"$cflags"
    read -r -a lib_words <<<"$libs"
    has() { local want="$1"; shift; local w; for w in "$@"; do [[ "$w" == "$want" ]] && return 0; done; return 1; }
    # The directories are written plainly, as the prefix names them.
    has "-I$include_path" "${cflag_words[@]}" && pass "Cflags carry -I$include_path" \
        || fail "Cflags do not carry -I$include_path plainly"
    has "-L$lib_path" "${lib_words[@]}" && pass "Libs carry -L$lib_path" \
        || fail "Libs do not carry -L$lib_path plainly"
    local w
    for w in -lqen_kelvo_thread -lqen_kelvo_system; do
        has "$w" "${lib_words[@]}" && pass "Libs carry $w" || fail "Libs lack $w"
    done
    if ((build_static)); then
        for w in -lrt -lm; do
            has "$w" "${lib_words[@]}" && pass "static Libs carry $w" || fail "pkg-config --static --libs lacks $w"
        done
    fi

    # The run path as the README writes it: the package's libdir.
    local rpath_dir program
    rpath_dir="$(pkg-config --variable=libdir qen_kelvo_thread)"
    [[ "$rpath_dir" == "$lib_path" ]] && pass "pkg-config's libdir is $lib_path" \
        || fail "pkg-config's libdir is '$rpath_dir', not $lib_path"
    for program in consumer thread_only; do
        # shellcheck disable=SC2086  # the flags are meant to split into words
        if "$cxx" -std=c++17 "$consumer_src/${program/#consumer/main}.cpp" -o "$work/$program" \
                $cflags -Wl,--as-needed $libs -Wl,-rpath,"$rpath_dir" >"$work/$program-build.log" 2>&1; then
            pass "$program built with $cxx and the pkg-config flags ($kind)"
            run_program "$work/$program" "$program" "pkg-config, $kind"
            # Installed elsewhere, the program keeps its -rpath.
            mkdir -p "$work/pkgconfig-prefix/bin"
            install -m 755 "$work/$program" "$work/pkgconfig-prefix/bin/$program"
            run_program "$work/pkgconfig-prefix/bin/$program" "$program" "pkg-config, installed, $kind"
        else
            cat "$work/$program-build.log" >&2
            fail "$program did not build with the pkg-config flags"
        fi
    done
}

case "$mode" in
    cmake) check_cmake_consumer ;;
    pkgconfig) check_pkgconfig_consumer ;;
    all) check_cmake_consumer; check_pkgconfig_consumer ;;
esac

if ((failures)); then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all package checks passed ($mode, $kind)"
