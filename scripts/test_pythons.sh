#!/usr/bin/env bash
# Builds vesko for every maintained Python (3.10 to 3.13) and runs the Python tests on
# each, every version in its own environment .venvs/pyX.Y with its own build directory
# under build/py/. The C++ tests do not depend on the Python version and are left to
# scripts/test.sh.
#
# Interpreters: those named in VESKO_PYTHONS (space-separated paths), otherwise pythonX.Y
# from pyenv (~/.pyenv/versions/X.Y.*) or from PATH, for the versions in
# VESKO_PYTHON_VERSIONS (space-separated, default all four). Test extras without a wheel for a
# version (heavy optional packages) are skipped there, and the output says so. Run
# scripts/setup.sh test once first for the system packages (compiler, Eigen, ccache).
set -euo pipefail
source "$(dirname "$0")/common.sh"
cd "$repo_root"

read -r -a versions <<<"${VESKO_PYTHON_VERSIONS:-3.10 3.11 3.12 3.13}"
logs="$(mktemp -d)"
trap 'rm -rf "$logs"' EXIT

find_python() {
    local version="$1" candidate
    for candidate in $(ls -d "$HOME"/.pyenv/versions/"$version".*/bin/python 2>/dev/null | sort -V -r); do
        [ -x "$candidate" ] && { printf '%s\n' "$candidate"; return; }
    done
    candidate="$(command -v "python$version" 2>/dev/null || true)"
    if [ -n "$candidate" ] && "$candidate" -c '' >/dev/null 2>&1; then
        printf '%s\n' "$candidate"
    fi
}

if [ -n "${VESKO_PYTHONS:-}" ]; then
    read -r -a interpreters <<<"$VESKO_PYTHONS"
else
    interpreters=()
    for version in "${versions[@]}"; do
        interpreter="$(find_python "$version")"
        if [ -n "$interpreter" ]; then
            interpreters+=("$interpreter")
        else
            say "Python $version: no interpreter found, not tested"
        fi
    done
fi
if [ ${#interpreters[@]} -eq 0 ]; then
    say "no Python interpreter to test"
    exit 1
fi

build_args=(--no-build-isolation --config-settings=build-dir=build/py/{wheel_tag})
ccache_define="$(ccache_cmake_args)"
if [ -n "$ccache_define" ]; then
    build_args+=("--config-settings=cmake.define.${ccache_define#-D}")
fi

failed=0
total_passed=0
total_failed=0
for interpreter in "${interpreters[@]}"; do
    start=$SECONDS
    version="$("$interpreter" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
    if [ "$version" = "${VESKO_SKIP_PYTHON:-}" ]; then
        say "Python $version: already tested by the test command, skipped here"
        continue
    fi
    venv="$repo_root/.venvs/py$version"
    log="$logs/py$version.log"
    pip=("$venv/bin/python" -m pip --disable-pip-version-check --no-input -q)
    if [ ! -x "$venv/bin/python" ] || ! "$venv/bin/python" -m pip --version >/dev/null 2>&1; then
        rm -rf "$venv"
        run_quiet "$log" "$interpreter" -m venv "$venv" || { failed=1; total_failed=$((total_failed + 1)); continue; }
    fi
    say "Python $version: building vesko in .venvs/py$version"
    if ! run_quiet "$log" "${pip[@]}" install "scikit-build-core>=0.10" "pybind11>=2.13" cmake ninja ||
        ! PATH="$venv/bin:$PATH" run_quiet "$log" "${pip[@]}" install "${build_args[@]}" .; then
        failed=1
        total_failed=$((total_failed + 1))
        say "Python $version: build FAILED"
        continue
    fi

    # Both ArviZ lines are tested: 0.x on Python 3.10 and 3.11, 1.x on 3.12 and later (what a
    # plain `pip install arviz` gives there). PyMC is left out: its tests are slow ones, run by
    # the test command (and PyMC 5 requires ArviZ 0.x).
    case "$version" in
        3.10|3.11) arviz_requirement="arviz>=0.20,<1" ;;
        *) arviz_requirement="arviz>=1,<2" ;;
    esac

    # The test extra one requirement at a time, from wheels only: a heavy optional
    # package without a wheel for this version is skipped (its tests skip themselves).
    skipped_extras=()
    while IFS= read -r requirement; do
        [ -n "$requirement" ] || continue
        case "$requirement" in
            arviz*) requirement="$arviz_requirement" ;;
            pymc*) continue ;;
        esac
        if ! "${pip[@]}" install --only-binary=:all: "$requirement" >>"$log" 2>&1; then
            skipped_extras+=("$requirement")
        fi
    done < <("$venv/bin/python" - <<'EOF'
import importlib.metadata as md
import re
for requirement in md.requires("vesko") or []:
    name, _, marker = requirement.partition(";")
    if re.search(r"""extra\s*==\s*["']test["']""", marker):
        print(name.strip())
EOF
    )
    if [ ${#skipped_extras[@]} -gt 0 ]; then
        say "Python $version: no wheel, so not installed and their tests skipped: ${skipped_extras[*]}"
    fi

    # The slow tests (processes killed and interrupted, models compiled) ran on the test command's interpreter.
    if "$venv/bin/python" -m pytest -q -p no:cacheprovider -m "not slow" tests/python >"$log" 2>&1; then
        status=0
    else
        status=$?
    fi
    summary="$(tail -n 1 "$log")"
    read -r n_passed n_failed < <(pytest_counts "$log")
    if [ "$status" -ne 0 ] || [ "$n_passed" -eq 0 ]; then
        cat "$log"
        failed=1
        [ "$n_failed" -gt 0 ] || n_failed=1
    fi
    total_passed=$((total_passed + n_passed))
    total_failed=$((total_failed + n_failed))
    say "Python $version (pytest): $n_passed passed, $n_failed failed ($((SECONDS - start))s with the build; $summary)"
done

echo "total: $total_passed passed, $total_failed failed"
exit "$failed"
