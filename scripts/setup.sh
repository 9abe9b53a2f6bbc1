#!/usr/bin/env bash
# Sets up what vesko needs on a Debian or Ubuntu machine, into a Python environment of
# its own, and installs vesko there.
#
#   scripts/setup.sh demo   what examples/demo.py needs: a C++ compiler, Eigen, ccache, the
#                           build tools, vesko and its demo extra (matplotlib, ArviZ)
#   scripts/setup.sh test   (the default) the above without the demo extra, plus GoogleTest,
#                           vesko's test extra, JAX (the jax extra) and, where pip finds a
#                           CPU-only build of it, PyTorch
#
# Both modes build the module with the same configuration (ccache included), so that a
# test set-up after a demo set-up, or the other way round, reuses the compiled module.
#
# The environment is the active virtual environment when there is one, otherwise .venv
# in the checkout, created here (with python3-venv installed first when the system
# Python lacks it). Nothing is installed into the system Python: Debian 12 and Ubuntu
# 24.04 refuse that anyway ("externally managed"). Set PYTHON to choose the interpreter
# that creates .venv (default: python3).
set -euo pipefail
source "$(dirname "$0")/common.sh"
cd "$repo_root"

purpose="${1:-test}"
case "$purpose" in
    demo | test) ;;
    *)
        echo "usage: scripts/setup.sh [demo|test]" >&2
        exit 2
        ;;
esac

log="$(mktemp)"
trap 'rm -f "$log"' EXIT

apt_install() {
    if ! command -v apt-get >/dev/null 2>&1; then
        say "missing system packages: $*; this machine has no apt-get, install them by hand"
        exit 1
    fi
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        if ! command -v sudo >/dev/null 2>&1; then
            say "missing system packages: $*; run as root: apt-get install $*"
            exit 1
        fi
        sudo=(sudo)
    fi
    say "installing Debian packages with apt-get: $*"
    run_quiet "$log" "${sudo[@]}" apt-get update -q
    run_quiet "$log" "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -q --no-install-recommends "$@"
}

# --- System packages: compiler, Eigen, ccache, and for the tests GoogleTest ----------
# ccache in both modes: the compiler launcher is part of the module's build configuration,
# and a launcher that differs between two set-ups makes the second recompile everything.
base_python="${PYTHON:-python3}"
missing=()
command -v "$base_python" >/dev/null 2>&1 || missing+=(python3)
command -v g++ >/dev/null 2>&1 || missing+=(g++)
[ -f /usr/include/eigen3/Eigen/Dense ] || missing+=(libeigen3-dev)
command -v ccache >/dev/null 2>&1 || missing+=(ccache)
if [ "$purpose" = test ]; then
    [ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
fi
if [ ${#missing[@]} -gt 0 ]; then
    apt_install "${missing[@]}"
else
    say "system packages present (g++, Eigen, ccache$([ "$purpose" = test ] && echo ", GoogleTest"))"
fi

# --- The Python environment ----------------------------------------------------------
if [ -n "${VIRTUAL_ENV:-}" ] && [ -x "${VIRTUAL_ENV}/bin/python" ]; then
    say "using the active virtual environment $VIRTUAL_ENV"
else
    venv="$repo_root/.venv"
    if [ -x "$venv/bin/python" ] && ! "$venv/bin/python" -m pip --version >/dev/null 2>&1; then
        say "removing the unusable environment .venv (no pip in it)"
        rm -rf "$venv"
    fi
    if [ ! -x "$venv/bin/python" ]; then
        base_version="$("$base_python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
        if ! "$base_python" -c 'import ensurepip, venv' >/dev/null 2>&1; then
            # Debian and Ubuntu ship venv's pip bootstrap in a package of its own.
            apt_install "python${base_version}-venv"
        fi
        say "creating the Python environment .venv with $(command -v "$base_python") (Python $base_version)"
        run_quiet "$log" "$base_python" -m venv "$venv"
    else
        say "using the Python environment .venv"
    fi
fi
use_venv
python="$VIRTUAL_ENV/bin/python"

# The extension module needs the interpreter's C headers (python3-dev on Debian).
if ! "$python" -c 'import os, sysconfig; raise SystemExit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))'; then
    apt_install "python$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')-dev"
fi

pip=("$python" -m pip --disable-pip-version-check --no-input)

# --- Build tools and vesko -----------------------------------------------------------
# The build requirements of pyproject.toml, installed once into the environment so
# that every later build reuses them (and its build directory) instead of fetching
# them into a throw-away environment.
say "installing the build tools into the environment (CMake, Ninja, scikit-build-core, pybind11)"
run_quiet "$log" "${pip[@]}" install "scikit-build-core>=0.10" "pybind11>=2.13" cmake ninja

extra="$purpose"
if [ "$purpose" = test ]; then
    # JAX for the JAX tests, on this interpreter only: its wheels take minutes to install, too long to
    # repeat for every Python of scripts/test_pythons.sh, where those tests skip themselves.
    extra="test,jax"
fi
build_args=(--no-build-isolation --config-settings=build-dir=build/py/{wheel_tag})
if command -v ccache >/dev/null 2>&1; then
    export CCACHE_BASEDIR="$repo_root" CCACHE_NOHASHDIR=1
    build_args+=(--config-settings=cmake.define.CMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
say "building and installing vesko with its $extra extra (a first build compiles for several" \
    "minutes, ten or more on a busy machine; later ones only what changed)"
build_start=$SECONDS
run_quiet "$log" "${pip[@]}" install "${build_args[@]}" ".[$extra]"
say "vesko built and installed in $((SECONDS - build_start))s"

if [ "$purpose" = test ]; then
    # PyTorch for the torch tests, and only a CPU-only build of it: the "+cpu" local version matches no
    # wheel on PyPI, whose torch pulls several GB of CUDA libraries. Where pip finds such a build (its
    # find-links or an index of CPU wheels), it is installed; elsewhere nothing is downloaded and the torch
    # tests skip themselves.
    torch_requirement="torch==2.13.0+cpu"
    if "${pip[@]}" install --dry-run --no-deps --quiet "$torch_requirement" >/dev/null 2>&1; then
        say "installing PyTorch, a CPU-only build ($torch_requirement)"
        run_quiet "$log" "${pip[@]}" install "$torch_requirement"
    else
        say "no CPU-only build of PyTorch ($torch_requirement) for pip here: the torch tests will skip"
    fi
fi

if [ "$VIRTUAL_ENV" = "$repo_root/.venv" ]; then
    say "ready: vesko is installed in .venv; use it with: . .venv/bin/activate"
else
    say "ready: vesko is installed in $VIRTUAL_ENV"
fi
