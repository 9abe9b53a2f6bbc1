#!/usr/bin/env bash
# Checks the README's two commands as a new user meets them: clones this checkout's
# committed HEAD into a temporary folder and runs ./scripts/demo.sh and then
# ./scripts/test.sh there with nothing but the system's own Python on PATH
# (PATH=/usr/bin:/bin, no active virtual environment), and checks that neither put
# anything into the system Python. Prints each command's wall time.
#
#   scripts/check_fresh_clone.sh [--cold]
#
# --cold compiles with an empty ccache, as on a machine that never built vesko.
set -euo pipefail
source "$(dirname "$0")/common.sh"

cache_dir=""
if [ "${1:-}" = "--cold" ]; then
    cache_dir="$(mktemp -d)"
fi
clone="$(mktemp -d)/vesko"
trap 'rm -rf "$(dirname "$clone")" ${cache_dir:+"$cache_dir"}' EXIT

system_python=/usr/bin/python3
if [ ! -x "$system_python" ]; then
    say "no $system_python on this machine: nothing to check"
    exit 1
fi
marker="$("$system_python" -c 'import sysconfig, os; print(os.path.join(sysconfig.get_paths()["stdlib"], "EXTERNALLY-MANAGED"))')"
if [ -f "$marker" ]; then
    say "$system_python ($("$system_python" -V 2>&1)) is externally managed: pip refuses to install into it"
else
    say "$system_python ($("$system_python" -V 2>&1)) is not marked externally managed"
fi
site_listing() {
    "$system_python" -c 'import site, sysconfig, os
dirs = sorted(set(site.getsitepackages() + [site.getusersitepackages(), sysconfig.get_paths()["purelib"]]))
for d in dirs:
    if os.path.isdir(d):
        for name in sorted(os.listdir(d)):
            print(os.path.join(d, name))'
}
before="$(site_listing)"

say "cloning $(git -C "$repo_root" rev-parse --short HEAD) into $clone"
git clone -q "$repo_root" "$clone"

# A login-like environment: the system's PATH, no virtual environment, no pyenv.
clean_env=(env -i HOME="$HOME" PATH=/usr/bin:/bin LANG=C.UTF-8 TERM="${TERM:-dumb}")
[ -n "$cache_dir" ] && clean_env+=(CCACHE_DIR="$cache_dir")
for proxy in http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY; do
    [ -n "${!proxy:-}" ] && clean_env+=("$proxy=${!proxy}")
done

status=0
for command in ./scripts/demo.sh ./scripts/test.sh; do
    say "running $command (PATH=/usr/bin:/bin$([ -n "$cache_dir" ] && echo ', empty ccache'))"
    start=$SECONDS
    if (cd "$clone" && "${clean_env[@]}" "$command" 2>&1 | sed -u "s/^/    /"; exit "${PIPESTATUS[0]}"); then
        say "$command passed in $((SECONDS - start))s"
    else
        say "$command FAILED after $((SECONDS - start))s"
        status=1
    fi
done

if [ "$(site_listing)" = "$before" ]; then
    say "the system Python's site-packages are unchanged"
else
    say "the system Python's site-packages CHANGED:"
    diff <(printf '%s\n' "$before") <(site_listing) || true
    status=1
fi
exit "$status"
