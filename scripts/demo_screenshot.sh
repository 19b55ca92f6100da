#!/usr/bin/env bash
# Makes docs/demo-window.png, the README's picture of the demo page: the demo's window test on the
# test display and sound server takes it after the page's self-test and a take.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build_env.sh
cmake --preset ci >/dev/null
cmake --build --preset ci --target fernwick_demo_tests
source scripts/test_services.sh
start_test_services
trap stop_test_services EXIT
mkdir -p docs
FERNWICK_DEMO_SCREENSHOT=$PWD/docs/demo-window.png TESSRA_REQUIRE_SERVICES=1 \
  build/ci/desktop/tests/fernwick_demo_tests --gtest_filter='Demo.*'
# Fewer colours make the picture a third of the size and look the same.
if [ -x /usr/bin/convert ]; then
  /usr/bin/convert docs/demo-window.png -strip -colors 256 PNG8:docs/demo-window.png
fi
echo "demo_screenshot.sh: wrote docs/demo-window.png ($(stat -c %s docs/demo-window.png) bytes)"
