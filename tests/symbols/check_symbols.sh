#!/usr/bin/env bash
# Checks the exported surface of the two shared objects.
#
#   check_symbols.sh --system LIB --thread LIB --version X.Y.Z --list FILE
#                    [--objects-dir DIR] [--update]
#
# 1. The dynamic symbols that each library defines (demangled, sorted, without
#    addresses and types) must equal its section of FILE
#    (tests/symbols/exported_symbols.txt); a mismatch prints a diff.
#    With --update, FILE is rewritten from the libraries instead, and the
#    checks below still run. From a build tree the same is done by
#        cmake --build <build-dir> --target update_exported_symbols
# 2. Every exported symbol belongs to qen_kelvo (an entity of the namespace
#    qen_kelvo, or its type information, virtual table, guard variable or
#    thunk): no instantiation of a standard template may leak out. For each
#    offender, the object files under DIR (--objects-dir) that define it are
#    named.
# 3. The sonames are libqen_kelvo_system.so.X and libqen_kelvo_thread.so.X
#    (X the major number of the version).
# 4. libqen_kelvo_thread.so needs libqen_kelvo_system.so.X, and neither it
#    nor what it loads (ldd) is elfutils' libdw or libelf: the library loads
#    libdw itself when it first prints a stack with lines, so that a program
#    that prints none does not load them at start-up.
set -euo pipefail

system_lib="" thread_lib="" version="" list="" objects_dir="" update=0
while (($#)); do
    case "$1" in
        --system) system_lib="$2"; shift 2 ;;
        --thread) thread_lib="$2"; shift 2 ;;
        --version) version="$2"; shift 2 ;;
        --list) list="$2"; shift 2 ;;
        --objects-dir) objects_dir="$2"; shift 2 ;;
        --update) update=1; shift ;;
        -h|--help) sed -n '2,23p' "$0"; exit 0 ;;
        *) echo "check_symbols.sh: unknown argument '$1'" >&2; exit 2 ;;
    esac
done
for v in system_lib thread_lib version list; do
    [[ -n "${!v}" ]] || { echo "check_symbols.sh: missing argument for $v (see --help)" >&2; exit 2; }
done
for tool in nm readelf; do
    command -v "$tool" >/dev/null || { echo "check_symbols.sh: '$tool' is needed (Debian package binutils)" >&2; exit 2; }
done

# The defined dynamic symbols of a library: demangled names only, one a
# line, sorted byte-wise. Constructor and destructor variants demangle to
# the same name and appear once.
exported_symbols() {
    nm -D --defined-only -C "$1" |
        sed -E 's/^[0-9a-fA-F]+ [A-Za-z] //' |
        LC_ALL=C sort -u
}

render_list() {
    echo "# The dynamic symbols that each qen_kelvo library exports: demangled, sorted,"
    echo "# one a line. tests/symbols/check_symbols.sh compares the built libraries with"
    echo "# this list. After a deliberate change of the exported surface, regenerate it:"
    echo "#     cmake --build <build-dir> --target update_exported_symbols"
    echo "[libqen_kelvo_system.so]"
    exported_symbols "$system_lib"
    echo
    echo "[libqen_kelvo_thread.so]"
    exported_symbols "$thread_lib"
}

failures=0
current="$(mktemp)"
trap 'rm -f "$current" ${object_index:+"$object_index"}' EXIT
render_list >"$current"

if ((update)); then
    cat "$current" >"$list"
    echo "wrote $list ($(grep -vc -e '^#' -e '^\[' -e '^$' "$list") symbols)"
elif [[ ! -f "$list" ]]; then
    echo "FAIL: $list does not exist; create it with --update" >&2
    failures=$((failures + 1))
elif diff -u --label "expected ($list)" --label "built libraries" "$list" "$current"; then
    echo "ok:   exported symbols match $list"
else
    echo "FAIL: the exported symbols differ from $list (diff above: - expected, + built)." >&2
    echo "      If the change is deliberate, regenerate the list:" >&2
    echo "      cmake --build <build-dir> --target update_exported_symbols" >&2
    failures=$((failures + 1))
fi

