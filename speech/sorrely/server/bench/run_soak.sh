#!/usr/bin/env bash
# Resident memory of the speech server under a long steady mixed load (syntheses in WAV, FLAC
# and Ogg, batches, listings, client errors) on the small test model. Prints a CSV curve of
# requests, seconds and the server's resident KiB; the load runs at low priority.
#   speech/sorrely/server/bench/run_soak.sh [BUILD_DIR] [REQUESTS] [EVERY]
set -euo pipefail
root=$(cd "$(dirname "$0")/../../../.." && pwd)
build=${1:-$root/build/ci}
requests=${2:-20000}
every=${3:-500}
bench=$build/speech/sorrely/server/bench/sorrely_server_bench
port=${SOAK_PORT:-18789}

nice -n 10 "$bench" serve "$root/testdata/sorrely-small" "$port" >/dev/null &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT
for _ in $(seq 1 200); do
  curl -sf "http://127.0.0.1:$port/v1/health" >/dev/null && break
  sleep 0.1
done
nice -n 10 "$bench" soak "$port" "$pid" "$requests" "$every"
