#!/usr/bin/env bash
# Installs the C++ sampling core into a fresh prefix, builds examples/cpp against the
# installed package (find_package(vesko-mcmc)) and runs it. Fails when any step fails or
# when the example's means miss their exact values. Works in build/cpp-example, anew
# each time; compiles through ccache when it is installed.
set -euo pipefail
source "$(dirname "$0")/common.sh"
work="$repo_root/build/cpp-example"
rm -rf "$work"
mkdir -p "$work"

launcher="$(ccache_cmake_args)"
run_quiet "$work/step.log" cmake -S "$repo_root" -B "$work/core" -DVESKO_BUILD_PYTHON=OFF -DVESKO_BUILD_TESTS=OFF
run_quiet "$work/step.log" cmake --install "$work/core" --prefix "$work/prefix"
run_quiet "$work/step.log" cmake -S "$repo_root/examples/cpp" -B "$work/example" -DCMAKE_PREFIX_PATH="$work/prefix" $launcher
run_quiet "$work/step.log" cmake --build "$work/example" --parallel 2
"$work/example/bounded_example"
