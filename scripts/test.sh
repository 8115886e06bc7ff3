#!/usr/bin/env bash
# Runs every test: installs what is missing, builds, then the C++ tests under
# ctest and the Python tests under pytest. Fails on any failure, and when
# either runner finds no test at all.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh
BUILD=${VN_BUILD:-build/test}
# Each phase says how long the run has taken so far, so a slow step shows.
phase() { echo "== $1 (at ${SECONDS}s)"; }
JOBS=${VN_JOBS:-$(nproc)}
# The C++ tests mostly wait (on their peers, sockets and timers): twice as
# many run at once as there are jobs (VN_TEST_JOBS), which on two cores
# took the phase from 288 s to 237 s. Under the sanitizers too: their tests
# compute more, yet kept two cores busy 72% of the time with one a job, and
# ran a sixth faster with two (302 s to 255 s under ASan, 268 s to 221 s
# under TSan).
TEST_JOBS=${VN_TEST_JOBS:-$((JOBS * 2))}
# Line tables are all a test run needs of the debug information: full -g
# costs 60% more compile time on the largest files. The sanitizer builds
# compile at -O0 and -O1 (below).
flags() { FLAGS=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$1"); }
# A compiler cache under every build here, when there is one: the wheel
# built at the end takes the test build's objects from it. Paths are
# hashed relative to the tree, so both build folders share entries. In
# depend mode a miss costs no extra preprocessing of the source (half a
# second for a source of the module): the compiler's own list of the headers
# read makes the entry.
LAUNCH=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1 CCACHE_DEPEND=1
  LAUNCH=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
flags "-O2 -g1 -DNDEBUG"
# The extension module is built for CPython 3.12 and 3.13 too
# (VN_TEST_PYTHONS, "3.12 3.13" by default), in the same build: only the
# module's own sources see the Python headers, so each version adds those
# and a link ($BUILD/python3.X). The whole suite runs on 3.12, the client
# tests and the README's program on 3.13. Their modules' own objects are
# compiled at -O0 and without debug information (EXTRA_OPT), which takes a
# sixth less time than -O2 and another eighth less than -O0 with line tables,
# and does not change what a test checks; the suite on this interpreter's
# module runs on the build's flags. A version installed here but not built gets
# the compile check of the module's sources against its headers instead
# (scripts/pycompat.sh).
. scripts/pythons.sh
EXTRA_OPT="-O0;-g0"
EXTRA_PYTHONS=()
CHECK_ONLY=()
py312= py313=
for v in 3.12 3.13; do
  if ! py=$(vn_python "$v"); then
    echo "test: CPython $v is not installed here: not built or tested for it"
  elif [[ " ${VN_TEST_PYTHONS:-3.12 3.13} " == *" $v "* ]]; then
    EXTRA_PYTHONS+=("$py")
    [ "$v" = 3.12 ] && py312=$py || py313=$py
  else
    CHECK_ONLY+=("$v")
  fi
done
# A warning in our own sources fails the build here. The C++ test programs'
# own objects are compiled as EXTRA_OPT too (the libraries they test keep
# the build's flags); the module and the test programs compile in batches
# (VN_UNITY_BUILD, on by default), as the wheels below do.
cmake -S . -B "$BUILD" -G Ninja -DVN_BUILD_TESTS=ON -DVN_WERROR=ON "${FLAGS[@]}" "${LAUNCH[@]}" \
  "-DVN_EXTRA_PYTHONS=$(IFS=';'; echo "${EXTRA_PYTHONS[*]}")" "-DVN_EXTRA_PYTHONS_OPTIONS=$EXTRA_OPT" \
  "-DVN_TEST_OPTIONS=$EXTRA_OPT" ${VN_CMAKE_ARGS:-} >/dev/null
cmake --build "$BUILD" -j "$JOBS"

# ---- sanitizer builds (begin) ----
# The C++ suites of the messaging client, the wrapper and the core library,
# once under AddressSanitizer with UBSan and leak checking, once under
# ThreadSanitizer; each in a build of its own beside $BUILD with only those
# test programs and the libraries they link (no fuzz; the extension module's
# sources only checked by the compiler's front end, in the first).
# VN_SKIP_SANITIZERS=1 leaves them out.
#
# Their builds compute, while the phases from here to their tests mostly
# wait (the C++ tests on their peers, sockets and timers; the Python suites
# keep less than one core busy) or use one core (the stub check, each fuzz
# target): so both build in the background from here,
# one after the other at the lowest priority, on what the phases in the
# foreground leave. Their output goes to $BUILD-sanitizers.log; their tests
# run at the end.
SAN_PID=
if [ "${VN_SKIP_SANITIZERS:-0}" != 1 ]; then
  VN_SAN_TESTS=(mqclient_tests mqbind_tests core_tests)
  san_build() {  # name, cmake option, optimisation
    local dir="$BUILD-$1"
    # ThreadSanitizer is slow on code that is not optimised at all, so its
    # build is at -O1. The AddressSanitizer build is at -O0: its tests took
    # as long there as at -O1 (426 s of CPU against 415 s), its build a
    # sixth less. The test programs' own objects at -O0 in both, as
    # EXTRA_OPT: a report names the test's functions, and gives the lines
    # of the libraries' (compiled with line tables), where it points.
    flags "$3 -g1 -DNDEBUG"
    nice -n 19 cmake -S . -B "$dir" -G Ninja -DVN_BUILD_TESTS=ON -D"$2"=ON "${FLAGS[@]}" "${LAUNCH[@]}" \
      "-DVN_TEST_OPTIONS=$EXTRA_OPT" >/dev/null
    nice -n 19 cmake --build "$dir" -j "$JOBS" --target "${VN_SAN_TESTS[@]}"
    # The extension module is not built under AddressSanitizer here, but its
    # sources go through the compiler's front end with these flags: UBSan
    # keeps null checks of addresses that a constant expression of the
    # method tables must not meet (about 4 minutes of CPU, a fifth of
    # compiling them).
    if [ "$1" = asan ]; then nice -n 19 python3 scripts/syntax-check.py "$dir" _core "$JOBS"; fi
  }
  phase "Sanitizer builds, in the background (output in $BUILD-sanitizers.log)"
  # In a process group of its own (job control on for the start), so that
  # a run that stops early takes the whole build with it.
  set -m
  (san_build asan VN_SANITIZE -O0 && san_build tsan VN_TSAN -O1) </dev/null >"$BUILD-sanitizers.log" 2>&1 &
  SAN_PID=$!
  set +m
  trap '[ -z "$SAN_PID" ] || kill -- -"$SAN_PID" 2>/dev/null || true' EXIT
fi
# ---- sanitizer builds (end) ----

phase "C++ tests"
# No rerun: a test that fails once is a fault to find (180 s limit per test).
ctest --test-dir "$BUILD" --output-on-failure --no-tests=error -j "$TEST_JOBS" ${VN_CTEST_ARGS:-}

phase "Python tests"
PYRUN=()
if grep -q '^VN_SANITIZE:BOOL=ON' "$BUILD/CMakeCache.txt"; then
  # The interpreter is not built with the sanitizers, so their runtimes must
  # be loaded before it; its own leaks at exit are not ours to report.
  cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
  PYRUN=(env "LD_PRELOAD=$("$cxx" -print-file-name=libasan.so) $("$cxx" -print-file-name=libubsan.so)"
         ASAN_OPTIONS=detect_leaks=0)
fi
# pytest exits 5 when it collects nothing: that is a failure here. Tests that
# drive a C++ test program find it through VN_BUILD_DIR.
pytest_on() {  # interpreter, the build's package folder, then pytest's arguments
  local py=$1 package=$2
  shift 2
  VN_BUILD_DIR="$(cd "$BUILD" && pwd)" PYTHONPATH="$(cd "$package" && pwd):$PWD${PYTHONPATH:+:$PYTHONPATH}" \
    "${PYRUN[@]}" "$py" -m pytest -q "$@"
}
# The whole suite on 3.12 and the client tests (with the README's program)
# on 3.13 run beside the suite on 3.11, each with a folder of its own for
# its temporary files and its output in $BUILD/pytest-3.X.log: a suite
# waits on its peers far more than it computes (the one on 3.11 keeps a
# third of a core busy), so on two cores all three take little longer than
# one alone.
beside=()
if [ -n "$py312" ]; then
  beside+=(3.12)
  pytest_on "$py312" "$BUILD/python3.12" -p no:cacheprovider --basetemp="$BUILD/pytest-3.12" \
    ${VN_PYTEST_ARGS:-} >"$BUILD/pytest-3.12.log" 2>&1 &
  pids=($!)
fi
if [ -n "$py313" ]; then
  beside+=(3.13)
  pytest_on "$py313" "$BUILD/python3.13" -p no:cacheprovider --basetemp="$BUILD/pytest-3.13" \
    tests/python/client tests/python/test_readme.py >"$BUILD/pytest-3.13.log" 2>&1 &
  pids+=($!)
fi
failed=0
pytest_on python3 "$BUILD/python" ${VN_PYTEST_ARGS:-} || failed=1
for i in "${!beside[@]}"; do
  log="$BUILD/pytest-${beside[$i]}.log"
  if wait "${pids[$i]}"; then
    # pytest's summary line: a client's thread may log a line after it.
    echo "CPython ${beside[$i]}: $(grep -a -E ' in [0-9.]+s( \(.*\))?( =+)?$' "$log" | tail -n 1)"
  else
    failed=1
    tail -n 200 "$log"
    echo "CPython ${beside[$i]}: failed, the whole output is in $log"
  fi
done
[ "$failed" = 0 ]

phase "Demo"
# The README's first command, on this build: a change that breaks the demo
# cannot land.
VN_BUILD_DIR="$(cd "$BUILD" && pwd)" PYTHONPATH="$(cd "$BUILD" && pwd)/python" \
  "${PYRUN[@]}" ./scripts/run-demo.sh python3

# The repaired wheels, one per CPython version here, each installed where
# the libraries it carries are hidden. Built with the test build's flags
# (their objects come from the cache, the module's own from the build for
# its version above); the wheels a user gets (scripts/wheel.sh alone) are
# Release builds.
if [ "${VN_SKIP_WHEEL:-0}" != 1 ]; then
  phase "Wheels"
  # Every flag as the test build's, -Werror too: the cache hashes them all,
  # and one flag of difference compiles every object again.
  settings=(cmake.build-type=RelWithDebInfo
            "cmake.define.CMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
            "cmake.define.CMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
            cmake.define.VN_WERROR=ON)
  for l in "${LAUNCH[@]}"; do settings+=("cmake.define.${l#-D}"); done
  # The same compilers by the same names: the cache tells c++ from g++.
  for lang in C CXX; do
    cc=$(sed -n "s/^CMAKE_${lang}_COMPILER:[A-Z]*=//p" "$BUILD/CMakeCache.txt")
    settings+=("cmake.define.CMAKE_${lang}_COMPILER=$cc")
  done
  # Its stdout is the wheels' paths, one a line (a failure stops the run).
  # A wheel for this interpreter's version and for each version built
  # above (VN_WHEEL_PYTHONS chooses others), from one build of the
  # libraries and of each version's module: the other versions' modules with
  # their options above, so that every object comes from the cache.
  main=$(python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  built=$(CMAKE_BUILD_PARALLEL_LEVEL=$JOBS \
    VN_WHEEL_PYTHONS="${VN_WHEEL_PYTHONS:-$main ${py312:+3.12} ${py313:+3.13}}" \
    ./scripts/wheel.sh "$BUILD/wheelhouse" "${settings[@]}" "cmake.define.VN_EXTRA_PYTHONS_OPTIONS=$EXTRA_OPT")
  mapfile -t wheels <<<"$built"
  for wheel in "${wheels[@]}"; do
    phase "Wheel test: $(basename "$wheel")"
    tests/wheel/run.sh "$wheel"
  done
fi

if [ ${#CHECK_ONLY[@]} -gt 0 ]; then
  phase "Other Python versions"
  ./scripts/pycompat.sh "$BUILD" "${CHECK_ONLY[@]}"
fi

phase "Stubs"
# The module's stub against the module itself; the allowlist holds only what
# a stub cannot express.
# It runs in the build directory, where mypy leaves its cache.
allowlist="$PWD/tests/python/stubtest-allowlist.txt"
(cd "$BUILD" && PYTHONPATH="$PWD/python" \
  "${PYRUN[@]}" python3 -m mypy.stubtest velvona._core --allowlist "$allowlist")

# The fuzz targets, briefly, from a clang build of their own beside $BUILD.
if [ "${VN_SKIP_FUZZ:-0}" != 1 ]; then
  phase "Fuzz targets"
  VN_FUZZ_BUILD=${VN_FUZZ_BUILD:-$BUILD-fuzz} ./scripts/fuzz.sh "${VN_FUZZ_SECONDS:-10}"
fi

# ---- sanitizer runs (begin) ----
if [ -n "$SAN_PID" ]; then
  phase "Waiting for the sanitizer builds"
  built=$SAN_PID SAN_PID=
  if ! wait "$built"; then
    tail -n 100 "$BUILD-sanitizers.log"
    echo "test: the sanitizer builds failed, the whole output is in $BUILD-sanitizers.log"
    exit 1
  fi
  san_run() {  # name, then the runtime options
    local name=$1 dir="$BUILD-$1"
    shift
    phase "C++ tests under $name"
    # Only the shards of the programs built there (by their label): the
    # other programs' are there too, not built.
    local only
    only="^($(IFS='|'; echo "${VN_SAN_TESTS[*]}"))\$"
    env "$@" ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$TEST_JOBS" \
      -L "$only" ${VN_CTEST_ARGS:-}
  }
  san_run asan ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  # The radix tree's random test has one thread, so nothing for TSan to
  # find, and under it takes 30 s a seed: it runs in the two runs above.
  san_run tsan TSAN_OPTIONS=second_deadlock_stack=1 'GTEST_FILTER=-Seeds/RaxRandom.*'
fi
# ---- sanitizer runs (end) ----
