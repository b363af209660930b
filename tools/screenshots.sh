#!/usr/bin/env bash
# Photographs the windows as the ui tests drive them (login steps, settings panes, main window
# states, the session picker, the updates menu) into docs/screenshots/. Run after ./test.sh has
# built build/test (or set TORVANE_TEST_BUILD). The pictures are small PNGs with a reduced
# palette; look at them before committing.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${TORVANE_TEST_BUILD:-$ROOT/build/test}"
OUT="$ROOT/docs/screenshots"
mkdir -p "$OUT"
# Pictures of states the tests no longer reach (or reach under another name) do not linger.
rm -f "$OUT"/*.png
export TORVANE_UI_SCREENSHOT_DIR="$OUT"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export LSAN_OPTIONS="suppressions=$ROOT/tools/lsan.supp:print_suppressions=0"
export QT_QPA_PLATFORM=offscreen
"$ROOT/tools/with-test-services.sh" ctest --test-dir "$BUILD" --output-on-failure -L ui --parallel 2 "$@"
ls -l "$OUT"
