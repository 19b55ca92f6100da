#!/usr/bin/env bash
# Builds the Linux package (.deb) of both programs and prints its path on the last line.
#
#   bash scripts/package.sh            a Release build in build/package (the production front end)
#   bash scripts/package.sh build/ci   packages an existing configured build as it is (the test
#                                      run does this with its own build)
#
# The package's dependencies come from the shared libraries the programs link (dpkg-shlibdeps);
# ONNX Runtime's library travels inside it, found through the programs' relative run paths.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/build_env.sh

if [ $# -eq 0 ]; then
  build=build/package
  cmake --preset package >/dev/null
  cmake --build --preset package -j "$(nproc)"
else
  build=$1
  cmake --build "$build" -j "$(nproc)" \
    --target fernwick-desktop sorrely tessra-tts-server tessra_package_changelog
fi

rm -f "$build"/package/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/package/*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "package: expected one .deb in $build/package, found: ${debs[*]}" >&2
  exit 1
fi
realpath "${debs[0]}"
