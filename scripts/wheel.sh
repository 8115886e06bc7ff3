#!/usr/bin/env bash
# Builds the wheel for each CPython version the project supports that this
# machine has (3.11, 3.12, 3.13: python3.X on PATH or under pyenv, see
# scripts/pythons.sh) and repairs each into OUTDIR (default wheelhouse/):
# the shared libraries the module needs beyond glibc are copied into the
# wheel (auditwheel), except pyarrow's own libarrow and libparquet, which
# the module finds in the pyarrow the user installed. The repaired wheels'
# paths are the last lines printed, one per version built, in version order.
# The C++ libraries are built once, in build/wheels, with the module for
# every version; the build's progress goes to standard error.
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
./scripts/bootstrap.sh wheel >&2
. scripts/pythons.sh
. scripts/progress.sh
read -r -a versions <<<"${VN_WHEEL_PYTHONS:-${VN_PYTHONS[*]}}"
mkdir -p "$out"
dist=$(mktemp -d)
trap 'rm -rf "$dist"' EXIT
config=()
for c in "$@"; do config+=(--config-settings "$c"); done
mkdir -p build
# The versions here, each with its interpreter.
found=() pys=()
for v in "${versions[@]}"; do
  if py=$(vn_python "$v"); then
    found+=("$v") pys+=("$py")
  else
    echo "wheel: CPython $v is not installed here: no wheel for it" >&2
  fi
done
[ ${#found[@]} -gt 0 ] || { echo "wheel: no CPython version to build for" >&2; exit 1; }

# One build (build/wheels; the demo's folder is another, so neither makes
# the other build again) of the C++ libraries, and of the module for each
# version: the first version's through its wheel's build, the others' as
# that build's VN_EXTRA_PYTHONS. Each other version's wheel then carries
# its module from there (VN_PREBUILT_MODULE) and compiles nothing.
extra=$(IFS=';'; echo "${pys[*]:1}")
echo "wheel: building the C++ libraries once and the module for CPython ${found[*]}" \
  "with ${pys[0]} in build/wheels (its output in build/wheels.log)" >&2
vn_pip_build wheel build/wheels.log "${pys[0]}" wheel --no-deps --no-build-isolation "${config[@]}" \
  --config-settings build-dir=build/wheels --config-settings "cmake.define.VN_EXTRA_PYTHONS=$extra" \
  -w "$dist/${found[0]}" .
repaired=()
for i in "${!found[@]}"; do
  v=${found[$i]} py=${pys[$i]}
  if [ "$i" -gt 0 ]; then
    module=$(ls "$PWD/build/wheels/python$v/velvona/"_core.cpython-*.so)
    echo "wheel: the wheel for CPython $v, with its module from build/wheels" >&2
    # The build requirements are the bootstrap's (scikit-build-core,
    # pyarrow): no isolated environment, so nothing is downloaded for it.
    vn_pip_build wheel "build/wheels-$v.log" "$py" wheel --no-deps --no-build-isolation \
      --config-settings "build-dir=build/wheels-$v" \
      --config-settings "cmake.define.VN_PREBUILT_MODULE=$module" -w "$dist/$v" .
  fi
  built=$(ls "$dist/$v"/velvona-*.whl)
  python3 -m auditwheel repair -w "$out" --plat "$plat" \
    --exclude 'libarrow.so.*' --exclude 'libparquet.so.*' "$built" >&2
  tag=$("$py" -c 'import sys; print("cp%d%d" % sys.version_info[:2])')
  repaired+=("$(ls -t "$out"/velvona-*-"$tag"-"$tag"-*"$plat"*.whl | head -n 1)")
done
printf '%s\n' "${repaired[@]}"
