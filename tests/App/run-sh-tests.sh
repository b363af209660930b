#!/usr/bin/env bash
# ./run.sh from a fresh copy of the checkout, as a new user runs it: on a private X server, bus and
# keyring, in a scratch HOME, with no account service configured. The login window comes up, a
# sign-in typed with the code run.sh prints reaches the main window, which connects through the
# backend with that sign-in (the backend, having no voice-service key, refuses the socket only
# after accepting the login token), and quitting the application ends run.sh and the
# torvane-backend it started. A second start connects with the kept sign-in; stopping run.sh then
# stops the application and the backend as well.
# The copy builds in an already built tree (TORVANE_BUILD_DIR): a whole build per run would not
# fit the test run's time; the build of a fresh clone is what ./test.sh does anyway.
# Usage: run-sh-tests.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
SRC="$(cd "$1" && pwd)"
BUILD="$(cd "$2" && pwd)"
EMAIL="newcomer@example.com"

for tool in Xvfb xdotool import dbus-daemon dbus-send gnome-keyring-daemon git; do
  command -v "$tool" >/dev/null || { echo "not installed: $tool"; exit 77; }
done
# The tree must be built already: run.sh would otherwise build it under the other running tests.
if ! cmake --build "$BUILD" -- -n | grep -q "no work to do"; then
  echo "FAILED: $BUILD is not up to date; build it first"
  exit 1
fi

T="$(mktemp -d /tmp/torvane-run-sh.XXXXXX)"
pids=()
groups=()
cleanup() {
  # Whatever a run.sh left behind in its process group, then our own services.
  for g in "${groups[@]}"; do kill -- -"$g" 2>/dev/null; done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$T"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*"
  echo "--- run.sh output"
  cat "$T/run.log" 2>/dev/null
  exit 1
}

# Polls a command until it succeeds; false after SECONDS seconds.
wait_for() {  # seconds, command...
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

# The checkout as a clone holds it: tracked and new files, no build folders, no .deps.
mkdir -p "$T/clone" "$T/home" "$T/run"
chmod 700 "$T/run"
(cd "$SRC" && git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [[ -e "$f" ]] && printf '%s\0' "$f"; done |
  tar --null -T - -cf -) | tar -xf - -C "$T/clone" || fail "could not copy the checkout"
[[ ! -e "$T/clone/.deps" && ! -e "$T/clone/build" ]] || fail "the copy is not fresh"

# The npm packages come from the machine's cache, as they would for a clone.
CACHE="$(dirname "$(dirname "$(readlink -f "$SRC/.deps/codex-0.177.3")")")"
[[ -d "$CACHE" ]] || fail "no package cache behind $SRC/.deps (tools/setup-deps.sh)"

echo "${SECONDS}s: copied"
# A private X server, session bus and unlocked keyring.
Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp >"$T/display" 2>"$T/xvfb.log" &
pids+=($!)
wait_for 20 grep -q '[0-9]' "$T/display" || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$T/display")"
dbus-daemon --session --nofork --print-address=1 >"$T/bus" 2>/dev/null &
pids+=($!)
wait_for 20 grep -q . "$T/bus" || fail "dbus-daemon did not start"
export DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$T/bus")"
mkdir -p "$T/keyring/data" "$T/keyring/run"
chmod 700 "$T/keyring/run"
printf 'torvane-test' | HOME="$T/keyring" XDG_DATA_HOME="$T/keyring/data" XDG_RUNTIME_DIR="$T/keyring/run" \
  gnome-keyring-daemon --foreground --unlock --components=secrets >"$T/keyring.log" 2>&1 &
pids+=($!)
keyring_up() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"
}
wait_for 20 keyring_up || fail "the keyring did not start"

# A new user's environment: nothing configured, every folder a scratch one.
export HOME="$T/home" XDG_CONFIG_HOME="$T/home/.config" XDG_DATA_HOME="$T/home/.local/share" \
  XDG_CACHE_HOME="$T/home/.cache" XDG_RUNTIME_DIR="$T/run" CODEX_HOME="$T/home/.codex" TMPDIR="$T/home"
export TORVANE_DEPS_CACHE="$CACHE" TORVANE_BUILD_DIR="$BUILD" QT_QPA_PLATFORM=xcb
unset TORVANE_ACCOUNT_URL TORVANE_LOCAL_BACKEND_URL TORVANE_LIVE_PROXY_URL GEMINI_API_KEY TERMINAL
# Judged here are the windows and the processes; the store's own tests check leaks.
# libxkbcommon-x11 strndup()s atom names that are not NUL-terminated at the end of an X reply,
# which the strict string check reports.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0:strict_string_checks=0"

