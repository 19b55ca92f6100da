#!/usr/bin/env bash
# Builds everything and runs every test. Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/build_env.sh

# The code keeps one formatting style (.clang-format); a stray file fails the run early.
bash scripts/check_format.sh
# Includes in the desktop program point down the layers only (see the script).
bash scripts/check_includes.sh

cmake --preset ci >/dev/null
cmake --build --preset ci -j "$(nproc)"

# Services for the functional tests: a virtual display and a sound server with a null sink.
# The tests that need them fail, instead of skipping, when they are not usable
# (TESSRA_REQUIRE_SERVICES=0 turns that back into skips).
export TESSRA_REQUIRE_SERVICES=${TESSRA_REQUIRE_SERVICES:-1}
source scripts/test_services.sh
start_test_services
trap stop_test_services EXIT

# A run that found no test at all is a failure, not a pass.
ctest --preset ci -j "$(nproc)" --timeout 600 --no-tests=error

# The Linux package of this build, unpacked into a temporary folder and run from there.
bash scripts/tests/package_test.sh build/ci

# A short run of every fuzz target over the parsers of outside input.
FUZZ_SECONDS=${FUZZ_SECONDS:-15} bash scripts/fuzz.sh
