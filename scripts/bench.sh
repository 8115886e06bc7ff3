#!/usr/bin/env bash
# Runs every benchmark and writes bench/RESULTS.md: the DMF codec and the
# MessagePack reader micro-benchmarks, the Python msgpack baseline on the
# same bytes, the request/reply benchmark against a local router that this
# script starts and stops, the stream message classes against msgspec,
# the request path (C++ and Python clients) against the native peer, stream
# delivery into Python, the contract table's load and lookup, and the soak
# run of both clients under a mixed load (bench/python/soak.py).
# Not part of the tests.
#
#   VN_BENCH_BUILD        build directory (build/bench)
#   VN_BENCH_REPETITIONS  repetitions of every benchmark (5)
#   VN_BENCH_RTT_REPETITIONS  repetitions of the request/reply benchmark (10):
#                         wall-clock time moves with load, and its target is a ratio
#   VN_BENCH_STREAM_REPETITIONS  rounds of the stream delivery rows (3)
#   VN_BENCH_MIN_TIME     seconds per repetition (0.5)
#   VN_BENCH_CPU          pin the benchmarks of one thread to this CPU (taskset); the DMF
#                         and MessagePack micro-benchmarks and their Python baseline run on
#                         one CPU even without it, the last this script may use
#   VN_BENCH_OUT          where RESULTS.md goes (bench/RESULTS.md)
#   VN_BENCH_SOAK_MINUTES minutes of the soak run (30; 0 leaves it out)
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh
BUILD=${VN_BENCH_BUILD:-build/bench}
REPS=${VN_BENCH_REPETITIONS:-5}
MIN_TIME=${VN_BENCH_MIN_TIME:-0.5}
RTT_REPS=${VN_BENCH_RTT_REPETITIONS:-10}
RESULTS=${VN_BENCH_OUT:-bench/RESULTS.md}
OUT="$BUILD/bench-results"

# The module with its private hooks: the K-bar benchmark decodes through one.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVN_BUILD_BENCH=ON -DVN_BUILD_TESTS=OFF \
  -DVN_PY_TEST_HOOKS=ON >/dev/null
cmake --build "$BUILD" --target vn_bench_dmf vn_bench_codec vn_bench_rtt vn_bench_peer vn_bench_drain vn_bench_reply_route \
  vn_bench_stream vn_bench_route _core vn_pystage
rm -rf "$OUT"
mkdir -p "$OUT/data"

PIN=()
if [ -n "${VN_BENCH_CPU:-}" ]; then PIN=(taskset -c "$VN_BENCH_CPU"); fi
# Their targets are rates on one core: a thread the scheduler moves between
# CPUs measured the kept-message parse at 6.7-9.3 M/s where the same
# thread on one CPU made 10.9-11.1 M/s (2026-12-20).
ONE_CPU=${VN_BENCH_CPU:-$(python3 -c 'import os; print(max(os.sched_getaffinity(0)))')}
MICRO_PIN=(taskset -c "$ONE_CPU")
ARGS=(--benchmark_repetitions="$REPS" --benchmark_min_time="$MIN_TIME" --benchmark_out_format=json)

echo "== DMF codec"
"${MICRO_PIN[@]}" "$BUILD/bench/vn_bench_dmf" "${ARGS[@]}" --benchmark_out="$OUT/dmf.json" \
  --benchmark_display_aggregates_only=true
echo "== MessagePack reader"
VN_BENCH_DATA_DIR="$OUT/data" "${MICRO_PIN[@]}" "$BUILD/bench/vn_bench_codec" "${ARGS[@]}" \
  --benchmark_out="$OUT/codec.json" --benchmark_display_aggregates_only=true
echo "== Python msgpack baseline (same bytes)"
"${MICRO_PIN[@]}" python3 bench/python/msgpack_baseline.py "$OUT/data" --repetitions "$REPS" \
  --min-time "$MIN_TIME" --out "$OUT/python.json"

