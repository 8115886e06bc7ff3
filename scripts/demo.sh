#!/usr/bin/env bash
# Installs what is missing, installs the velvona package into a virtual
# environment of its own (.venv, reused on the next run; the global
# interpreter is left alone), and runs the demo with it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
VN_VENV="$root/.venv" ./scripts/bootstrap.sh
py=$root/.venv/bin/python

# Ninja's "[k/n] Building ..." lines of the build: on a terminal one line
# rewritten in place, else a line at each tenth of the build.
progress() {
  if [ -t 1 ]; then
    awk -v cols="$(tput cols 2>/dev/null || echo 80)" '
      /^ *\[[0-9]+\/[0-9]+\] / { sub(/^ +/, ""); printf "\r\033[K%s", substr($0, 1, cols - 1); fflush(); shown = 1 }
      END { if (shown) print "" }'
  else
    awk -F'[][/]' '
      /^ *\[[0-9]+\/[0-9]+\] / { step = int(10 * $2 / $3)
                            if (step > last) { printf "demo: built %d of %d\n", $2, $3; fflush(); last = step } }'
  fi
}
echo "demo: building velvona (its C++ core, some 280 files, and the Python module) and installing it"
echo "demo: into .venv; the first build takes several minutes, a later run reuses it"
log=$(mktemp)
if ! "$py" -m pip install -v --disable-pip-version-check --no-build-isolation . 2>&1 | tee "$log" | progress; then
  tail -n 60 "$log" >&2
  rm -f "$log"
  echo "demo: the build failed (the lines above are its end)" >&2
  exit 1
fi
rm -f "$log"
cd /tmp && "$py" -c "import velvona; print('velvona', velvona.get_version()); print(velvona.hello_from_bin())"
exec "$root/scripts/run-demo.sh" "$py"
