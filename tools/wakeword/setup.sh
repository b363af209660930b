#!/usr/bin/env bash
# Prepares training of the wake phrase model: what the build needs (tools/setup-deps.sh), the
# speech synthesizers and audio tools the training uses, and a release build of the feature tool
# in build/wakeword. Then, from the checkout's root:
#   /usr/bin/python3 tools/wakeword/train.py all
#   /usr/bin/python3 tools/wakeword/evaluate.py [--model resources/models/torvane_v8.onnx]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
SETUP_RETRY="tools/wakeword/setup.sh"
# shellcheck source=tools/setup-common.sh
source "$ROOT/tools/setup-common.sh"

"$ROOT/tools/setup-deps.sh"

# Debian's Python with numpy and onnx (the training fits and writes the model), sox for audio.
TRAINING_PACKAGES=(python3 python3-numpy python3-onnx sox)
# The synthetic voices speaking the training phrases (three synthesis methods: espeak-ng's formant
# voices, flite's unit-selection and statistical ones, festival's diphone and HTS ones); a new voice
# is one more package here. The word list is where near words are looked for.
VOICE_PACKAGES=(espeak-ng flite festival festvox-kallpc16k festvox-kdlpc16k festvox-us-slt-hts wamerican)
setup_apt_install "${TRAINING_PACKAGES[@]}" "${VOICE_PACKAGES[@]}"

BUILD="$ROOT/build/wakeword"
if command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$ROOT")}" CCACHE_NOHASHDIR=1
fi
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVANE_BUILD_TESTS=OFF \
  -DTORVANE_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target torvane-wakeword-features
echo "setup: ready to train: /usr/bin/python3 tools/wakeword/train.py all; then tools/wakeword/evaluate.py"