echo "== Request/reply through the local router"
PYTHONPATH="$PWD${PYTHONPATH:+:$PYTHONPATH}" python3 -m localrouter --for-seconds 1800 --json \
  >"$OUT/router.json" 2>"$OUT/router.log" &
ROUTER_PID=$!
trap 'kill "$ROUTER_PID" 2>/dev/null || true' EXIT
PORT=""
for _ in $(seq 100); do
  PORT=$(python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["plain_port"])' \
         "$OUT/router.json" 2>/dev/null || true)
  ZPORT=$(python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["compressed_port"])' \
          "$OUT/router.json" 2>/dev/null || true)
  [ -n "$PORT" ] && break
  kill -0 "$ROUTER_PID" 2>/dev/null || { cat "$OUT/router.log" >&2; exit 1; }
  sleep 0.2
done
[ -n "$PORT" ] || { echo "the local router did not start" >&2; cat "$OUT/router.log" >&2; exit 1; }
# The raw-TCP baseline and the library's client in the same run, their
# repetitions interleaved in random order so that load which comes and goes
# falls on both alike: the report takes their ratios. The clients taking
# turns are the request path's, against the native peer.
VN_BENCH_ROUTER_PORT="$PORT" VN_BENCH_ROUTER_COMPRESSED_PORT="$ZPORT" "$BUILD/bench/vn_bench_rtt" "${ARGS[@]}" \
  --benchmark_filter=-BM_RoundTripPaired \
  --benchmark_repetitions="$RTT_REPS" --benchmark_out="$OUT/rtt.json" \
  --benchmark_enable_random_interleaving=true --benchmark_display_aggregates_only=true
kill "$ROUTER_PID" 2>/dev/null || true
wait "$ROUTER_PID" 2>/dev/null || true
trap - EXIT

# A K-bar reply of 100,000 rows into KBars against msgspec on the same bytes.
"${PIN[@]}" env PYTHONPATH="$PWD/$BUILD/python:$PWD" python3 bench/python/kbars_decode.py \
  --repetitions "$REPS" --min-time "$MIN_TIME" --json "$OUT/kbars.json"

python3 bench/python/report.py --dmf "$OUT/dmf.json" --codec "$OUT/codec.json" \
  --python "$OUT/python.json" --rtt "$OUT/rtt.json" --kbars "$OUT/kbars.json" --repetitions "$REPS" \
  --rtt-repetitions "$RTT_REPS" --out "$RESULTS"
echo "== Stream messages from Python, against msgspec (same run)"
"${PIN[@]}" env PYTHONPATH="$BUILD/python" python3 bench/python/stream_bench.py \
  --repetitions "$REPS" --min-time "$MIN_TIME" --results "$RESULTS"
echo "== The request path against the native peer (same run)"
python3 bench/python/request_path.py --build "$BUILD" --results "$RESULTS" \
  --rounds "$REPS" --repetitions 2 --min-time "$MIN_TIME"
echo "== Stream delivery from the native peer, against a plain reader of it (same run)"
env PYTHONPATH="$PWD/$BUILD/python:$PWD" python3 bench/python/callback_bench.py \
  --build "$BUILD" --repetitions "${VN_BENCH_STREAM_REPETITIONS:-3}" --results "$RESULTS"
echo "== The contract table from Python: cached load and lookup (same run)"
"${PIN[@]}" env PYTHONPATH="$PWD/$BUILD/python:$PWD" python3 bench/python/contracts_bench.py \
  --repetitions "$REPS" --min-time "$MIN_TIME" --results "$RESULTS"
SOAK_MINUTES=${VN_BENCH_SOAK_MINUTES:-30}
if [ "$SOAK_MINUTES" != 0 ]; then
  echo "== Soak: both clients under the mixed load for $SOAK_MINUTES minutes"
  env PYTHONPATH="$PWD/$BUILD/python:$PWD" python3 bench/python/soak.py --build "$BUILD" \
    --minutes "$SOAK_MINUTES" --results "$RESULTS" || echo "== the soak run missed its target"
fi
echo "== wrote $RESULTS"