# A mangled name that belongs to qen_kelvo: after _Z, an optional special
# name (typeinfo TI, its name TS, vtable TV, VTT TT, TLS helpers TH/TW, guard
# variable GV, thunks Th/Tv), an optional Z for an entity local to a function,
# then a nested name whose first component is the namespace qen_kelvo. An
# extern "C" name must start with qen_kelvo_.
owned_by_qen_kelvo='^(_Z(T[ISVTHW]|GV|Thn?[0-9]+_|Tvn?[0-9]+_n?[0-9]+_)?Z?N[rVKRO]*9qen_kelvo|qen_kelvo_)'

# Index of the symbols that the object files under objects_dir define, one
# "mangled-name object-file" pair a line; built once, on the first need.
object_index=""
index_objects() {
    [[ -z "$object_index" && -n "$objects_dir" && -d "$objects_dir" ]] || return 0
    object_index="$(mktemp)"
    local o
    while IFS= read -r -d '' o; do
        nm --defined-only "$o" 2>/dev/null | awk -v obj="${o#"$objects_dir"/}" '{ print $NF, obj }'
    done < <(find "$objects_dir" -name '*.o' -print0 | sort -z) >"$object_index"
}

# Names the object files that define mangled symbol $1.
defining_objects() {
    [[ -n "$object_index" ]] || return 0
    local found
    found="$(awk -v sym="$1" '$1 == sym { printf " %s", $2 }' "$object_index")"
    echo "${found:- (no object file found)}"
}

for pair in "libqen_kelvo_system.so:$system_lib" "libqen_kelvo_thread.so:$thread_lib"; do
    name="${pair%%:*}" lib="${pair#*:}"
    foreign="$(nm -D --defined-only "$lib" | awk '{ print $NF }' | grep -Ev "$owned_by_qen_kelvo" | LC_ALL=C sort -u || true)"
    if [[ -z "$foreign" ]]; then
        echo "ok:   $name exports only qen_kelvo symbols"
        continue
    fi
    echo "FAIL: $name exports $(wc -l <<<"$foreign") symbol(s) that do not belong to qen_kelvo:" >&2
    index_objects
    while IFS= read -r mangled; do
        echo "      $(c++filt <<<"$mangled")" >&2
        [[ -n "$object_index" ]] && echo "          defined in:$(defining_objects "$mangled")" >&2
    done <<<"$foreign"
    failures=$((failures + 1))
done

major="${version%%.*}"

dynamic_entry() {  # LIB TAG: the bracketed values of the LIB's dynamic entries of TAG
    readelf -d "$1" | sed -n "s/.*($2).*\[\(.*\)\].*/\1/p"
}

for pair in "qen_kelvo_system:$system_lib" "qen_kelvo_thread:$thread_lib"; do
    name="${pair%%:*}" lib="${pair#*:}"
    soname="$(dynamic_entry "$lib" SONAME)"
    if [[ "$soname" == "lib$name.so.$major" ]]; then
        echo "ok:   soname of lib$name.so is $soname"
    else
        echo "FAIL: soname of $lib is '$soname', expected lib$name.so.$major" >&2
        failures=$((failures + 1))
    fi
done

needed="$(dynamic_entry "$thread_lib" NEEDED)"
if grep -qxF "libqen_kelvo_system.so.$major" <<<"$needed"; then
    echo "ok:   libqen_kelvo_thread.so needs libqen_kelvo_system.so.$major"
else
    echo "FAIL: libqen_kelvo_thread.so has no NEEDED entry libqen_kelvo_system.so.$major" >&2
    failures=$((failures + 1))
fi
echo "      NEEDED by libqen_kelvo_thread.so: $(tr '\n' ' ' <<<"$needed")"
loaded="$(ldd "$thread_lib" | awk '{ print $1 }')"
elfutils="$(grep -E '^lib(dw|elf)\.so' <<<"$needed
$loaded" | LC_ALL=C sort -u || true)"
if [[ -z "$elfutils" ]]; then
    echo "ok:   libqen_kelvo_thread.so neither needs nor loads libdw or libelf at start-up"
else
    echo "FAIL: libqen_kelvo_thread.so loads $(tr '\n' ' ' <<<"$elfutils")at start-up; libdw is loaded when a stack is printed" >&2
    failures=$((failures + 1))
fi

exit $((failures ? 1 : 0))
