#!/usr/bin/env bash
# The compile cost of the public headers, beside the standard library's.
#
#   bash bench/compile_cost.sh [--runs N] [--markdown]
#
# Compiles the same small program twice for each pair below, once with the
# library's headers and once with the standard's, N times each (default 11),
# alternating the two so that a change in the machine's load hits both alike,
# and prints the median, the fastest and the slowest time of each, and the
# ratio of the medians (library / standard). The time is the compiler's
# processor time (user + system, as the shell's `time` reports it), which a
# machine shared with other builds disturbs far less than the wall time:
#
#   umbrella  <qen_kelvo/thread.hpp>  against <thread>, <mutex>,
#             <condition_variable> and <future>: start and join a thread,
#             lock a mutex, wait on a condition, hand a value over a future.
#   locking   <qen_kelvo/mutex.hpp> and <qen_kelvo/condition_variable.hpp>
#             against <mutex> and <condition_variable>: lock a mutex, wait on
#             a condition with a predicate and a timeout, notify.
#
# Each program is one text in which `ns` names the library's namespace or
# std, so the two sides compile exactly the same code. The script also
# names which of <map>, <list>, <vector>, <ostream>, <functional>, <memory>
# and the thread record the locking program pulls in (none, in C++17; the
# unit test light_headers_test keeps it so).
#
# Environment: CXX (default g++) and CXXFLAGS (default -std=c++17 -O2, the
# optimisation of the project's RelWithDebInfo builds without the debug
# information) choose the compilation. --markdown prints the table as
# Markdown, for docs/benchmarks.md.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
runs=11
markdown=0
while (($#)); do
    case "$1" in
        --runs) runs="$2"; shift 2 ;;
        --markdown) markdown=1; shift ;;
        -h|--help) sed -n '2,30p' "$0"; exit 0 ;;
        *) echo "compile_cost.sh: unknown argument '$1'" >&2; exit 2 ;;
    esac
done
cxx="${CXX:-g++}"
read -r -a flags <<<"${CXXFLAGS:--std=c++17 -O2}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# ---- the programs ---------------------------------------------------------------
cat >"$work/locking_body.inc" <<'BODY'
#include <chrono>

namespace {
ns::mutex m;
ns::condition_variable cond;
bool ready = false;
}  // namespace

int main() {
    {
        ns::unique_lock<ns::mutex> lock(m);
        ready = true;
    }
    cond.notify_all();
    ns::unique_lock<ns::mutex> lock(m);
    return cond.wait_for(lock, std::chrono::milliseconds(1), [] { return ready; }) ? 0 : 1;
}
BODY

cat >"$work/umbrella_body.inc" <<'BODY'
#include <chrono>

namespace {
ns::mutex m;
ns::condition_variable cond;
bool ready = false;
}  // namespace

int main() {
    ns::promise<int> p;
    ns::future<int> f = p.get_future();
    ns::thread t([&p] {
        {
            ns::unique_lock<ns::mutex> lock(m);
            ready = true;
        }
        cond.notify_all();
        p.set_value(42);
    });
    {
        ns::unique_lock<ns::mutex> lock(m);
        cond.wait_for(lock, std::chrono::seconds(5), [] { return ready; });
    }
    const int v = f.get();
    t.join();
    return v == 42 ? 0 : 1;
}
BODY

write_program() {  # write_program FILE NAMESPACE BODY HEADER...
    local file="$1" ns="$2" body="$3"
    shift 3
    {
        local h
        for h in "$@"; do echo "#include <$h>"; done
        echo "namespace ns = $ns;"
        echo "#include \"$body\""
    } >"$file"
}

write_program "$work/locking_qen_kelvo.cpp" qen_kelvo locking_body.inc \
    qen_kelvo/mutex.hpp qen_kelvo/condition_variable.hpp
