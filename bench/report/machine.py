"""The machine a run was made on, and what the built library binds."""

import glob
import os
import platform
import re
import shutil
import subprocess


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def _cache_entry(cache, key):
    m = re.search(r"^%s:[A-Z]+=(.*)$" % re.escape(key), cache, re.M)
    return m.group(1).strip() if m else None


def machine_info(build_dir, contexts):
    cpuinfo = read_text("/proc/cpuinfo")
    model = next((line.split(":", 1)[1].strip() for line in cpuinfo.splitlines()
                  if line.startswith("model name")), platform.processor() or "unknown")
    pairs, physical = set(), "0"
    for line in cpuinfo.splitlines():
        key, _, value = line.partition(":")
        key = key.strip()
        if key == "physical id":
            physical = value.strip()
        elif key == "core id":
            pairs.add((physical, value.strip()))
    hypervisor = " hypervisor" in cpuinfo
    os_name = "Linux"
    for line in read_text("/etc/os-release").splitlines():
        if line.startswith("PRETTY_NAME="):
            os_name = line.split("=", 1)[1].strip().strip('"')
    try:
        libc = os.confstr("CS_GNU_LIBC_VERSION")
    except (ValueError, OSError):
        libc = "unknown"

    compiler = "unknown"
    for path in glob.glob(os.path.join(build_dir, "CMakeFiles", "*", "CMakeCXXCompiler.cmake")):
        text = read_text(path)
        cid = re.search(r'set\(CMAKE_CXX_COMPILER_ID "([^"]*)"\)', text)
        ver = re.search(r'set\(CMAKE_CXX_COMPILER_VERSION "([^"]*)"\)', text)
        if cid and ver:
            compiler = "%s %s" % (cid.group(1), ver.group(1))
    cache = read_text(os.path.join(build_dir, "CMakeCache.txt"))
    flags = _cache_entry(cache, "CMAKE_CXX_FLAGS_RELEASE") or ""
    gbench = "unknown"
    benchmark_dir = _cache_entry(cache, "benchmark_DIR")
    if benchmark_dir:
        text = read_text(os.path.join(benchmark_dir, "benchmarkConfigVersion.cmake"))
        ver = re.search(r'set\(PACKAGE_VERSION "([^"]*)"\)', text)
        if ver:
            gbench = ver.group(1)
    found = {}
    for entry in ("absl_DIR", "TBB_DIR"):
        value = _cache_entry(cache, entry)
        found[entry] = value if value and not value.endswith("NOTFOUND") else None
    loads = [c.get("load_avg", [None])[0] for c in contexts if c.get("load_avg")]
    try:
        usable = sorted(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        usable = list(range(os.cpu_count() or 1))
    return {
        "cpu": model + (" (virtual machine)" if hypervisor else ""),
        "logical": os.cpu_count(),
        "usable": usable,
        "physical": len(pairs) or None,
        "kernel": "%s %s" % (platform.system(), platform.release()),
        "os": os_name,
        "libc": libc,
        "compiler": compiler,
        "flags": flags,
        "gbench": gbench,
        "found": found,
        "date": contexts[0].get("date", "") if contexts else "",
        "loads": loads,
        "pair_cores": pair_cores(usable),
    }


def pair_cores(usable):
    """The two processors of a pair, as bench_support.hpp chooses them."""
    listed = os.environ.get("QEN_KELVO_BENCH_CORES")
    if listed:
        return listed
    chosen = usable[-2:] if len(usable) >= 2 else usable * 2
    return "%d and %d" % tuple(chosen)


def processor_list(cpus):
    """"10-14" for a run of consecutive processors, else a comma list."""
    if cpus and cpus == list(range(cpus[0], cpus[-1] + 1)) and len(cpus) > 2:
        return "%d-%d" % (cpus[0], cpus[-1])
    return ",".join(str(c) for c in cpus)


def plt_self_calls(build_dir):
    """Names of the library's own functions that it calls through its PLT, or None
    when the library or readelf cannot be found."""
    readelf = shutil.which("readelf")
    lib = os.path.join(build_dir, "libqen_kelvo_thread.so")
    if not readelf or not os.path.exists(lib):
        return None
    out = subprocess.run([readelf, "-rW", lib], capture_output=True, text=True).stdout
    names = []
    for line in out.splitlines():
        parts = line.split()
        # offset, info, type, symbol value, symbol name [+ addend]
        if len(parts) >= 5 and parts[2].endswith("JUMP_SLOT") and int(parts[3], 16) != 0:
            names.append(parts[4])
    demangled = names
    cxxfilt = shutil.which("c++filt")
    if cxxfilt and names:
        demangled = subprocess.run([cxxfilt], input="\n".join(names), capture_output=True,
                                   text=True).stdout.split("\n")
    return sorted({n.split("@")[0] for n in demangled if n})
