#!/usr/bin/env bash
# Builds everything and runs every test. Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/tessra-ccache}
mkdir -p "$CCACHE_DIR"
# Paths relative to the checkout, so that a clone in another folder reuses the compiler cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

cmake --preset ci >/dev/null
cmake --build --preset ci -j "$(nproc)"

# Services for the functional tests: a virtual display and a sound server with a null sink.
source scripts/test_services.sh
start_test_services
trap stop_test_services EXIT

ctest --preset ci -j "$(nproc)" --timeout 600

# A short run of every fuzz target over the parsers of outside input.
FUZZ_SECONDS=${FUZZ_SECONDS:-15} bash scripts/fuzz.sh
