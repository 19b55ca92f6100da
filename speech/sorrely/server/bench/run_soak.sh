#!/usr/bin/env bash
# Memory of the speech server under a steady mixed load (syntheses in WAV, FLAC and Ogg, streams
# as bytes and as server-sent events, batches, listings, client errors) from 4 clients at once,
# on the small test model: a CSV curve of seconds, requests, resident and private KiB of the
# server, then the private memory after the first interval, at the end and at most. The load runs
# at low priority.
#   speech/sorrely/server/bench/run_soak.sh [BUILD_DIR] [SECONDS] [EVERY] [SERVER_BUILD_DIR]
# BUILD_DIR (default build/ci) provides the load; SERVER_BUILD_DIR (default BUILD_DIR) the server,
# so an older build's server can be soaked by the same load.
set -euo pipefail
root=$(cd "$(dirname "$0")/../../../.." && pwd)
build=${1:-$root/build/ci}
seconds=${2:-180}
every=${3:-10}
server_build=${4:-$build}
bench=$build/speech/sorrely/server/bench/sorrely_server_bench
server=$server_build/speech/sorrely/server/bench/sorrely_server_bench
for b in "$bench" "$server"; do
  if [ ! -x "$b" ]; then
    echo "run_soak.sh: no benchmark program at $b" >&2
    echo "  build it first: cmake --build --preset ci --target sorrely_server_bench" >&2
    exit 1
  fi
done
port=${SOAK_PORT:-18789}

nice -n 10 "$server" serve "$root/testdata/sorrely-small" "$port" >/dev/null &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT
up=
for _ in $(seq 1 200); do
  curl -sf "http://127.0.0.1:$port/v1/health" >/dev/null && up=1 && break
  sleep 0.1
done
[ -n "$up" ] || { echo "run_soak.sh: the server did not answer /v1/health within 20 s" >&2; exit 1; }
echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
nice -n 10 "$bench" soak "$port" "$pid" "$seconds" "$every" 4 || status=$?
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
exit $status
