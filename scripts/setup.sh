#!/usr/bin/env bash
# Installs what vesko needs on a fresh Debian machine (Eigen, GoogleTest, the build tools)
# and then vesko itself with its test dependencies.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
[ -f /usr/include/eigen3/Eigen/Dense ] || missing+=(libeigen3-dev)
[ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
command -v g++ >/dev/null || missing+=(g++)
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

python3 -m pip install --quiet --disable-pip-version-check --root-user-action=ignore cmake ninja
python3 -m pip install --quiet --disable-pip-version-check --root-user-action=ignore ".[test]"
