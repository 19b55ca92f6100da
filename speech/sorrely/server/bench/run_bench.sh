#!/usr/bin/env bash
# The speech server's figures: GET /v1/health with wrk at 64 connections, health latency from
# fresh clients while 300 clients trickle request bodies, POST /v1/tts time over the engine's own
# synthesis time, and idle memory. With --against OLD_BUILD_DIR the first two are measured for
# that build's server too, in the same run, and both are shown side by side. The machine is
# shared, so each figure comes with the load average before it was taken (what else ran) and
# after (with the benchmark's own load).
#   speech/sorrely/server/bench/run_bench.sh [BUILD_DIR] [--against OLD_BUILD_DIR]
# BUILD_DIR defaults to build/ci, the build scripts/test.sh makes.
set -euo pipefail
root=$(cd "$(dirname "$0")/../../../.." && pwd)
build=$root/build/ci
against=
while [ $# -gt 0 ]; do
  case $1 in
  --against) against=${2:?--against needs a build folder}; shift 2 ;;
  -*) echo "usage: run_bench.sh [BUILD_DIR] [--against OLD_BUILD_DIR]" >&2; exit 2 ;;
  *) build=$1; shift ;;
  esac
done
die() {
  echo "run_bench.sh: $*" >&2
  exit 1
}
program() { echo "$1/speech/sorrely/server/bench/sorrely_server_bench"; }
for dir in "$build" ${against:+"$against"}; do
  [ -d "$dir" ] || die "no build folder $dir (configure and build it first: cmake --preset ci && cmake --build --preset ci --target sorrely_server_bench)"
  [ -x "$(program "$dir")" ] || die "no benchmark program $(program "$dir") (build it first: cmake --build $dir --target sorrely_server_bench)"
done
bench=$(program "$build")
command -v wrk >/dev/null || die "wrk is not installed (scripts/bootstrap.sh installs it)"
command -v curl >/dev/null || die "curl is not installed"
small=$root/testdata/sorrely-small
model=$root/bench-model
port=${BENCH_PORT:-18788}
pid=
trap '[ -n "$pid" ] && kill $pid 2>/dev/null; true' EXIT

loadavg() { awk '{print $1", "$2", "$3}' /proc/loadavg; }

start_server() { # PROGRAM
  if curl -s -o /dev/null "http://127.0.0.1:$port/"; then
    die "port $port is taken by another server (BENCH_PORT chooses another)"
  fi
  "$1" serve "$small" "$port" >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 1 300); do
    curl -sf "http://127.0.0.1:$port/v1/health" >/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || die "the server $1 ended at start"
    sleep 0.1
  done
  die "the server $1 did not answer /v1/health within 30 s"
}
stop_server() {
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
}

declare -A results
measure() { # NAME PROGRAM
  local name=$1 program=$2 out
  start_server "$program"
  results[$name.load1]="before $(loadavg)"
  out=$(wrk -t2 -c64 -d10s --latency "http://127.0.0.1:$port/v1/health")
  results[$name.load1]+="; after $(loadavg)"
  results[$name.rps]=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  results[$name.p99]=$(awk '$1 == "99%" {print $2}' <<<"$out")
  [ -n "${results[$name.rps]}" ] || die "wrk gave no figures: $out"
  stop_server
  start_server "$program"
  results[$name.load2]="before $(loadavg)"
  results[$name.slow]=$("$bench" slow "$port" 300 20 2>&1 || true)
  results[$name.load2]+="; after $(loadavg)"
  stop_server
}

measure new "$bench"
if [ -n "$against" ]; then measure old "$(program "$against")"; fi

echo "== GET /v1/health, wrk, 64 connections, 10 s (goal >= 40000 requests/s, p99 <= 3 ms)"
for name in new ${against:+old}; do
  printf '  %-4s %10s requests/s  p99 %-9s (load %s)\n' "$name" "${results[$name.rps]}" \
    "${results[$name.p99]}" "${results[$name.load1]}"
done
echo "== GET /v1/health from fresh clients while 300 clients trickle bodies, 20 s (goal p99 <= 50 ms)"
for name in new ${against:+old}; do
  printf '  %-4s %s\n       (load %s)\n' "$name" "${results[$name.slow]}" "${results[$name.load2]}"
done

[ -d "$model/onnx" ] || /usr/bin/python3 "$root/tools/make_model.py" "$model" --size bench
echo "== POST /v1/tts against the engine alone, benchmark model (load $(loadavg))"
"$bench" ratio "$model" 9
echo "== memory, benchmark model (load $(loadavg))"
"$bench" memory "$model"
