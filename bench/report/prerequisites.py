"""What `python3 bench/run.py` needs, checked all at once before anything is built.

Needed: Python 3.8 or later, matplotlib for the interpreter that runs the
script, CMake 3.21 or later, a C++17 compiler, and Google Benchmark's CMake
package. Optional, measured when found and skipped with a line in the report
otherwise: Abseil and oneTBB. Each missing piece is named with its Debian
package. When matplotlib is missing for this interpreter but the system's
/usr/bin/python3 has it (a pyenv or virtual-environment python3 first on
PATH), the script runs again under /usr/bin/python3 and says so.
"""

import glob
import os
import re
import shutil
import subprocess
import sys

SYSTEM_PYTHON = "/usr/bin/python3"
CMAKE_MINIMUM = (3, 21)


def _has_matplotlib(python):
    return subprocess.run([python, "-c", "import matplotlib"], capture_output=True).returncode == 0


def _cmake_version(cmake):
    out = subprocess.run([cmake, "--version"], capture_output=True, text=True).stdout
    m = re.search(r"(\d+)\.(\d+)", out)
    return (int(m.group(1)), int(m.group(2))) if m else None


def _compiler():
    for candidate in [os.environ.get("CXX"), "c++", "g++", "clang++"]:
        if candidate and shutil.which(candidate):
            return shutil.which(candidate)
    return None


def _prefixes():
    prefixes = [p for p in os.environ.get("CMAKE_PREFIX_PATH", "").split(os.pathsep) if p]
    return prefixes + ["/usr/local", "/usr"]


def cmake_package(config_names):
    """The directory of an installed CMake package config, or None."""
    for prefix in _prefixes():
        for pattern in ("lib/cmake/%s", "lib/*/cmake/%s", "lib64/cmake/%s", "share/%s/cmake",
                        "share/cmake/%s"):
            for name in config_names:
                for d in glob.glob(os.path.join(prefix, pattern % name)):
                    if glob.glob(os.path.join(d, "*onfig.cmake")):
                        return d
    return None


def check(script, building=True):
    """Exits with the list of what is missing, or re-executes under the system's
    python3 when only matplotlib is missing here and present there. Returns the
    optional peers found, as {name: directory or None}."""
    missing = []
    interpreter = "%s (Python %s)" % (sys.executable, sys.version.split()[0])
    if sys.version_info < (3, 8):
        missing.append("Python 3.8 or later: this is %s (Debian: python3)" % interpreter)
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        if (os.path.exists(SYSTEM_PYTHON)
                and os.path.realpath(SYSTEM_PYTHON) != os.path.realpath(sys.executable)
                and _has_matplotlib(SYSTEM_PYTHON)):
            print("bench/run.py: matplotlib is missing for %s, which runs this script; %s has "
                  "it: running again with %s" % (interpreter, SYSTEM_PYTHON, SYSTEM_PYTHON),
                  flush=True)
            os.execv(SYSTEM_PYTHON, [SYSTEM_PYTHON, os.path.abspath(script)] + sys.argv[1:])
        if os.path.realpath(SYSTEM_PYTHON) == os.path.realpath(sys.executable):
            missing.append("matplotlib for %s, the interpreter running this script "
                           "(Debian: python3-matplotlib)" % interpreter)
        else:
            missing.append(
                "matplotlib for %s, the interpreter running this script. Debian's "
                "python3-matplotlib serves %s, to which this script hands over once it is "
                "installed; or install matplotlib for this interpreter: `%s -m pip install "
                "matplotlib`" % (interpreter, SYSTEM_PYTHON, sys.executable))
    cmake = shutil.which("cmake")
    if not building:
        pass
    elif cmake is None:
        missing.append("CMake %d.%d or later (Debian: cmake)" % CMAKE_MINIMUM)
    else:
        version = _cmake_version(cmake)
        if version is not None and version < CMAKE_MINIMUM:
            missing.append("CMake %d.%d or later: %s is %d.%d (Debian: cmake)"
                           % (CMAKE_MINIMUM + (cmake,) + version))
    if building and not (shutil.which("make") or shutil.which("ninja")):
        missing.append("a build tool for CMake (Debian: make or ninja-build)")
    if building and _compiler() is None:
        missing.append("a C++17 compiler (Debian: g++ or clang)")
    if building and cmake_package(["benchmark"]) is None:
        missing.append("Google Benchmark (Debian: libbenchmark-dev)")
    if missing:
        sys.exit("bench/run.py cannot run; missing:\n" + "\n".join("  - " + m for m in missing)
                 + "\nOn Debian: apt-get install python3-matplotlib cmake make g++ libbenchmark-dev"
                 " (and, for the peers, libabsl-dev libtbb-dev)")
    return {"absl": cmake_package(["absl"]), "tbb": cmake_package(["TBB", "tbb"])}
