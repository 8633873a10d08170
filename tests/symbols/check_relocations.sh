#!/usr/bin/env bash
# Checks that a user's program copies no data of the library.
#
#   check_relocations.sh --cxx COMPILER --source FILE --include DIR
#                        --thread LIB --system LIB --work DIR
#
# FILE (tests/symbols/relocation_program.cpp) takes every public header's
# inline paths. It is compiled with -O2 in C++17 and C++20, each as a
# position-independent executable (the default of the platform's compilers),
# as a fixed-address one and with the Intel assembler syntax (-masm=intel,
# which the headers' one assembler statement must also be written in), and
# linked against the two libraries. A
# R_X86_64_COPY relocation of a qen_kelvo symbol in any of them fails the
# test, but for virtual tables, type information and its names (_ZTV, _ZTI,
# _ZTS), whose layout is the class's own: a copied object's size is fixed
# in the program at its link, so a later release that grows it would break
# the programs already built.
set -euo pipefail

cxx="" source="" include="" thread_lib="" system_lib="" work=""
while (($#)); do
    case "$1" in
        --cxx) cxx="$2"; shift 2 ;;
        --source) source="$2"; shift 2 ;;
        --include) include="$2"; shift 2 ;;
        --thread) thread_lib="$2"; shift 2 ;;
        --system) system_lib="$2"; shift 2 ;;
        --work) work="$2"; shift 2 ;;
        -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
        *) echo "check_relocations.sh: unknown argument '$1'" >&2; exit 2 ;;
    esac
done
for v in cxx source include thread_lib system_lib work; do
    [[ -n "${!v}" ]] || { echo "check_relocations.sh: missing argument for $v (see --help)" >&2; exit 2; }
done
command -v readelf >/dev/null || { echo "check_relocations.sh: 'readelf' is needed (Debian package binutils)" >&2; exit 2; }

mkdir -p "$work"
failures=0
for standard in 17 20; do
    for mode in "pie|-fPIE|-pie" "fixed|-fno-pie|-no-pie" "pie-intel-syntax|-fPIE -masm=intel|-pie"; do
        IFS='|' read -r name compile_flags link_flag <<<"$mode"
        program="$work/relocation_program_cxx${standard}_$name"
        # shellcheck disable=SC2086 # the compile flags are words
        "$cxx" -std=c++"$standard" -O2 $compile_flags -pthread -I"$include" "$source" "$link_flag" \
            -o "$program" "$thread_lib" "$system_lib"
        # Column 5 of a relocation line is the symbol's mangled name.
        ours="$(readelf -rW "$program" | awk '$3 == "R_X86_64_COPY" { print $5 }' |
                grep -E '9qen_kelvo|^qen_kelvo_' || true)"
        copies="$(grep -vE '^_ZT[VIS]' <<<"$ours" || true)"
        copied_vtables="$(grep -cE '^_ZT[VIS]' <<<"$ours" || true)"
        if [[ -n "$copies" ]]; then
            echo "FAIL: C++$standard $name executable copies library data:" >&2
            c++filt <<<"$copies" | sed 's/^/      /' >&2
            failures=$((failures + 1))
        else
            echo "ok:   C++$standard $name executable copies no library data" \
                 "($copied_vtables virtual table or type information copies)"
        fi
    done
done
exit $((failures ? 1 : 0))
