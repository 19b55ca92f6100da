# Sourced by the test scripts: starts a virtual X display and a PulseAudio daemon with a null
# sink when none is there. A service that cannot start is left out; the tests that need it then
# report themselves skipped with the reason.

TEST_SERVICE_PIDS=()

start_test_services() {
  if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null 2>&1; then
    local display=:97
    Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp >/tmp/tessra-xvfb.log 2>&1 &
    TEST_SERVICE_PIDS+=($!)
    for _ in $(seq 1 50); do
      [ -e "/tmp/.X11-unix/X${display#:}" ] && break
      sleep 0.1
    done
    export DISPLAY=$display
  fi

  if command -v pulseaudio >/dev/null 2>&1 && ! pactl info >/dev/null 2>&1; then
    export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-/tmp/tessra-runtime}
    mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
    pulseaudio --daemonize=yes --exit-idle-time=-1 --disallow-exit --system=false \
      -n --load="module-native-protocol-unix" --load="module-null-sink sink_name=tessra_null" \
      --load="module-always-sink" >/tmp/tessra-pulse.log 2>&1 || true
    for _ in $(seq 1 50); do
      pactl info >/dev/null 2>&1 && break
      sleep 0.1
    done
    if pactl info >/dev/null 2>&1; then
      pactl set-default-sink tessra_null >/dev/null 2>&1 || true
      export TESSRA_PULSE_STARTED=1
    fi
  fi
}

stop_test_services() {
  if [ "${TESSRA_PULSE_STARTED:-}" = 1 ]; then pulseaudio --kill >/dev/null 2>&1 || true; fi
  for pid in "${TEST_SERVICE_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
}
