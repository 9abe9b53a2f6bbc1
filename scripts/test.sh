#!/usr/bin/env bash
# Sets everything up and runs every test: the C++ core's GoogleTest suite (through
# ctest), the C++ example built against the installed core, and the Python suite
# (pytest). Fails when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

cmake -S . -B build/cpp-tests -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESKO_BUILD_TESTS=ON -DVESKO_BUILD_PYTHON=OFF >/dev/null
cmake --build build/cpp-tests -j 2
ctest --test-dir build/cpp-tests --output-on-failure

# The core as installed for C++ callers: a bounded example built against the package.
bash scripts/cpp_example.sh

# pytest runs from the repository root against the installed module.
python3 -m pytest -p no:cacheprovider tests/python
