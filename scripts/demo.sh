#!/usr/bin/env bash
# Sets up what the demo needs (scripts/setup.sh demo: no GoogleTest, no test tools),
# then samples two targets with every sampler, prints a table and writes a picture of
# the draws (examples/demo.py).
set -euo pipefail
source "$(dirname "$0")/common.sh"
cd "$repo_root"

bash scripts/setup.sh demo
use_venv
say "running examples/demo.py"
python examples/demo.py "$@"
