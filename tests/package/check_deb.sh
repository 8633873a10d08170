#!/usr/bin/env bash
# The Debian packages (cmake/packaging.cmake), as a user of them gets them:
#   1. configures a Release build with the prefix /usr, builds it and makes
#      the packages with `cpack -G DEB`;
#   2. checks that there are three: a runtime package per shared object,
#      named after its soname (libqen_kelvo_thread.so.1 in
#      libqen-kelvo-thread1), and libqen-kelvo-dev with the headers, the
#      links, the CMake package, the pkg-config file and the gdb extension
#      (with its auto-load script for the installed thread library), in
#      Debian's multiarch layout;
#   3. runs lintian on them: any error fails, warnings are shown;
#   4. unpacks them with dpkg-deb -x into a scratch root, and builds the
#      README's example against that root, with pkg-config and with CMake's
#      find_package, and runs it.
#
#   check_deb.sh --source-dir DIR --build-dir DIR [--cxx COMPILER] [--cmake CMAKE] [--jobs N]
#
# Needs cpack (with cmake), dpkg-deb, dpkg-shlibdeps (dpkg-dev), lintian,
# readelf and pkg-config. The scratch root is removed at the end; set
# QK_KEEP_TMP=1 to keep it.
set -euo pipefail

source_dir="" build_dir="" cxx="c++" cmake="cmake" jobs=2
while (($#)); do
    case "$1" in
        --source-dir) source_dir="$2"; shift 2 ;;
        --build-dir) build_dir="$2"; shift 2 ;;
        --cxx) cxx="$2"; shift 2 ;;
        --cmake) cmake="$2"; shift 2 ;;
        --jobs) jobs="$2"; shift 2 ;;
        *) echo "check_deb.sh: unknown argument '$1'" >&2; exit 2 ;;
    esac
done
[[ -n "$source_dir" && -n "$build_dir" ]] || { echo "check_deb.sh: --source-dir and --build-dir are required" >&2; exit 2; }
cpack="$(dirname "$(command -v "$cmake")")/cpack"
[[ -x "$cpack" ]] || cpack=cpack

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok:   $*"; }

work="$(mktemp -d "${TMPDIR:-/tmp}/qen_kelvo_deb.XXXXXX")"
if [[ "${QK_KEEP_TMP:-0}" == 1 ]]; then
    echo "keeping $work"
else
    trap 'rm -rf "$work"' EXIT
fi

version="$(sed -n 's/^set(QEN_KELVO_FAMILY_VERSION \([0-9.]*\))/\1/p' "$source_dir/CMakeLists.txt")"
major="${version%%.*}"
multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)"
libdir="usr/lib/$multiarch"

