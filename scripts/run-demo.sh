#!/usr/bin/env bash
# Runs examples/demo.py with the interpreter given (default python3) against
# a local router started here for the run, and fails when the demo fails.
# The interpreter must import velvona: an installed package (the demo
# command's .venv) or a build's python/ folder on PYTHONPATH (the test
# command). The router comes from this tree.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
py=${1:-python3}

# The local router, broker stand-in and site server, for two minutes; its
# JSON line carries the fixture key pair, its env file the site settings.
work=$(mktemp -d)
router_pid=
trap 'kill "$router_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
PYTHONPATH="$root${PYTHONPATH:+:$PYTHONPATH}" "$py" -m localrouter --for-seconds 120 --fill-orders-after 1 \
  --feed "TickSTKv1:TIC/v1/STK/demo/TSE/2330:5" --env-file "$work/router.env" --json >"$work/router.json" &
router_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/router.json" ] && [ -s "$work/router.env" ] && break
  kill -0 "$router_pid" 2>/dev/null || { echo "demo: the local router did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$work/router.env" ] || { echo "demo: the local router did not start in time" >&2; exit 1; }
# shellcheck disable=SC1091
source "$work/router.env"
read -r VN_DEMO_API_KEY VN_DEMO_SECRET_KEY < <("$py" -c \
  'import json,sys; d=json.load(open(sys.argv[1])); print(d["api_key"], d["secret_key"])' \
  "$work/router.json")
export VN_DEMO_API_KEY VN_DEMO_SECRET_KEY
# A token pool and contract cache of its own, so the demo leaves the user's
# home untouched.
export VN_HOME_PATH="$work/home"
# Every step has its own time-out; this bounds the whole run all the same.
# It runs outside the tree, so that an installed package is not shadowed by
# the tree's python/ folder.
(cd /tmp && timeout 90 "$py" "$root/examples/demo.py") || {
  rc=$?
  [ "$rc" -eq 124 ] && echo "demo: no answer within 90 s, giving up" >&2
  exit "$rc"
}
