#!/usr/bin/env bash
# The speech server's figures on the benchmark-size model: health throughput and latency with wrk
# at 64 connections, POST /v1/tts time over the engine's own synthesis time, and idle memory.
#   speech/sorrely/server/bench/run_bench.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/../../../.." && pwd)
build=${1:-$root/build/default}
bench=$build/speech/sorrely/server/bench/sorrely_server_bench
model=$root/bench-model
[ -d "$model/onnx" ] || /usr/bin/python3 "$root/tools/make_model.py" "$model" --size bench

port=18788
"$bench" serve "$model" "$port" >/dev/null &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT
for _ in $(seq 1 200); do
  curl -sf "http://127.0.0.1:$port/v1/health" >/dev/null && break
  sleep 0.1
done
echo "== GET /v1/health, wrk, 64 connections, 10 s"
wrk -t2 -c64 -d10s --latency "http://127.0.0.1:$port/v1/health"
kill $pid
wait $pid 2>/dev/null || true
trap - EXIT

echo "== POST /v1/tts against the engine alone"
"$bench" ratio "$model" 9
echo "== memory"
"$bench" memory "$model"
