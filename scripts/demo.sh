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
exec "$root/scripts/run-demo.sh" "$py"
