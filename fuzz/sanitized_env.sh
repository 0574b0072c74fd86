#!/usr/bin/env bash
# Builds the package with AddressSanitizer and UBSan into build/fuzz (a few minutes on two cores)
# and exports what a Python process needs to load it:
#   VOREL_SAN_PKG   folder holding the importable vorel
#   VOREL_SAN_PRELOAD   the sanitizer runtime and the C++ runtime, for LD_PRELOAD
#   ASAN_OPTIONS, UBSAN_OPTIONS
# The core is also built with GCC's -fsanitize-coverage=trace-pc,trace-cmp (VOREL_FUZZ_COVERAGE):
# the fuzzer's libFuzzer takes coverage only as registered 8-bit counters, which GCC does not emit
# and the clang of this platform cannot build the C++23 core, so fuzz/native_coverage.cpp turns
# the trace callbacks into such counters and registers them when the module loads under the
# fuzzer. Outside the fuzzer (the test suite against this build) the callbacks cost some speed and
# feed nothing.
# Source it:  source fuzz/sanitized_env.sh
set -euo pipefail
san_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
san_py=${PYTHON:-python3}
"$san_py" -c "import atheris" 2>/dev/null || "$san_py" -m pip install --quiet "atheris==3.0.0"
# A plain CMake tree has no isolated build environment: the packages that carry Eigen, nanobind,
# nlohmann-json and OpenBLAS must be importable by this interpreter, at the pinned versions.
"$san_py" - "$san_root/pyproject.toml" <<'PY'
import subprocess, sys, tomllib
with open(sys.argv[1], "rb") as fh:
    requires = tomllib.load(fh)["build-system"]["requires"]
subprocess.check_call([sys.executable, "-m", "pip", "install", "--quiet", *requires])
PY
san_build="$san_root/build/fuzz"
san_flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
san_runtime="$(g++ -print-file-name=libasan.so)"
cmake -S "$san_root" -B "$san_build" -G Ninja -DVOREL_TESTING=ON -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER=g++ -DPython_EXECUTABLE="$(command -v "$san_py")" \
  -DVOREL_FUZZ_COVERAGE=ON "-DCMAKE_CXX_FLAGS=$san_flags" >/dev/null
cmake --build "$san_build" -j2 >/dev/null
export VOREL_SAN_PKG="$san_build/pkg"
# The interpreter itself is not linked against the C++ runtime: preloaded alone, the sanitizer
# runtime cannot find the real __cxa_throw and aborts at the first C++ exception.
export VOREL_SAN_PRELOAD="$san_runtime:$(g++ -print-file-name=libstdc++.so.6)"
# CPython's own allocations are not ours to report, and ASan's shadow memory inflates RSS.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
