#!/usr/bin/env bash
# Builds the C++ tests (all but those of the five fixed samplers, see below) and the Python module
# with AddressSanitizer and UndefinedBehaviorSanitizer and runs ctest and the Python suite (the
# property tests included) under them. Everything goes to build/sanitize: the module is imported
# from that build tree, so the installed package and the normal build stay as they are. Any
# sanitizer report fails the run. Expects the test dependencies to be installed (scripts/setup.sh);
# PYTHON picks the interpreter (default python3).
set -euo pipefail
cd "$(dirname "$0")/.."
python=${PYTHON:-python3}
build=build/sanitize

# Optimised a little, as released (assertions off), with frame pointers and line tables for the
# reports (-g1: full debug information of these templates costs much compile time and memory).
flags="-O1 -g1 -DNDEBUG -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all"
# pybind11 is only a build requirement of the package; fetch it aside when it is not installed.
if ! pybind11_dir=$("$python" -m pybind11 --cmakedir 2>/dev/null); then
    "$python" -m pip install --quiet --disable-pip-version-check --target "$build/tools" pybind11
    pybind11_dir=$(PYTHONPATH="$build/tools" "$python" -m pybind11 --cmakedir)
fi
# The C++ tests of the five samplers and of the random numbers and densities under them are left to the
# test command: that code is fixed, it runs under the sanitizer through the Python suite here, and
# building those tests again with the sanitizer costs minutes of CI. The adaptive sampler's tests,
# bounds and the fast paths run here.
skipped_tests="test_rwmh;test_mala;test_automala;test_hmc;test_nuts;test_nuts_tree;test_dmvnorm;test_rand"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DVESKO_BUILD_TESTS=ON -DVESKO_ALLOCATION_TESTS=OFF -DVESKO_SKIPPED_TESTS="$skipped_tests" -DVESKO_BUILD_PYTHON=ON \
    -DPython_EXECUTABLE="$(command -v "$python")" -Dpybind11_DIR="$pybind11_dir" >/dev/null
cmake --build "$build" -j 2

# allocator_may_return_null: a size that cannot be allocated must reach the code as a
# failed allocation (a MemoryError in Python), as it does without the sanitizer; sizes
# above 8 GiB count as such here, so the shared machine is never asked for them.
export ASAN_OPTIONS="allocator_may_return_null=1:max_allocation_size_mb=8192:abort_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir "$build" --output-on-failure -j 2

# The interpreter is not built with the sanitizer: its runtime is loaded first (with the C++
# library, whose exception entry points it intercepts: other C++ extensions, such as
# matplotlib's, throw through them), and the interpreter's own allocations, freed or not at
# exit, are not leak-checked.
asan_runtime="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
export ASAN_OPTIONS="${ASAN_OPTIONS/detect_leaks=1/detect_leaks=0}"
PYTHONPATH="$PWD/$build" LD_PRELOAD="$asan_runtime" "$python" - <<'EOF'
import vesko._core, pathlib, sys
if "sanitize" not in pathlib.Path(vesko._core.__file__).parts:
    sys.exit(f"expected the sanitizer build of vesko, got {vesko._core.__file__}")
EOF
# The slow tests (processes killed and interrupted, models compiled, mypy's runs, the demo) are left to the
# test command.
PYTHONPATH="$PWD/$build" LD_PRELOAD="$asan_runtime" "$python" -m pytest -p no:cacheprovider -q tests/python -m "not slow"
