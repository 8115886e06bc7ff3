#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz and runs each one for
# the given number of seconds (default 20) over its seed corpus
# tests/fuzz/corpus/<name>/. Fails on the first crash, leak, sanitizer report
# or time-out; the input that caused it is left in build/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-20}
BUILD=${VN_FUZZ_BUILD:-build/fuzz}  # test.sh passes its own
JOBS=${VN_JOBS:-$(nproc)}

# A warning in our own sources fails this build too, as it does the test
# build: clang warns of things g++ does not.
cmake -S . -B "$BUILD" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVN_FUZZ=ON -DVN_BUILD_TESTS=OFF -DVN_WERROR=ON >/dev/null
# Only the fuzz targets and what they link: the rest of the tree need not
# build under clang for this.
cmake --build "$BUILD" -j "$JOBS" --target vn_fuzz

shopt -s nullglob
sources=(tests/fuzz/*.cpp)
if [ ${#sources[@]} -eq 0 ]; then
  echo "fuzz: no targets in tests/fuzz" >&2
  exit 1
fi
mkdir -p "$BUILD/artifacts"
for src in "${sources[@]}"; do
  name=$(basename "$src" .cpp)
  bin="$BUILD/fuzz/$name"
  seeds="tests/fuzz/corpus/$name"
  if [ ! -x "$bin" ]; then
    echo "fuzz: $name has no vn_fuzz_target line in tests/fuzz/CMakeLists.txt" >&2
    exit 1
  fi
  # New inputs go to a scratch directory, never into the seed corpus.
  work="$BUILD/corpus/$name"
  mkdir -p "$work" "$seeds"
  echo "== fuzz $name (${SECONDS_EACH}s)"
  log="$BUILD/$name.log"
  if ! "$bin" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$BUILD/artifacts/$name-" \
       "$work" "$seeds" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "fuzz: $name failed; see $log and $BUILD/artifacts/" >&2
    exit 1
  fi
  grep -E '^(stat::number_of_executed_units|Done)' "$log" || true
done
