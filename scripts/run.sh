#!/usr/bin/env bash
# The main job: builds the speech engine and speaks a sentence into out.wav.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/tessra-ccache}
mkdir -p "$CCACHE_DIR"
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target sorrely
echo "run.sh: the command line is not built yet" >&2
exit 1
