#!/usr/bin/env bash
# Builds every libFuzzer target with the fuzz preset (clang) and runs each for a bounded time.
# FUZZ_SECONDS sets the time per target (default 20); FUZZ_TARGETS, a space-separated list, runs
# only those targets. (The normal build replays each target's committed seeds through ctest.)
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

# The fuzz preset: clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer in build/fuzz.
cmake --preset fuzz >/dev/null
# The configuration lists every fuzz program, one "name path" a line (cmake/TessraTargets.cmake);
# it is written when the build system is generated, so it is there before anything is built.
list=build/fuzz/fuzz_targets.txt
if [ ! -s "$list" ]; then
  # The fuzz build always has targets: finding none means the listing broke, not a clean run.
  echo "fuzz: no fuzz targets listed in $list" >&2
  exit 1
fi
all_targets=$(cut -d' ' -f1 "$list")
targets=${FUZZ_TARGETS:-$all_targets}
for t in $targets; do
  if ! grep -qx "$t" <<<"$all_targets"; then
    echo "fuzz: $t is not a fuzz target (they are: $(echo $all_targets))" >&2
    exit 1
  fi
done
if [ -n "${FUZZ_TARGETS:-}" ]; then
  # shellcheck disable=SC2086
  cmake --build --preset fuzz -j "$(nproc)" --target $targets
else
  cmake --build --preset fuzz -j "$(nproc)"
fi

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
  exe=$(awk -v t="$t" '$1 == t { print $2 }' "$list")
  if [ -z "$exe" ] || [ ! -x "$exe" ]; then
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