windows() { xdotool search --onlyvisible --name "$1" 2>/dev/null | tail -n1; }
has_window() { [[ -n "$(windows "$1")" ]]; }
no_window() { [[ -z "$(windows "$1")" ]]; }
focus() { xdotool windowraise "$1" && xdotool windowfocus --sync "$1"; }
running() { kill -0 "$RUN_PID" 2>/dev/null; }
stopped() { ! running; }
backend_port() { sed -n 's/^run: local account service and live proxy on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$T/run.log"; }
# What run.sh started (itself, the backend, the application and its codex child) carries a mark
# in its environment.
MARK="TORVANE_RUN_SH_TEST=$T"
leftovers() {
  local f
  for f in $(grep -lzxF "$MARK" /proc/[0-9]*/environ 2>/dev/null); do
    echo "$(tr '\0' ' ' 2>/dev/null <"${f%/environ}/cmdline")"
  done
}
nothing_left() { [[ -z "$(leftovers)" ]]; }
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
look() { import -window "$1" rgb:- 2>/dev/null | md5sum; }
# The window looks different from $2 and the same twice a quarter second apart.
new_look() {
  local first second
  first="$(look "$1")"
  sleep 0.25
  second="$(look "$1")"
  [[ "$first" == "$second" && "$first" != "$2" ]]
}
# The backend accepted the login token and then refused the socket for want of a voice key.
refusals() { grep -c 'Live proxy refused a socket: GEMINI_API_KEY is not set' "$T/run.log"; }
connected_times() { (($(refusals) >= $1)); }

start_run_sh() {
  : >"$T/run.log"
  # Its own process group, so that a failed test can end everything it started.
  env "$MARK" setsid "$T/clone/run.sh" >"$T/run.log" 2>&1 </dev/null &
  RUN_PID=$!
  groups+=("$RUN_PID")
  # setup-deps.sh and the (up-to-date) build come first; then the backend prints its port.
  wait_for 300 grep -q '^run: local account service' "$T/run.log" || fail "run.sh started no account service"
  PORT="$(backend_port)"
  [[ -n "$PORT" ]] && listening "$PORT" || fail "nothing listens on the port run.sh printed"
  [[ -L "$T/clone/.deps/codex-0.177.3" ]] || fail "run.sh did not link the npm packages into the copy"
  echo "${SECONDS}s: run.sh started the backend"
}

# First start: signed out, the login window within a minute.
start_run_sh
wait_for 60 has_window '^Login$' || fail "no login window within a minute"
echo "${SECONDS}s: login window"
LOGIN="$(windows '^Login$')"
focus "$LOGIN" || fail "could not focus the login window"
xdotool type --delay 40 "$EMAIL" || fail "could not type the address"
EMAIL_LOOK="$(look "$LOGIN")"
xdotool key Return || fail "could not press Return"
wait_for 30 grep -qE "Sign-in code for $EMAIL: [0-9]{6}" "$T/run.log" || fail "run.sh printed no sign-in code"
CODE="$(grep -oE "Sign-in code for $EMAIL: [0-9]{6}" "$T/run.log" | tail -n1 | grep -oE '[0-9]{6}$')"
# The code step has its own field, focused; the sixth digit submits it.
wait_for 30 new_look "$LOGIN" "$EMAIL_LOOK" || fail "the code step did not come"
xdotool type --delay 80 "$CODE" || fail "could not type the code"
wait_for 60 no_window '^Login$' || fail "the login window stayed after the right code"
wait_for 60 has_window '^Codex$' || fail "no main window after the sign-in"
wait_for 60 connected_times 1 || fail "the main window did not connect with the sign-in"
echo "${SECONDS}s: signed in and connected"

# Quitting the application ends run.sh and its backend.
MAIN="$(windows '^Codex$')"
focus "$MAIN" && xdotool key ctrl+q || fail "could not press ctrl+q"
echo "${SECONDS}s: ctrl+q"
wait_for 60 stopped || fail "run.sh went on after the application quit"
echo "${SECONDS}s: run.sh ended"
wait "$RUN_PID"
STATUS=$?
((STATUS == 0)) || fail "run.sh ended with status $STATUS"
wait_for 30 nothing_left || fail "still running after run.sh ended: $(leftovers)"
echo "${SECONDS}s: quit"
listening "$PORT" && fail "the backend still listens on $PORT"

# Second start: the kept sign-in connects at launch. Stopping run.sh (as closing its terminal or
# kill does) stops the application and the backend.
start_run_sh
wait_for 60 has_window '^Codex$' || fail "no main window on the second start"
wait_for 60 connected_times 1 || fail "the kept sign-in did not connect"
kill -TERM "$RUN_PID"
wait_for 60 stopped || fail "run.sh went on after SIGTERM"
wait_for 30 nothing_left || fail "still running after run.sh was stopped: $(leftovers)"
echo "run.sh: login window, sign-in, main window, quit and stop all as expected"
