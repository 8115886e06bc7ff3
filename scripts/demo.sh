#!/usr/bin/env bash
# Installs what is missing, installs the velvona package, and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh
python3 -m pip install -q --disable-pip-version-check --no-build-isolation .
cd /tmp && python3 -c "import velvona; print('velvona', velvona.get_version()); print(velvona.hello_from_bin())"
echo "The demo against the local router follows once the router lands."
