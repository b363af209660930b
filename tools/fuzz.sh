#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a number of seconds, at low priority.
# Usage: tools/fuzz.sh [seconds per target] [target...]   (default 180 s, every target)
# Seeds come from tests/fuzz/seeds/<target>/ (the tests' fixtures); corpora grow in build/fuzz/corpus/.
# Inputs that fail land in build/fuzz/artifacts/; once mended, one goes to tests/fuzz/regressions/<target>/,
# which the test build replays with the seeds.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build/fuzz"
SECONDS_EACH="${1:-180}"
shift || true
ALL_TARGETS=(JSONDecodeFuzzer JSONDifferentialFuzzer UpdateFeedFuzzer AccountAnswerFuzzer CodexAppServerLinesFuzzer CodexGitStatusFuzzer LiveServerMessageFuzzer
  CodexToolCallFuzzer)
[[ $# -gt 0 ]] && TARGETS=("$@") || TARGETS=("${ALL_TARGETS[@]}")

# -fno-sanitize=function: clang 14 cannot emit that check's prologue data for coroutines instrumented
# for the fuzzer ("Cannot represent a difference across sections").
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTORVANE_BUILD_FUZZ=ON -DTORVANE_BUILD_TESTS=OFF -DTORVANE_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function" \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function" >/dev/null
cmake --build "$BUILD" --target "${TARGETS[@]}"

# Extra libFuzzer options per target.
options() {
  case "$1" in
    UpdateFeedFuzzer) echo "-max_len=16384 -dict=$ROOT/tests/fuzz/update-feed.dict" ;;
    LiveServerMessageFuzzer) echo "-max_len=8192 -dict=$ROOT/tests/fuzz/live-server-message.dict" ;;
    JSON*) echo "-max_len=4096 -dict=$ROOT/tests/fuzz/json.dict" ;;
    CodexAppServerLinesFuzzer) echo "-max_len=16384" ;;
    CodexToolCallFuzzer) echo "-max_len=4096 -dict=$ROOT/tests/fuzz/codex-tools.dict" ;;
    *) echo "-max_len=4096" ;;
  esac
}

# A target that fails (crash, leak, hang) does not stop the others; the run fails at the end.
failed=()
for target in "${TARGETS[@]}"; do
  corpus="$BUILD/corpus/$target"
  mkdir -p "$corpus" "$BUILD/artifacts"
  seeds="$ROOT/tests/fuzz/seeds/$target"
  [[ -d "$seeds" ]] && cp -n "$seeds"/* "$corpus"/ 2>/dev/null || true
  echo "== $target (${SECONDS_EACH} s)"
  # shellcheck disable=SC2046
  nice -n 10 "$BUILD/bin/$target" -max_total_time="$SECONDS_EACH" $(options "$target") -print_final_stats=1 \
    -artifact_prefix="$BUILD/artifacts/$target-" "$corpus" || failed+=("$target")
done
if ((${#failed[@]})); then
  echo "failed: ${failed[*]} (inputs in $BUILD/artifacts/)" >&2
  exit 1
fi
