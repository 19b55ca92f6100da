# Sourced by the test scripts: makes sure a virtual X display and a PulseAudio daemon with a null
# sink are there for the functional tests, and stops on exit only what it started itself.
#
# - Display: an X display already named by DISPLAY is used as it is. Otherwise Xvfb :97 is used
#   (TESSRA_XVFB_DISPLAY names another number), started here unless a live server already holds
#   it. TESSRA_DISPLAY_STARTED=1 is exported once there is a display.
# - Sound: always a daemon of the test runtime folder (TESSRA_RUNTIME_DIR, default
#   /tmp/tessra-runtime, exported as XDG_RUNTIME_DIR before anything asks for a daemon), never a
#   desktop session's own, so that no test plays into a real loudspeaker. A daemon already
#   running there is used; otherwise one is started. Either way its default sink is the null sink
#   tessra_null. TESSRA_PULSE_STARTED=1 is exported once it answers.
# A service that cannot start is reported here; the tests that need it then fail when
# TESSRA_REQUIRE_SERVICES=1 (scripts/test.sh sets it) and are skipped otherwise.

TEST_SERVICE_PIDS=()
TESSRA_OWNS_PULSE=0

_tessra_display_alive() {
  # The lock file of display :N holds its server's process id.
  local n=$1 pid
  [ -e "/tmp/.X11-unix/X$n" ] && [ -r "/tmp/.X$n-lock" ] || return 1
  pid=$(tr -d ' \n' <"/tmp/.X$n-lock" 2>/dev/null)
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null
}

start_test_services() {
  if [ -z "${DISPLAY:-}" ]; then
    local n=${TESSRA_XVFB_DISPLAY:-97}
    if ! _tessra_display_alive "$n"; then
      if command -v Xvfb >/dev/null 2>&1; then
        rm -f "/tmp/.X11-unix/X$n" "/tmp/.X$n-lock"
        # -noreset: by default the server resets when its last client leaves and refuses new
        # connections meanwhile, so a test starting right after another one ends cannot connect.
        Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp -noreset >/tmp/tessra-xvfb.log 2>&1 </dev/null &
        local xvfb=$!
        for _ in $(seq 1 100); do
          _tessra_display_alive "$n" && break
          kill -0 "$xvfb" 2>/dev/null || break
          sleep 0.1
        done
        if _tessra_display_alive "$n"; then
          TEST_SERVICE_PIDS+=("$xvfb")
        else
          echo "test services: Xvfb :$n did not start (see /tmp/tessra-xvfb.log)" >&2
        fi
      else
        echo "test services: Xvfb is not installed" >&2
      fi
    fi
    _tessra_display_alive "$n" && export DISPLAY=":$n"
  fi
  [ -n "${DISPLAY:-}" ] && export TESSRA_DISPLAY_STARTED=1

  export XDG_RUNTIME_DIR=${TESSRA_RUNTIME_DIR:-/tmp/tessra-runtime}
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  # PULSE_SERVER would point the clients elsewhere than the daemon checked and started here.
  unset PULSE_SERVER
  if ! command -v pulseaudio >/dev/null 2>&1 || ! command -v pactl >/dev/null 2>&1; then
    echo "test services: pulseaudio or pactl is not installed" >&2
    return 0
  fi
  if ! pactl info >/dev/null 2>&1; then
    pulseaudio --daemonize=yes --exit-idle-time=-1 --disallow-exit --system=false \
      -n --load="module-native-protocol-unix" --load="module-null-sink sink_name=tessra_null" \
      --load="module-always-sink" >/tmp/tessra-pulse.log 2>&1 && TESSRA_OWNS_PULSE=1
    for _ in $(seq 1 50); do
      pactl info >/dev/null 2>&1 && break
      sleep 0.1
    done
  fi
  if pactl info >/dev/null 2>&1; then
    if ! pactl list short sinks 2>/dev/null | awk '{print $2}' | grep -qx tessra_null; then
      pactl load-module module-null-sink sink_name=tessra_null >/dev/null 2>&1 || true
    fi
    pactl set-default-sink tessra_null >/dev/null 2>&1 || true
    export TESSRA_PULSE_STARTED=1
  else
    echo "test services: no PulseAudio daemon (see /tmp/tessra-pulse.log)" >&2
  fi
}

stop_test_services() {
  if [ "$TESSRA_OWNS_PULSE" = 1 ]; then pulseaudio --kill >/dev/null 2>&1 || true; fi
  for pid in "${TEST_SERVICE_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${TEST_SERVICE_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
}
