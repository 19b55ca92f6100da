#!/usr/bin/env bash
# Fails when an include points the wrong way in the desktop program. The layers, bottom up:
#   platform/   the seams and their implementations, the result type and the page-call vocabulary
#   audio/, system_capture/, library_file/, speech_client/   the features, on the seams
#   app/        the assembly and the command dispatcher, which alone know every feature
# So no file of desktop/src outside app/ includes an app/ header (the desktop's own tests and
# benchmarks, which drive the assembled program, may), and platform/ includes no feature.
set -euo pipefail
cd "$(dirname "$0")/.."

assembly=app
features=(audio system_capture library_file speech_client "$assembly")

# Prints "file:line:text" for every include of "<folder>/..." in the given files.
includes_of() {
  local folder=$1
  shift
  [ $# -gt 0 ] || return 0
  grep -HnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"$folder/" "$@" || true
}

mapfile -t sources < <(find desktop/src -name '*.cpp' -o -name '*.h' | sort)
outside=()
platform=()
for f in "${sources[@]}"; do
  case "$f" in
  desktop/src/"$assembly"/*) ;;
  *) outside+=("$f") ;;
  esac
  case "$f" in
  desktop/src/platform/*) platform+=("$f") ;;
  esac
done

problems=$(
  includes_of "$assembly" "${outside[@]}" | sed 's/$/   <- the assembly is included only by itself/'
  for feature in "${features[@]}"; do
    includes_of "$feature" "${platform[@]}" | sed 's/$/   <- platform\/ includes no feature/'
  done
)
if [ -n "$problems" ]; then
  echo "check_includes: includes that point up the layers:" >&2
  printf '%s\n' "$problems" >&2
  exit 1
fi
echo "check_includes: ${#sources[@]} desktop files include only downwards"
