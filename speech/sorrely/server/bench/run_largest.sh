#!/usr/bin/env bash
# Peak resident memory of the speech server while it answers the largest requests that its work
# limits allow, one server process per request so that each peak is its own. On the small test
# model by default (its speech is short; the silence kinds make the audio long on any model).
#   speech/sorrely/server/bench/run_largest.sh [BUILD_DIR] [MODEL_DIR] [KIND...]
set -euo pipefail
root=$(cd "$(dirname "$0")/../../../.." && pwd)
build=${1:-$root/build/ci}
model=${2:-$root/testdata/sorrely-small}
shift $(( $# > 2 ? 2 : $# ))
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(text silence batch)
bench=$build/speech/sorrely/server/bench/sorrely_server_bench
port=${LARGEST_PORT:-18790}
tmp=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill $pid 2>/dev/null; rm -rf "$tmp"' EXIT

kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }

for kind in "${kinds[@]}"; do
  { read -r path; read -r estimate; } < <("$bench" largest "$kind" "$tmp/body.json")
  "$bench" serve "$model" "$port" >/dev/null &
  pid=$!
  for _ in $(seq 1 300); do
    curl -sf "http://127.0.0.1:$port/v1/health" >/dev/null && break
    sleep 0.1
  done
  curl -sf "http://127.0.0.1:$port/v1/tts" -H 'Content-Type: application/json' \
    -d '{"text":"Warm up, please."}' -o /dev/null
  idle=$(kib $pid VmRSS)
  start=$(date +%s.%N)
  code=$(curl -s "http://127.0.0.1:$port$path" -H 'Content-Type: application/json' \
    --data-binary "@$tmp/body.json" -o "$tmp/answer" -w '%{http_code}')
  seconds=$(echo "$(date +%s.%N) - $start" | bc)
  peak=$(kib $pid VmHWM)
  if [ "$path" = /v1/tts ]; then
    audio=$(soxi -D "$tmp/answer" 2>/dev/null || echo '?')
  else
    audio=$(/usr/bin/python3 -c 'import json,sys; print(round(sum(i["duration_s"] for i in json.load(open(sys.argv[1]))["items"])))' "$tmp/answer" 2>/dev/null || echo '?')
  fi
  printf '%-8s %s: HTTP %s in %.0f s, estimate %s s, audio %s s, answer %s MiB\n' "$kind" "$path" \
    "$code" "$seconds" "$estimate" "$audio" "$(( $(stat -c %s "$tmp/answer") / 1048576 ))"
  printf '         resident: idle %d MiB, peak %d MiB (%d MiB for the request)\n' \
    $((idle / 1024)) $((peak / 1024)) $(((peak - idle) / 1024))
  kill $pid
  wait $pid 2>/dev/null || true
  pid=
  rm -f "$tmp/answer"
done
