#!/usr/bin/env bash
# Installs what is missing, makes a release build and starts the application.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$ROOT"

tools/setup-deps.sh

BUILD="$ROOT/build/release"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" --parallel "$(nproc)"

APP="$BUILD/bin/torvane"
if [[ -x "$APP" ]]; then
  exec "$APP" "$@"
fi
echo "run: built the libraries and tools in $BUILD/bin; the application executable is not part of this build yet."
ls "$BUILD/bin" 2>/dev/null || true