# ---- 1. the packages ---------------------------------------------------------
# A fresh cache: the install directories are chosen (and cached) from the
# prefix at the first configure; the objects of an earlier build are kept.
rm -f "$build_dir/CMakeCache.txt"
"$cmake" -S "$source_dir" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
"$cmake" --build "$build_dir" -j "$jobs" >/dev/null
rm -f "$build_dir"/*.deb
(cd "$build_dir" && "$cpack" -G DEB) >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; echo "FAIL: cpack -G DEB" >&2; exit 1; }

# ---- 2. names and contents ----------------------------------------------------
declare -A deb=()
for name in "libqen-kelvo-thread$major" "libqen-kelvo-system$major" libqen-kelvo-dev; do
    file="$(find "$build_dir" -maxdepth 1 -name "${name}_${version}-*_amd64.deb" | head -n 1)"
    if [[ -n "$file" ]]; then
        deb[$name]="$file"
        pass "package $name: $(basename "$file")"
    else
        fail "no package $name in $build_dir"
    fi
done
((failures == 0)) || exit 1
count="$(find "$build_dir" -maxdepth 1 -name '*.deb' | wc -l)"
((count == 3)) && pass "3 packages, no other" || fail "$count packages in $build_dir, not 3"

root="$work/root"
for name in "${!deb[@]}"; do
    mkdir -p "$work/$name"
    dpkg-deb -x "${deb[$name]}" "$work/$name"
    dpkg-deb -x "${deb[$name]}" "$root"
done

# A runtime package holds its shared object and soname link, with the
# soname that its name says, and nothing of the development package.
for library in thread system; do
    name="libqen-kelvo-$library$major"
    object="$work/$name/$libdir/libqen_kelvo_$library.so.$version"
    soname="$(readelf -d "$object" 2>/dev/null | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
    expected="libqen_kelvo_$library.so.$major"
    [[ "$soname" == "$expected" ]] && pass "$name holds $libdir/libqen_kelvo_$library.so.$version, soname $soname" \
        || fail "$name: no $libdir/libqen_kelvo_$library.so.$version with soname $expected (found '$soname')"
    [[ -L "$work/$name/$libdir/$expected" ]] && pass "$name holds the link $expected" || fail "$name lacks the link $expected"
    [[ -z "$(find "$work/$name" -name '*.hpp' -o -name "libqen_kelvo_$library.so" -o -name '*.pc')" ]] \
        && pass "$name holds no development file" || fail "$name holds development files"
    grep -qx "libqen_kelvo_$library $major $name (>= $version-1)\|libqen_kelvo_$library $major $name (= $version-1)" \
        <(dpkg-deb --ctrl-tarfile "${deb[$name]}" | tar -xO ./shlibs) \
        && pass "$name has a shlibs entry for libqen_kelvo_$library $major" || fail "$name has no shlibs entry"
done
dev="$work/libqen-kelvo-dev"
for path in usr/include/qen_kelvo/thread.hpp "$libdir/libqen_kelvo_thread.so" "$libdir/libqen_kelvo_system.so" \
            "$libdir/cmake/qen_kelvo_thread/qen_kelvo_threadConfig.cmake" "$libdir/pkgconfig/qen_kelvo_thread.pc" \
            usr/share/qen_kelvo/gdb/qen_kelvo_gdb.py \
            "usr/share/gdb/auto-load/$libdir/libqen_kelvo_thread.so.$version-gdb.py"; do
    [[ -e "$dev/$path" || -L "$dev/$path" ]] && pass "libqen-kelvo-dev holds /$path" || fail "libqen-kelvo-dev lacks /$path"
done
# gdb reads the auto-load script under its own data directory for the
# installed object; the script finds the module where the package puts it.
grep -qF 'sys.path.insert(0, "/usr/share/qen_kelvo/gdb")' \
    "$dev/usr/share/gdb/auto-load/$libdir/libqen_kelvo_thread.so.$version-gdb.py" 2>/dev/null \
    && pass "the auto-load script loads the module from /usr/share/qen_kelvo/gdb" \
    || fail "the auto-load script does not name /usr/share/qen_kelvo/gdb"
# The thread library does not link libdw: it loads libdw.so.1 when it first
# prints a stack with lines. Its package does not depend on libdw1, and
# recommends it where the library was built to load it (the name is in it).
thread_object="$work/libqen-kelvo-thread$major/$libdir/libqen_kelvo_thread.so.$version"
runtime_depends="$(dpkg-deb -f "${deb[libqen-kelvo-thread$major]}" Depends)"
runtime_recommends="$(dpkg-deb -f "${deb[libqen-kelvo-thread$major]}" Recommends)"
if readelf -d "$thread_object" 2>/dev/null | grep -q 'NEEDED.*\[lib\(dw\|elf\)\.so'; then
    fail "libqen-kelvo-thread$major links libdw or libelf: $(readelf -d "$thread_object" | grep NEEDED | tr -s ' ')"
else
    pass "libqen-kelvo-thread$major links neither libdw nor libelf"
fi
[[ "$runtime_depends" != *libdw1* && "$runtime_depends" != *libelf1* ]] \
    && pass "libqen-kelvo-thread$major does not depend on libdw1 or libelf1" \
    || fail "libqen-kelvo-thread$major depends on elfutils: $runtime_depends"
if grep -qaF 'libdw.so.1' "$thread_object"; then
    [[ "$runtime_recommends" == *libdw1* ]] && pass "libqen-kelvo-thread$major recommends libdw1, which it loads for file:line" \
        || fail "libqen-kelvo-thread$major loads libdw.so.1 but does not recommend libdw1: '$runtime_recommends'"
fi
depends="$(dpkg-deb -f "${deb[libqen-kelvo-dev]}" Depends)"
for name in "libqen-kelvo-thread$major" "libqen-kelvo-system$major"; do
    [[ "$depends" == *"$name (= $version-"* ]] && pass "libqen-kelvo-dev depends on $name of the same release" \
        || fail "libqen-kelvo-dev does not depend on $name (= $version-...): $depends"
done

# ---- 3. lintian ---------------------------------------------------------------
lintian --allow-root --tag-display-limit 0 "${deb[@]}" >"$work/lintian.log" 2>&1 || true
grep -E '^[EWI]: ' "$work/lintian.log" | grep -v '^I: ' || true
errors="$(grep -c '^E: ' "$work/lintian.log" || true)"
if ((errors == 0)) && ! grep -q 'lintian: .*error\|^Traceback' "$work/lintian.log"; then
    pass "lintian: no errors ($(grep -c '^W: ' "$work/lintian.log" || true) warnings)"
else
    cat "$work/lintian.log" >&2
    fail "lintian: $errors errors"
fi

# ---- 4. a program built against the unpacked root -----------------------------
# The README's short example: its first complete program.
awk '/^```cpp$/ { block = ""; inside = 1; next }
     inside && /^```$/ { inside = 0; if (block ~ /int main\(/) { printf "%s", block; exit } ; next }
     inside { block = block $0 "\n" }' "$source_dir/README.md" >"$work/example.cpp"
[[ -s "$work/example.cpp" ]] || { echo "FAIL: README.md has no complete example program" >&2; exit 1; }
run_example() {  # WHAT PROGRAM
    local output status=0
    output="$(LD_LIBRARY_PATH="$root/$libdir" "$2" 2>&1)" || status=$?
    if ((status == 0)) && grep -q "worker: interrupted while waiting" <<<"$output"; then
        pass "$1: the README example runs against the unpacked packages"
    else
        printf '%s\n' "$output" >&2
        fail "$1: the README example failed (exit status $status)"
    fi
    # It must have loaded the libraries of the scratch root, not others.
    if LD_LIBRARY_PATH="$root/$libdir" ldd "$2" | grep -q "libqen_kelvo_thread.so.$major => $root/$libdir/"; then
        pass "$1: the program loads libqen_kelvo_thread.so.$major from the scratch root"
    else
        fail "$1: the program does not load the scratch root's library"
    fi
}

flags="$(PKG_CONFIG_PATH="" PKG_CONFIG_LIBDIR="$root/$libdir/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$root" \
             pkg-config --cflags --libs qen_kelvo_thread)"
# shellcheck disable=SC2086  # the flags are words
"$cxx" -std=c++17 "$work/example.cpp" $flags -o "$work/example_pkgconfig"
run_example pkg-config "$work/example_pkgconfig"

mkdir -p "$work/consumer"
cp "$work/example.cpp" "$work/consumer/example.cpp"
cat >"$work/consumer/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(deb_consumer LANGUAGES CXX)
find_package(qen_kelvo_thread 1.0 CONFIG REQUIRED)
add_executable(example example.cpp)
target_link_libraries(example PRIVATE qen_kelvo::thread)
CMAKE
"$cmake" -S "$work/consumer" -B "$work/consumer/build" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_PREFIX_PATH="$root/usr" -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF >"$work/consumer.log" 2>&1 &&
    "$cmake" --build "$work/consumer/build" >>"$work/consumer.log" 2>&1 ||
    { cat "$work/consumer.log" >&2; fail "find_package(qen_kelvo_thread) against the unpacked root"; }
if [[ -x "$work/consumer/build/example" ]]; then
    found="$(sed -n 's/^qen_kelvo_thread_DIR:PATH=//p' "$work/consumer/build/CMakeCache.txt")"
    [[ "$found" == "$root/"* ]] && pass "find_package found the package in the scratch root" \
        || fail "find_package found $found, not the scratch root's package"
    run_example find_package "$work/consumer/build/example"
fi

if ((failures)); then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all Debian package checks passed"
