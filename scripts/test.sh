#!/usr/bin/env bash
# Sets everything up (scripts/setup.sh test) and runs every test suite: the C++ core's
# GoogleTest programs (ctest), the C++ example built against the installed core, and
# the Python tests (pytest) against vesko as installed in the environment.
#
# Quiet: one line per set-up step and one summary line per suite; the full output of a
# suite only when it fails. Builds live in build/ and reuse ccache, so a second run
# compiles only what changed. Exits non-zero when any suite fails.
set -euo pipefail
source "$(dirname "$0")/common.sh"
cd "$repo_root"

bash scripts/setup.sh test
use_venv
mkdir -p build
logs="$(mktemp -d)"
trap 'rm -rf "$logs"' EXIT
failed=0
total_passed=0
total_failed=0

# --- C++ core: GoogleTest through ctest -------------------------------------------
start=$SECONDS
build_dir=build/cpp-tests
say "building the C++ tests in $build_dir"
if run_quiet "$logs/cpp-build.log" cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DVESKO_BUILD_TESTS=ON -DVESKO_BUILD_PYTHON=OFF $(ccache_cmake_args) &&
    run_quiet "$logs/cpp-build.log" cmake --build "$build_dir" --parallel 2; then
    if ctest --test-dir "$build_dir" --parallel 2 --output-on-failure >"$logs/ctest.log" 2>&1; then
        ctest_status=0
    else
        ctest_status=$?
    fi
    # "100% tests passed out of 304", or "99% tests passed, 2 tests failed out of 304"
    ctest_summary="$(grep -E 'tests passed' "$logs/ctest.log" | tail -n 1 || true)"
    n_total="$(sed -nE 's/.* out of ([0-9]+).*/\1/p' <<<"$ctest_summary")"
    n_failed="$(sed -nE 's/.*, ([0-9]+) tests failed.*/\1/p' <<<"$ctest_summary")"
    n_total="${n_total:-0}"
    n_failed="${n_failed:-0}"
    if [ "$ctest_status" -ne 0 ] || [ "$n_total" -eq 0 ]; then
        # Everything but the lines of tests that passed: the failures with their output.
        grep -vE '^ *(Start +[0-9]+:|[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed)' "$logs/ctest.log" || true
        failed=1
        [ "$n_failed" -gt 0 ] || n_failed=1
    fi
    total_passed=$((total_passed + n_total - n_failed))
    total_failed=$((total_failed + n_failed))
    say "C++ core (ctest): $((n_total - n_failed)) passed, $n_failed failed ($((SECONDS - start))s with the build)"
else
    failed=1
    total_failed=$((total_failed + 1))
    say "C++ core (ctest): build FAILED ($((SECONDS - start))s)"
fi

# --- The core as C++ callers install it: an example built against the package ------
start=$SECONDS
if run_quiet "$logs/cpp-example.log" bash scripts/cpp_example.sh; then
    total_passed=$((total_passed + 1))
    say "C++ example against the installed core: 1 passed, 0 failed ($((SECONDS - start))s)"
else
    failed=1
    total_failed=$((total_failed + 1))
    say "C++ example against the installed core: 0 passed, 1 failed ($((SECONDS - start))s)"
fi

# --- Python: pytest against the installed module -----------------------------------
start=$SECONDS
if python -m pytest -q -p no:cacheprovider tests/python >"$logs/pytest.log" 2>&1; then
    pytest_status=0
else
    pytest_status=$?
fi
summary="$(tail -n 1 "$logs/pytest.log")"
read -r n_passed n_failed < <(pytest_counts "$logs/pytest.log")
if [ "$pytest_status" -ne 0 ] || [ "$n_passed" -eq 0 ]; then
    cat "$logs/pytest.log"
    failed=1
    [ "$n_failed" -gt 0 ] || n_failed=1
fi
total_passed=$((total_passed + n_passed))
total_failed=$((total_failed + n_failed))
say "Python (pytest, $(python -c 'import platform; print(platform.python_version())')): $n_passed passed, $n_failed failed ($((SECONDS - start))s; ${summary})"

echo "total: $total_passed passed, $total_failed failed"
exit "$failed"
