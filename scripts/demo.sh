#!/usr/bin/env bash
# Installs what is missing, installs the velvona package into a virtual
# environment of its own (.venv, reused on the next run; the global
# interpreter is left alone), and runs the demo with it. Only what the demo
# needs: the build's system packages, pyarrow and the local router's few
# Python packages (the test command installs the rest).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
echo "demo: step 1 of 3: the system packages of the build and the Python packages of the"
echo "demo: package and the local router (into .venv); nothing is installed when all is there"
VN_VENV="$root/.venv" ./scripts/bootstrap.sh demo
py=$root/.venv/bin/python

. scripts/progress.sh
echo "demo: step 2 of 3: building velvona (its C++ core, some 280 files, and the Python module)"
echo "demo: and installing it into .venv; the first build takes several minutes, a later run reuses it"
# A build folder of its own (scripts/wheel.sh keeps another): neither
# makes the other build again.
log=$(mktemp)
vn_pip_build demo "$log" "$py" install --no-build-isolation \
  --config-settings=build-dir="build/demo-{wheel_tag}" .
rm -f "$log"
echo "demo: step 3 of 3: the demo program against a local router started for it"
cd /tmp && "$py" -c "import velvona; print('velvona', velvona.get_version()); print(velvona.hello_from_bin())"
exec "$root/scripts/run-demo.sh" "$py"
