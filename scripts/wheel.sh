#!/usr/bin/env bash
# Builds the wheel for each CPython version the project supports that this
# machine has (3.11, 3.12, 3.13: python3.X on PATH or under pyenv, see
# scripts/pythons.sh) and repairs each into OUTDIR (default wheelhouse/):
# the shared libraries the module needs beyond glibc are copied into the
# wheel (auditwheel), except pyarrow's own libarrow and libparquet, which
# the module finds in the pyarrow the user installed. The repaired wheels'
# paths are the last lines printed, one per version built, in version order.
#
#   ./scripts/wheel.sh [OUTDIR [SETTING ...]]
#   SETTING           a scikit-build-core setting for the build, e.g.
#                     cmake.build-type=RelWithDebInfo
#   VN_WHEEL_PYTHONS  the versions to build for (default "3.11 3.12 3.13");
#                     one that is not installed is skipped, and said so
#   VN_WHEEL_PLAT     the platform tag to repair to (manylinux_2_35_x86_64)
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-wheelhouse}
shift || true
plat=${VN_WHEEL_PLAT:-manylinux_2_35_x86_64}
./scripts/bootstrap.sh >&2
. scripts/pythons.sh
read -r -a versions <<<"${VN_WHEEL_PYTHONS:-${VN_PYTHONS[*]}}"
mkdir -p "$out"
dist=$(mktemp -d)
trap 'rm -rf "$dist"' EXIT
config=()
for c in "$@"; do config+=(--config-settings "$c"); done
repaired=()
for v in "${versions[@]}"; do
  if ! py=$(vn_python "$v"); then
    echo "wheel: CPython $v is not installed here: no wheel for it" >&2
    continue
  fi
  echo "wheel: building for CPython $v ($py)" >&2
  # The build requirements are the bootstrap's (scikit-build-core, pyarrow):
  # no isolated environment, so pyarrow is not downloaded again for the
  # build. Each version builds in a folder of its own (pyproject.toml).
  "$py" -m pip wheel -q --disable-pip-version-check --no-deps --no-build-isolation \
    "${config[@]}" -w "$dist/$v" . >&2
  built=$(ls "$dist/$v"/velvona-*.whl)
  python3 -m auditwheel repair -w "$out" --plat "$plat" \
    --exclude 'libarrow.so.*' --exclude 'libparquet.so.*' "$built" >&2
  tag=$("$py" -c 'import sys; print("cp%d%d" % sys.version_info[:2])')
  repaired+=("$(ls -t "$out"/velvona-*-"$tag"-"$tag"-*"$plat"*.whl | head -n 1)")
done
[ ${#repaired[@]} -gt 0 ] || { echo "wheel: no CPython version to build for" >&2; exit 1; }
printf '%s\n' "${repaired[@]}"
