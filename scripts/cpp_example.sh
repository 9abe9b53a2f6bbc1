#!/usr/bin/env bash
# Installs the C++ sampling core into a temporary prefix, builds examples/cpp against
# the installed package (find_package(vesko-mcmc)) and runs it. Fails when any step
# fails or when the example's means miss their exact values.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Quiet on success; the step's whole output on failure.
quiet() { "$@" >"$work/step.log" 2>&1 || { cat "$work/step.log" >&2; return 1; }; }

quiet cmake -S "$root" -B "$work/core" -DVESKO_BUILD_PYTHON=OFF -DVESKO_BUILD_TESTS=OFF
quiet cmake --install "$work/core" --prefix "$work/prefix"

quiet cmake -S "$root/examples/cpp" -B "$work/example" -DCMAKE_PREFIX_PATH="$work/prefix"
quiet cmake --build "$work/example" --parallel 2
"$work/example/bounded_example"
