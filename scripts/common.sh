# Helpers shared by the scripts in this folder (sourced, never run on its own).
# Every script prints one short line per step, keeps the step's own output in a log,
# and shows that log in full only when the step fails.

repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
script_name="$(basename "$0" .sh)"

say() { printf '%s: %s\n' "$script_name" "$*"; }

# Seconds since the script started, for summary lines.
elapsed() { printf '%ds' "$SECONDS"; }

# run_quiet LOG CMD...: runs CMD with its output in LOG; on failure prints LOG and fails.
# A step that takes long says every minute that it is still at work.
run_quiet() {
    local log="$1"
    shift
    local started ticker status=0
    started="$(date +%s)"
    (while sleep 60 </dev/null >/dev/null 2>&1; do say "  ... still at it ($(($(date +%s) - started))s)"; done) &
    ticker=$!
    "$@" >"$log" 2>&1 || status=$?
    kill "$ticker" 2>/dev/null || true
    wait "$ticker" 2>/dev/null || true
    if [ "$status" -eq 0 ]; then
        return 0
    fi
    say "FAILED: $*"
    cat "$log" >&2
    return "$status"
}

# The Python environment every script uses: the active virtual environment when there
# is one, otherwise the project's own .venv (created by setup.sh). Nothing is ever
# installed into a system Python.
venv_dir() {
    if [ -n "${VIRTUAL_ENV:-}" ] && [ -x "${VIRTUAL_ENV}/bin/python" ]; then
        printf '%s\n' "$VIRTUAL_ENV"
    else
        printf '%s\n' "$repo_root/.venv"
    fi
}

# Puts the environment first on PATH, as `. .venv/bin/activate` would.
use_venv() {
    local dir
    dir="$(venv_dir)"
    if [ ! -x "$dir/bin/python" ]; then
        say "no Python environment at $dir: run scripts/setup.sh first"
        return 1
    fi
    export VIRTUAL_ENV="$dir"
    export PATH="$dir/bin:$PATH"
    unset PYTHONHOME
}

# ccache for every C++ compile when it is installed; paths are made relative to the
# checkout so that another clone of the same sources hits the same cache entries.
ccache_cmake_args() {
    if command -v ccache >/dev/null 2>&1; then
        export CCACHE_BASEDIR="$repo_root" CCACHE_NOHASHDIR=1
        printf '%s\n' "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
    fi
}

# pytest_counts LOG: "PASSED FAILED" read from the closing line of a pytest run's LOG
# ("310 passed, 2 skipped in 12.3s", "1 failed, 309 passed, 1 error in 13.0s").
pytest_counts() {
    local summary
    summary="$(tail -n 1 "$1")"
    count() { grep -oE "[0-9]+ $1" <<<"$summary" | grep -oE '^[0-9]+' || echo 0; }
    printf '%s %s\n' "$(count passed)" "$(($(count failed) + $(count 'errors?')))"
}

# A command that fails outside a test (set -e stops the script) still says so.
trap 'say "stopped: a command failed at line $LINENO of $0"' ERR
