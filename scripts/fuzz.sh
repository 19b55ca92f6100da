#!/usr/bin/env bash
# Builds every libFuzzer target (targets named *_fuzz) with clang and runs each for a bounded
# time. FUZZ_SECONDS sets the time per target (default 20).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-20}
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/tessra-ccache}
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTESSRA_FUZZ=ON -DTESSRA_BUILD_BENCHMARKS=OFF >/dev/null
targets=$(ninja -C build/fuzz -t targets all | sed -n 's/^\([A-Za-z0-9_]*_fuzz\): .*/\1/p' | grep -v "^cmake_" | sort -u)
if [ -z "$targets" ]; then
  echo "fuzz: no fuzz targets"
  exit 0
fi
# shellcheck disable=SC2086
cmake --build build/fuzz -j "$(nproc)" --target $targets
for t in $targets; do
  exe=$(find build/fuzz -type f -name "$t" -perm -u+x | head -n 1)
  corpus="build/fuzz/corpus/$t"
  mkdir -p "$corpus"
  echo "fuzz: $t for ${seconds}s"
  "$exe" -max_total_time="$seconds" -max_len=65536 -print_final_stats=0 "$corpus" 2>"build/fuzz/$t.log" \
    || { tail -n 40 "build/fuzz/$t.log"; echo "fuzz: $t found a failure"; exit 1; }
done
echo "fuzz: all targets ran clean"
