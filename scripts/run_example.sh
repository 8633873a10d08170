#!/usr/bin/env bash
# Builds the library and its example programs (Release, in build/example)
# and runs the main example, the tour of the library: qen_kelvo_tour.
#
#   bash scripts/run_example.sh
#
# Needs cmake, make or ninja, and a C++17 compiler (c++, or the one named by
# CXX). The test suite is not configured, so GoogleTest is not needed.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
dir=build/example

missing=()
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
command -v make >/dev/null 2>&1 || command -v ninja >/dev/null 2>&1 || missing+=(make)
command -v "${CXX:-c++}" >/dev/null 2>&1 || missing+=(g++)
if ((${#missing[@]})); then
    echo "run_example.sh: missing prerequisites; install them with:  apt-get install ${missing[*]}" >&2
    exit 1
fi

generator=()
if [[ ! -f "$dir/CMakeCache.txt" ]] && command -v ninja >/dev/null 2>&1; then
    generator=(-G Ninja)
fi
cmake -S "$root" -B "$dir" "${generator[@]}" \
    -DCMAKE_BUILD_TYPE=Release \
    -DQEN_KELVO_BUILD_TESTS=OFF \
    -DQEN_KELVO_BUILD_EXAMPLES=ON >/dev/null
cmake --build "$dir" -j "$(nproc)" --target qen_kelvo_tour
echo
exec "$dir/examples/qen_kelvo_tour"
