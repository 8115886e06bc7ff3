#!/usr/bin/env bash
# Installs what is missing, installs the velvona package into a virtual
# environment of its own (.venv, reused on the next run; the global
# interpreter is left alone), and runs the demo with it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
VN_VENV="$root/.venv" ./scripts/bootstrap.sh
py=$root/.venv/bin/python
"$py" -m pip install -q --disable-pip-version-check --no-build-isolation .
cd /tmp && "$py" -c "import velvona; print('velvona', velvona.get_version()); print(velvona.hello_from_bin())"

# The local router, broker stand-in and site server, for two minutes; its
# JSON line carries the fixture key pair, its env file the site settings.
cd "$root"
work=$(mktemp -d)
router_pid=
trap 'kill "$router_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
"$py" -m localrouter --for-seconds 120 --fill-orders-after 1 --feed "TickSTKv1:TIC/v1/STK/demo/TSE/2330:5" --env-file "$work/router.env" --json >"$work/router.json" &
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
# A token pool of its own, so the demo leaves the user's home untouched.
export VN_HOME_PATH="$work/home"
demo=$PWD/examples/demo.py
# Every step has its own time-out; this bounds the whole run all the same.
(cd /tmp && timeout 90 "$py" "$demo") || {
  rc=$?
  [ "$rc" -eq 124 ] && echo "demo: no answer within 90 s, giving up" >&2
  exit "$rc"
}