write_program "$work/locking_std.cpp" std locking_body.inc mutex condition_variable
write_program "$work/umbrella_qen_kelvo.cpp" qen_kelvo umbrella_body.inc qen_kelvo/thread.hpp
write_program "$work/umbrella_std.cpp" std umbrella_body.inc thread mutex condition_variable future

compile() {  # compile NAME: compiles $work/NAME.cpp to an object
    "$cxx" "${flags[@]}" -I"$root/include" -c "$work/$1.cpp" -o "$work/$1.o"
}

# ---- what the locking program pulls in ----------------------------------------
"$cxx" "${flags[@]}" -I"$root/include" -M "$work/locking_qen_kelvo.cpp" >"$work/locking.deps"
pulled=()
for h in /map /list /vector /ostream /functional /memory /qen_kelvo/internal/thread_data.hpp; do
    if tr ' \\' '\n\n' <"$work/locking.deps" | grep -q -- "$h\$"; then pulled+=("${h#/}"); fi
done
pulled_text="${pulled[*]:-none of them}"

# ---- timing -----------------------------------------------------------------------
# cpu_ms COMMAND...: runs it and prints its processor time in milliseconds.
cpu_ms() {
    local TIMEFORMAT='%3U %3S' t
    t="$({ time "$@" >/dev/null; } 2>&1)"
    awk '{ printf "%d\n", ($1 + $2) * 1000 + 0.5 }' <<<"$t"
}
declare -A times=()
names=(locking_qen_kelvo locking_std umbrella_qen_kelvo umbrella_std)
for name in "${names[@]}"; do compile "$name"; done  # warm the caches once
for ((i = 0; i < runs; i++)); do
    for name in "${names[@]}"; do
        times[$name]+="$(cpu_ms compile "$name") "
    done
done

# stats NAME: "median min max" in milliseconds
stats() {
    tr ' ' '\n' <<<"${times[$1]}" | grep . | sort -n |
        awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
                                 printf "%d %d %d\n", m, v[1], v[NR] }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

version="$("$cxx" --version | head -n 1)"
if ((markdown)); then
    echo "Compiler: \`$version\`, flags \`${flags[*]} -c\`, $runs runs each, processor time (user + system) in ms."
    echo "Of \`<map>\`, \`<list>\`, \`<vector>\`, \`<ostream>\`, \`<functional>\`, \`<memory>\` and the thread record, the locking program pulls in: $pulled_text."
    echo
    echo "| Program | Headers | Median | Fastest | Slowest | Ratio to the standard's |"
    echo "|---|---|---|---|---|---|"
else
    echo "compiler: $version; flags: ${flags[*]} -c; $runs runs each; processor time (user + system) in ms"
    echo "the locking program pulls in, of the heavy headers: $pulled_text"
    printf '%-20s %8s %8s %8s %7s\n' program median fastest slowest ratio
fi
for pair in locking umbrella; do
    read -r qm qlo qhi <<<"$(stats "${pair}_qen_kelvo")"
    read -r sm slo shi <<<"$(stats "${pair}_std")"
    r="$(ratio "$qm" "$sm")"
    if [[ $pair == locking ]]; then
        qh='`<qen_kelvo/mutex.hpp>`, `<qen_kelvo/condition_variable.hpp>`'
        sh='`<mutex>`, `<condition_variable>`'
    else
        qh='`<qen_kelvo/thread.hpp>`'
        sh='`<thread>`, `<mutex>`, `<condition_variable>`, `<future>`'
    fi
    if ((markdown)); then
        echo "| $pair | $qh | $qm | $qlo | $qhi | $r |"
        echo "| $pair | $sh | $sm | $slo | $shi | |"
    else
        printf '%-20s %8d %8d %8d %7s\n' "${pair}_qen_kelvo" "$qm" "$qlo" "$qhi" "$r"
        printf '%-20s %8d %8d %8d\n' "${pair}_std" "$sm" "$slo" "$shi"
    fi
done
