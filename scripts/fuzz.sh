#!/usr/bin/env bash
# Builds every libFuzzer target (targets named *_fuzz) with clang and runs each for a bounded
# time. FUZZ_SECONDS sets the time per target (default 20); FUZZ_TARGETS, a space-separated list,
# runs only those targets.
#
# Each target starts from its committed seeds in testdata/fuzz/<target>/ (inputs that once found
# a fault stay there as regression cases) plus what earlier runs found (build/fuzz/corpus/<target>).
# The first sanitizer report or crash ends a target's run: the script shows the report and the
# input that caused it, goes on with the other targets and exits non-zero at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-20}
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/tessra-ccache}
# Stop at the first report, with its stack. The build has -fno-sanitize-recover=all as well;
# options given by the caller come last and so win.
export ASAN_OPTIONS="halt_on_error=1:print_stacktrace=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTESSRA_FUZZ=ON -DTESSRA_BUILD_BENCHMARKS=OFF >/dev/null
targets=${FUZZ_TARGETS:-$(ninja -C build/fuzz -t targets all |
  sed -n 's/^\([A-Za-z0-9_]*_fuzz\): .*/\1/p' | grep -v "^cmake_" | sort -u || true)}
if [ -z "${targets//[[:space:]]/}" ]; then
  # The fuzz build always has targets: finding none means the listing broke, not a clean run.
  echo "fuzz: no fuzz targets found in build/fuzz" >&2
  exit 1
fi
# shellcheck disable=SC2086
cmake --build build/fuzz -j "$(nproc)" --target $targets

# Prints the report from a target's log and the input that caused it.
show_failure() {
  local t=$1 exe=$2 log=$3 input size
  echo "fuzz: $t found a failure; report (full log: $log):"
  local first
  first=$(grep -n -m 1 -E 'runtime error:|ERROR: [A-Za-z]*Sanitizer|ERROR: libFuzzer|deadly signal' "$log" |
    cut -d: -f1 || true)
  if [ -n "$first" ]; then
    tail -n "+$first" "$log" | head -n 120
  else
    tail -n 40 "$log"
  fi
  input=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
  if [ -n "$input" ] && [ -f "$input" ]; then
    size=$(stat -c %s "$input")
    echo "fuzz: input that caused it: $input ($size bytes)"
    if [ "$size" -le 256 ]; then
      od -A x -t x1z -v "$input"
    else
      echo "fuzz: its first 256 bytes:"
      head -c 256 "$input" | od -A x -t x1z -v
    fi
    echo "fuzz: reproduce with: $exe $input"
  else
    echo "fuzz: the run left no input file"
  fi
}

failed=()
for t in $targets; do
  exe=$(find build/fuzz -type f -name "$t" -perm -u+x | head -n 1)
  if [ -z "$exe" ]; then
    echo "fuzz: $t was not built"
    failed+=("$t")
    continue
  fi
  corpus="build/fuzz/corpus/$t"
  artifacts="build/fuzz/artifacts/$t/"
  mkdir -p "$corpus" "$artifacts"
  seeds=()
  [ -d "testdata/fuzz/$t" ] && seeds=("testdata/fuzz/$t")
  log="build/fuzz/$t.log"
  echo "fuzz: $t for ${seconds}s"
  # The first folder receives new inputs; the committed seeds are only read.
  if ! "$exe" -max_total_time="$seconds" -timeout=60 -max_len=65536 -print_final_stats=0 \
    -artifact_prefix="$artifacts" "$corpus" "${seeds[@]}" 2>"$log"; then
    show_failure "$t" "$exe" "$log"
    failed+=("$t")
  fi
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz: failures in: ${failed[*]}"
  exit 1
fi
echo "fuzz: all targets ran clean"
