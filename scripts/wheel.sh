#!/usr/bin/env bash
# Builds the wheel and repairs it into OUTDIR (default wheelhouse/): the
# shared libraries the module needs beyond glibc are copied into the wheel
# (auditwheel), except pyarrow's own libarrow and libparquet, which the
# module finds in the pyarrow the user installed. The repaired wheel's path
# is the last line printed.
#
#   ./scripts/wheel.sh [OUTDIR [SETTING ...]]
#   SETTING           a scikit-build-core setting for the build, e.g.
#                     cmake.build-type=RelWithDebInfo
#   VN_WHEEL_PLAT     the platform tag to repair to (manylinux_2_35_x86_64)
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-wheelhouse}
shift || true
plat=${VN_WHEEL_PLAT:-manylinux_2_35_x86_64}
./scripts/bootstrap.sh >&2
mkdir -p "$out"
dist=$(mktemp -d)
trap 'rm -rf "$dist"' EXIT
config=()
for c in "$@"; do config+=(--config-settings "$c"); done
# The build requirements are the bootstrap's (scikit-build-core, pyarrow):
# no isolated environment, so pyarrow is not downloaded again for the build.
python3 -m pip wheel -q --disable-pip-version-check --no-deps --no-build-isolation \
  "${config[@]}" -w "$dist" . >&2
built=$(ls "$dist"/velvona-*.whl)
python3 -m auditwheel repair -w "$out" --plat "$plat" \
  --exclude 'libarrow.so.*' --exclude 'libparquet.so.*' "$built" >&2
ls -t "$out"/velvona-*"$plat"*.whl | head -n 1
