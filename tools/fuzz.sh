#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs the JSON decoder fuzzer.
# Usage: tools/fuzz.sh [seconds]   (default 180)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build/fuzz"
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTORVANE_BUILD_FUZZ=ON -DTORVANE_BUILD_TESTS=OFF -DTORVANE_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" >/dev/null
cmake --build "$BUILD" --target JSONDecodeFuzzer
mkdir -p "$BUILD/corpus"
printf '{"a":[1,2.5,"x",null,true,{"b":{}}]}' >"$BUILD/corpus/seed1"
printf '[[[[1e400]]]]' >"$BUILD/corpus/seed2"
"$BUILD/bin/JSONDecodeFuzzer" -max_total_time="${1:-180}" -max_len=4096 "$BUILD/corpus"
