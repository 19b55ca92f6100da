#!/bin/sh
# Every desktop figure of the performance goals in one run, each beside its goal: the bridge
# (large payloads, main-loop stalls, small calls), then start-up beside a bare WebKitGTK program.
# Needs a display (DISPLAY) and port 3000.
#
#   desktop/bench/run_all.sh [BUILD_DIR] [--quick]
set -eu
build=${1:-build/ci}
quick=${2:-}
bench="$build/desktop/bench"
echo "load: $(uptime)"
if [ "$quick" = "--quick" ]; then
  "$bench/fernwick_bridge_bench" --quick
  "$bench/fernwick_startup_bench" 3
else
  "$bench/fernwick_bridge_bench"
  "$bench/fernwick_startup_bench" 11
fi
echo "load: $(uptime)"
