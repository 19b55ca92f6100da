#!/usr/bin/env bash
# The Linux package as a user gets it: built from a build folder (default build/ci), unpacked into a
# temporary root (never installed machine-wide), and run from there. Checks the shipped desktop
# entry and AppStream file, lintian, the dependencies, that the programs find their private ONNX
# Runtime and nothing of the build machine's prefix, that `sorrely` speaks with the small model,
# and that the desktop program starts its bundled sidecar, which then answers on its port.
# Needs an X display (scripts/test_services.sh; test.sh has it running) and port 7788 free.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD
start=$SECONDS

fail() {
  echo "package test: $*" >&2
  exit 1
}

build=${1:-build/ci}
deb=$(bash scripts/package.sh "$build" | tail -n 1)
root=$(mktemp -d)
desktop_pid=""
cleanup() {
  if [ -n "$desktop_pid" ]; then
    kill "$desktop_pid" 2>/dev/null || true
    wait "$desktop_pid" 2>/dev/null || true
  fi
  rm -rf "$root"
}
trap cleanup EXIT
dpkg-deb -x "$deb" "$root/pkg"
usr=$root/pkg/usr
private=$usr/lib/fernwick-desktop

# The shipped freedesktop files.
desktop-file-validate "$usr/share/applications/app.tessra.desktop.desktop"
appstreamcli validate --no-net --no-color "$usr/share/metainfo/app.tessra.desktop.metainfo.xml" >/dev/null ||
  appstreamcli validate --no-net --no-color "$usr/share/metainfo/app.tessra.desktop.metainfo.xml"
for size in 32x32 128x128 256x256; do
  icon=$usr/share/icons/hicolor/$size/apps/app.tessra.desktop.png
  [ "$(identify -format '%wx%h' "$icon")" = "$size" ] || fail "$icon is not $size"
done

# lintian: no errors (its warnings are printed).
if ! lintian_out=$(lintian --fail-on error --tag-display-limit 0 "$deb" 2>&1); then
  echo "$lintian_out" >&2
  fail "lintian reports errors on $deb"
fi
grep -v "running with root privileges" <<<"$lintian_out" || true

# Dependencies as dpkg-shlibdeps found them; the private runtime is not one of them.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libcurl4 libwebkit2gtk-4.1-0 libportaudio2 libsndfile1; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
if grep -qi onnxruntime <<<"$depends"; then fail "Depends names the private runtime: $depends"; fi

# Each program finds the runtime inside the tree, and none looks into the build machine's prefix.
for exe in "$usr/bin/sorrely" "$private/resources/tessra-tts-server/tessra-tts-server" \
  "$private/fernwick-desktop"; do
  if readelf -d "$exe" | grep -E 'R(UN)?PATH' | grep -q '/opt\|/work\|/build'; then
    fail "$exe has an absolute run path: $(readelf -d "$exe" | grep -E 'R(UN)?PATH')"
  fi
done
for exe in "$usr/bin/sorrely" "$private/resources/tessra-tts-server/tessra-tts-server"; do
  found=$(env -u LD_LIBRARY_PATH ldd "$exe" | awk '/libonnxruntime/ {print $3}')
  [ "$(realpath "$found")" = "$(realpath "$private/lib/libonnxruntime.so.1")" ] ||
    fail "$exe loads the runtime from '$found'"
done

# The command line from the unpacked tree, against the small model, with no hub to reach.
[ "$("$usr/bin/sorrely" version)" = "$("$build/speech/sorrely/cli/sorrely" version)" ] ||
  fail "sorrely version differs from the build's"
SORRELY_CACHE_DIR=$repo/testdata/sorrely-small HF_ENDPOINT=http://127.0.0.1:9 HOME=$root \
  "$usr/bin/sorrely" tts "Hello from the package." -o "$root/hello.wav" >/dev/null
[ "$(head -c 4 "$root/hello.wav")" = "RIFF" ] && [ "$(stat -c %s "$root/hello.wav")" -gt 1000 ] ||
  fail "sorrely tts wrote no WAV"

# The desktop program through its link on the PATH: it resolves its resources beside its real
# path, starts the bundled sidecar, and the sidecar (finding the runtime through its own run path
# and the small model in the desktop's data folder) answers on its fixed port.
[ -n "${DISPLAY:-}" ] || fail "no X display (start scripts/test_services.sh first)"
data=$root/data
mkdir -p "$data/app.tessra.desktop"
cp -r "$repo/testdata/sorrely-small" "$data/app.tessra.desktop/sorrely-models"
HOME=$root XDG_DATA_HOME=$data HF_ENDPOINT=http://127.0.0.1:9 \
  "$usr/bin/fernwick-desktop" 2>"$root/desktop.err" &
desktop_pid=$!
sidecar_pid=""
for _ in $(seq 1 300); do
  sidecar_pid=$(sed -n 's/^\[tts\] sidecar spawned (pid \([0-9]*\))$/\1/p' "$root/desktop.err")
  [ -n "$sidecar_pid" ] && break
  kill -0 "$desktop_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$sidecar_pid" ] || fail "the desktop program started no sidecar: $(cat "$root/desktop.err")"
[ "$(readlink "/proc/$sidecar_pid/exe")" = "$private/resources/tessra-tts-server/tessra-tts-server" ] ||
  fail "the sidecar runs $(readlink "/proc/$sidecar_pid/exe")"
healthy=""
for _ in $(seq 1 300); do
  if curl -fsS http://127.0.0.1:7788/v1/health >/dev/null 2>&1; then
    healthy=yes
    break
  fi
  sleep 0.1
done
[ -n "$healthy" ] || fail "the bundled sidecar did not answer on 127.0.0.1:7788: $(cat "$root/desktop.err")"
kill -TERM "$desktop_pid"
wait "$desktop_pid" || fail "the desktop program did not end cleanly on SIGTERM"
desktop_pid=""
if kill -0 "$sidecar_pid" 2>/dev/null; then fail "the sidecar outlived the desktop program"; fi

echo "package test: $(basename "$deb") passed in $((SECONDS - start)) s"
