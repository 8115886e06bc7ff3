#!/usr/bin/env bash
# Runs every test: installs what is missing, builds, then the C++ tests under
# ctest and the Python tests under pytest. Fails on any failure, and when
# either runner finds no test at all.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh
BUILD=${VN_BUILD:-build/test}
JOBS=${VN_JOBS:-$(nproc)}
cmake -S . -B "$BUILD" -G Ninja -DVN_BUILD_TESTS=ON ${VN_CMAKE_ARGS:-} >/dev/null
cmake --build "$BUILD" -j "$JOBS"

echo "== C++ tests"
ctest --test-dir "$BUILD" --output-on-failure --no-tests=error -j "$JOBS" ${VN_CTEST_ARGS:-}

echo "== Python tests"
# pytest exits 5 when it collects nothing: that is a failure here.
PYTHONPATH="$PWD/$BUILD/python:$PWD${PYTHONPATH:+:$PYTHONPATH}" \
  python3 -m pytest -q ${VN_PYTEST_ARGS:-}
