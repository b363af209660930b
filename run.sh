#!/usr/bin/env bash
# Installs what is missing, makes a release build and starts the application.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$ROOT"

tools/setup-deps.sh

# TORVANE_BUILD_DIR names another build folder; one that is configured already keeps its own
# configuration (a tree built for the tests, a release build with an update feed).
BUILD="${TORVANE_BUILD_DIR:-$ROOT/build/release}"
# A compiler cache shared by every checkout on the machine makes rebuilds of a fresh clone cheap.
if command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$ROOT")}" CCACHE_NOHASHDIR=1
fi
if [[ ! -f "$BUILD/CMakeCache.txt" ]]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVANE_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$BUILD" --parallel "$(nproc)"

APP="$BUILD/bin/torvane"
BACKEND="$BUILD/bin/torvane-backend"
if [[ -x "$APP" ]]; then
  # No account service named in the environment: start our own on a free loopback port for this
  # run (the application still prefers an address from its settings). Its sign-in codes appear here.
  if [[ -z "${TORVANE_ACCOUNT_URL:-}" && -z "${TORVANE_LOCAL_BACKEND_URL:-}" && -x "$BACKEND" ]]; then
    exec {BACKEND_OUT}< <(exec "$BACKEND" --port 0 --data "${XDG_DATA_HOME:-$HOME/.local/share}/torvane-backend")
    BACKEND_PID=$!
    trap 'kill "$BACKEND_PID" 2>/dev/null; wait "$BACKEND_PID" 2>/dev/null || true' EXIT
    # Its first line is the port.
    if ! read -r -t 10 PORT <&"$BACKEND_OUT" || [[ ! "$PORT" =~ ^[0-9]+$ ]]; then
      echo "run: torvane-backend did not start" >&2
      exit 1
    fi
    cat <&"$BACKEND_OUT" &
    export TORVANE_LOCAL_BACKEND_URL="http://127.0.0.1:$PORT"
    echo "run: local account service and live proxy on 127.0.0.1:$PORT (sign-in codes are printed below)"
    # The voice service key stays with the backend.
    env -u GEMINI_API_KEY "$APP" "$@" &
    APP_PID=$!
    # Stopping this script stops the application; its end (EXIT) stops the backend.
    trap 'kill "$APP_PID" 2>/dev/null' INT TERM HUP
    STATUS=0
    while kill -0 "$APP_PID" 2>/dev/null; do
      wait "$APP_PID" || STATUS=$?
    done
    exit "$STATUS"
  fi
  exec "$APP" "$@"
fi
echo "run: built the libraries and tools in $BUILD/bin; the application executable is not part of this build yet."
ls "$BUILD/bin" 2>/dev/null || true
