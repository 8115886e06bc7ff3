#!/usr/bin/env bash
# The repaired wheel on a machine without the libraries it carries: installs
# WHEEL into a fresh virtual environment of the CPython version the wheel is
# for, then, in a private mount namespace where the system's c-ares, fmt,
# libsodium, libcurl, libssl and libcrypto are hidden (an empty file mounted
# over each), imports it, logs in at a local router and asks for the usage,
# and runs the README's first program (unshare -m as root, else in a user
# namespace). Fails on any failure.
#
#   tests/wheel/run.sh WHEEL
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
wheel=$(realpath "$1")
. scripts/pythons.sh
# velvona-1.5.0b3-cp313-cp313-manylinux_2_35_x86_64.whl: CPython 3.13.
tag=$(basename "$wheel" | cut -d- -f3)
version=${tag:2:1}.${tag:3}
py=$(vn_python "$version") || { echo "wheel test: no CPython $version for $wheel" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The environment sees that interpreter's packages (pyarrow, which the
# wheel asks for, is not downloaded again) but not this tree or a build of
# it.
"$py" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/python" -m pip install -q --disable-pip-version-check "$wheel"

hidden=()
for lib in libcares.so.2 libfmt.so.9 libsodium.so.23 libcurl.so.4 libssl.so.3 libcrypto.so.3; do
  # awk reads to the end: ldconfig must not die of a closed pipe (pipefail).
  path=$(/sbin/ldconfig -p | awk -v l="$lib" '$1 == l && /x86-64/ && !found {print $NF; found = 1}')
  [ -n "$path" ] || continue
  hidden+=("$(readlink -f "$path")")
done

# Root makes a mount namespace of its own; anyone else maps to root in a
# user namespace first.
ns=(unshare -m)
[ "$(id -u)" = 0 ] || ns=(unshare -r -m)
"${ns[@]}" bash -s "$root" "$work" "${hidden[@]}" <<'INNER'
set -euo pipefail
root=$1 work=$2
shift 2
router_pid=
trap 'kill "$router_pid" 2>/dev/null || true' EXIT
# The router (the system's Python, whose ssl module needs the system's
# libssl) starts before the libraries are hidden; it has loaded what it
# needs by the time it writes its address.
PYTHONPATH="$root" python3 -m localrouter --for-seconds 120 --env-file "$work/router.env" \
  --json >"$work/router.json" 2>"$work/router.log" &
router_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/router.json" ] && [ -s "$work/router.env" ] && break
  kill -0 "$router_pid" 2>/dev/null || { cat "$work/router.log" >&2; exit 1; }
  sleep 0.1
done
for f in "$@"; do mount --bind /dev/null "$f"; done
# The wheel alone must do: the hidden copies no longer load.
for f in "$@"; do
  if python3 -c 'import ctypes, sys; ctypes.CDLL(sys.argv[1])' "$f" 2>/dev/null; then
    echo "wheel test: $f still loads" >&2
    exit 1
  fi
done
# shellcheck disable=SC1091
source "$work/router.env"
cd "$work"
export VN_HOME_PATH="$work/home"
timeout 60 "$work/venv/bin/python" "$root/tests/wheel/login_usage.py" "$work/router.json" | grep '^wheel:'
timeout 90 "$work/venv/bin/python" "$root/tests/wheel/first_program.py" "$root" "$work/router.json" \
  "$work" | grep '^wheel:'
INNER
