#!/usr/bin/env bash
# Sets everything up and samples real targets with every sampler.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
python3 examples/demo.py
