#!/usr/bin/env bash
# Builds everything with the address and undefined-behaviour sanitizers (the asan preset, a Debug
# build in build/asan) and runs every test under them. The first sanitizer report ends the test
# program that made it, so that test fails. Installs what is missing first. Kept apart from
# scripts/test.sh because the second full build and the slower tests would take it past 30
# minutes on a fresh 2-core machine.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/build_env.sh

cmake --preset asan >/dev/null
cmake --build --preset asan -j "$(nproc)"

source scripts/test_services.sh
start_test_services
trap stop_test_services EXIT

ctest --preset asan -j "$(nproc)" --timeout 900
