#!/usr/bin/env bash
# Runs a command with the services the tests need: a private session D-Bus,
# a private PulseAudio with virtual devices, and an X server (Xvfb).
# Each service is started only when its program is installed, and stopped at the end.
set -uo pipefail
D="$(mktemp -d /tmp/torvane-test-services.XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$D"
}
trap cleanup EXIT

export TORVANE_TEST_SERVICES_DIR="$D"
# A private runtime folder: Qt wants one (and says so for every test without it), and
# nothing of the tests then lands in the user's own.
mkdir -m 700 "$D/xdg" "$D/home"
export XDG_RUNTIME_DIR="$D/xdg"

if command -v Xvfb >/dev/null; then
  for n in $(seq 91 120); do
    [[ -e /tmp/.X$n-lock ]] && continue
    Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >"$D/xvfb.log" 2>&1 &
    pids+=($!)
    export DISPLAY=":$n"
    break
  done
fi

if command -v pulseaudio >/dev/null; then
  # module-pipe-source makes the FIFO itself (and refuses to load when it exists already).
  cat >"$D/test.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$D/native
load-module module-null-sink sink_name=test_speaker rate=48000 channels=2 sink_properties=device.description=TestSpeaker
load-module module-pipe-source source_name=test_mic file=$D/mic.fifo format=s16le rate=16000 channels=1 source_properties=device.description=TestMic
load-module module-null-sink sink_name=mic_feed rate=16000 channels=1 sink_properties=device.description=MicFeed
load-module module-remap-source source_name=test_mic2 master=mic_feed.monitor source_properties=device.description=TestMic2
load-module module-null-sink sink_name=mic_feed48 rate=48000 channels=1 sink_properties=device.description=MicFeed48
load-module module-remap-source source_name=test_mic48 master=mic_feed48.monitor source_properties=device.description=TestMic48
PA
  HOME="$D/home" pulseaudio --daemonize=no --system=false --exit-idle-time=-1 -n \
    -F "$D/test.pa" --log-target="file:$D/pulse.log" >/dev/null 2>&1 &
  pids+=($!)
  export PULSE_SERVER="unix:$D/native"
  export TORVANE_TEST_MIC_FIFO="$D/mic.fifo"
  for _ in $(seq 1 100); do
    pactl info >/dev/null 2>&1 && break
    sleep 0.1
  done
fi

if command -v dbus-daemon >/dev/null; then
  eval "$(dbus-launch --sh-syntax)"
  pids+=("$DBUS_SESSION_BUS_PID")
  # An unlocked keyring (Secret Service) with its files in the temporary folder, so the bus never
  # starts one on the user's own keyrings.
  if command -v gnome-keyring-daemon >/dev/null; then
    mkdir -p "$D/keyring/data" "$D/keyring/run"
    printf 'torvane-test' | HOME="$D/keyring" XDG_DATA_HOME="$D/keyring/data" XDG_RUNTIME_DIR="$D/keyring/run" \
      gnome-keyring-daemon --foreground --unlock --components=secrets >"$D/keyring.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 1 100); do
      dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true" && break
      sleep 0.05
    done
  fi
fi

"$@"
rc=$?
exit $rc
