#!/usr/bin/env bash
# Shows the desktop program working: builds fernwick-desktop if needed, serves the demo page
# (desktop/demo) at the development front-end address http://localhost:3000/app, starts the
# program on it and, when its window closes, stops the page server it started.
#
#   bash scripts/demo.sh
#
# Needs a display (DISPLAY) and uses the session's sound server. FERNWICK_DESKTOP names a built
# program to use instead of building one; FERNWICK_DEMO_DATA the program's data folder when it
# needs one of its own (below; default build/demo-data); FERNWICK_DEMO_SERVER_LOG a file for the
# page server's request log.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

say() { echo "demo.sh: $*"; }
fail() {
  echo "demo.sh: $*" >&2
  exit 1
}

if [ -z "${DISPLAY:-}" ]; then
  fail "no display: DISPLAY is not set. The demo opens a window; run it in a desktop session,
  or on a virtual display:  Xvfb :99 & DISPLAY=:99 bash scripts/demo.sh"
fi

# The front-end port must be free: the page server takes it.
port_answers() {
  python3 - "$1" <<'EOF'
import socket, sys
s = socket.socket()
s.settimeout(1)
sys.exit(0 if s.connect_ex(("127.0.0.1", int(sys.argv[1]))) == 0 else 1)
EOF
}
if port_answers 3000; then
  fail "port 3000 is in use (a web app's development server?). The demo serves its page at
  http://localhost:3000/app, the address the program loads: stop that server and try again."
fi

if [ -n "${FERNWICK_DESKTOP:-}" ]; then
  exe=$FERNWICK_DESKTOP
  [ -x "$exe" ] || fail "FERNWICK_DESKTOP=$exe is not a program"
else
  say "building fernwick-desktop (build/ci; quick when it is up to date)"
  source scripts/build_env.sh
  cmake --preset ci >/dev/null
  cmake --build --preset ci --target fernwick-desktop
  exe=$repo/build/ci/desktop/src/app/fernwick-desktop
fi

# Speech: the program gives its sidecar the model cache in its data folder. Where no model is
# there (these machines cannot reach the model hub), the program gets a data folder of its own
# under build/ with a copy of the generated test model, whose audio is tones shaped by the text.
data_home=${XDG_DATA_HOME:-$HOME/.local/share}
case "$data_home" in /*) ;; *) data_home=$HOME/.local/share ;; esac
models=$data_home/app.tessra.desktop/sorrely-models
has_model() {
  local f
  for f in duration_predictor text_encoder vector_estimator vocoder; do
    [ -f "$1/onnx/$f.onnx" ] || return 1
  done
}
if ! has_model "$models"; then
  data_home=${FERNWICK_DEMO_DATA:-$repo/build/demo-data}
  demo_models=$data_home/app.tessra.desktop/sorrely-models
  if ! has_model "$demo_models"; then
    mkdir -p "$demo_models"
    cp -R "$repo/testdata/sorrely-small/." "$demo_models/"
  fi
  export XDG_DATA_HOME=$data_home
  say "no speech model in $models: speech uses the generated test model (tones, not words),"
  say "with the program's data in $data_home"
fi

# The page server: the demo folder as /app on the front-end port.
work=$(mktemp -d)
server=""
program=""
cleanup() {
  trap - EXIT INT TERM
  if [ -n "$program" ] && kill -0 "$program" 2>/dev/null; then
    kill -TERM "$program" 2>/dev/null || true
    wait "$program" 2>/dev/null || true
  fi
  if [ -n "$server" ]; then
    kill -TERM "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir "$work/site"
ln -s "$repo/desktop/demo" "$work/site/app"
python3 -m http.server 3000 --bind 127.0.0.1 --directory "$work/site" >"${FERNWICK_DEMO_SERVER_LOG:-$work/server.log}" 2>&1 &
server=$!
for _ in $(seq 1 50); do
  port_answers 3000 && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
port_answers 3000 || fail "the page server did not start: $(cat "${FERNWICK_DEMO_SERVER_LOG:-$work/server.log}")"
say "serving desktop/demo at http://localhost:3000/app (page server pid $server)"

"$exe" &
program=$!
say "fernwick-desktop runs as pid $program; close its window to end the demo"
status=0
wait "$program" || status=$?
program=""
if [ "$status" = 101 ]; then
  fail "fernwick-desktop could not start (status 101): see its message above. Without a usable
  display it says \"cannot open a display\"."
fi
say "the window closed; the page server is stopped"
exit "$status"
