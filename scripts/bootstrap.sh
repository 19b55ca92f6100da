#!/usr/bin/env bash
# Installs everything the build, the programs and the tests need on Debian 12.
# Idempotent: a second run only checks and returns.
set -euo pipefail

ORT_PREFIX=${ORT_PREFIX:-/opt/onnxruntime}
ORT_VERSION=${ORT_VERSION:-1.30.0}
# SHA-256 of the npm package onnxruntime-node-$ORT_VERSION.tgz: the runtime library is native code
# from a registry, so it is only used when it is exactly the package this project was tested with.
# Set ORT_SHA256 with ORT_VERSION to take another release.
ORT_SHA256=${ORT_SHA256:-6e3390d6b783e7be946fad629292799da28d0b42f84856e50d2c1b0383291e75}

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

APT_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git curl ca-certificates
  libsndfile1-dev portaudio19-dev libcurl4-openssl-dev libcpp-httplib-dev
  nlohmann-json3-dev libcli11-dev libspdlog-dev libfmt-dev libutf8proc-dev
  libboost1.81-dev libsoxr-dev libmp3lame-dev libopusenc-dev mpg123 opus-tools
  libgtk-3-dev libwebkit2gtk-4.1-dev libpulse-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format
  xvfb xauth libx11-dev libxtst-dev pulseaudio pulseaudio-utils sox libasound2-plugins
  python3-onnx python3-numpy

  imagemagick
  xdg-utils
  openssl python3
  wrk
  dpkg-dev file desktop-file-utils appstream lintian
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# npm fetches the ONNX Runtime package; this machine kind ships Node.js, others get Debian's.
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "bootstrap: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# ONNX Runtime: the official runtime library from the npm package and the C/C++ API headers from
# Debian's newer suite, assembled into one prefix. Nothing from the newer suite is installed
# system-wide.
if [ ! -f "$ORT_PREFIX/lib/libonnxruntime.so.1" ] || [ ! -f "$ORT_PREFIX/include/onnxruntime_cxx_api.h" ]; then
  echo "bootstrap: assembling ONNX Runtime into $ORT_PREFIX"
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  case "$(uname -m)" in
    x86_64) ort_arch=x64 ;;
    aarch64) ort_arch=arm64 ;;
    *) echo "bootstrap: unsupported architecture $(uname -m)" >&2; exit 1 ;;
  esac
  mkdir -p "$tmp/lists/partial" "$tmp/x"
  # The newer suite comes from the same mirror as this machine's own packages.
  if ! mirror=$("$(dirname "${BASH_SOURCE[0]}")/apt_mirror.sh"); then
    echo "bootstrap: cannot fetch the ONNX Runtime headers without a Debian mirror in the apt sources" >&2
    exit 1
  fi
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror trixie main" > "$tmp/sources.list"
  opts=(-o Dir::Etc::sourcelist="$tmp/sources.list" -o Dir::Etc::sourceparts=/dev/null -o Dir::State::Lists="$tmp/lists")
  apt-get "${opts[@]}" update -qq
  (cd "$tmp" && apt-get "${opts[@]}" download libonnxruntime-dev)
  dpkg-deb -x "$tmp"/libonnxruntime-dev_*.deb "$tmp/x"
  (cd "$tmp" && npm pack --silent "onnxruntime-node@$ORT_VERSION" >/dev/null)
  if ! echo "$ORT_SHA256  $(echo "$tmp"/onnxruntime-node-*.tgz)" | sha256sum --check --status; then
    echo "bootstrap: onnxruntime-node-$ORT_VERSION.tgz does not have the expected SHA-256" \
      "($ORT_SHA256); refusing to install it" >&2
    exit 1
  fi
  tar -xzf "$tmp"/onnxruntime-node-*.tgz -C "$tmp"
  $SUDO mkdir -p "$ORT_PREFIX/include" "$ORT_PREFIX/lib"
  $SUDO cp "$tmp"/x/usr/include/onnxruntime/*.h "$ORT_PREFIX/include/"
  $SUDO cp "$tmp/package/bin/napi-v6/linux/$ort_arch/libonnxruntime.so.1" "$ORT_PREFIX/lib/"
  $SUDO ln -sf libonnxruntime.so.1 "$ORT_PREFIX/lib/libonnxruntime.so"
  rm -rf "$tmp"
  trap - EXIT
fi

# The OpenAI client library, for the test that speaks to the speech server as such a client does.
NODE_PREFIX=${NODE_PREFIX:-/opt/tessra-node}
OPENAI_NODE_VERSION=5.23.2
if [ ! -f "$NODE_PREFIX/node_modules/openai/package.json" ] ||
   ! grep -q "\"version\": \"$OPENAI_NODE_VERSION\"" "$NODE_PREFIX/node_modules/openai/package.json"; then
  echo "bootstrap: installing openai@$OPENAI_NODE_VERSION into $NODE_PREFIX"
  $SUDO npm install --silent --prefix "$NODE_PREFIX" --no-audit --no-fund --ignore-scripts \
    "openai@$OPENAI_NODE_VERSION"
fi
