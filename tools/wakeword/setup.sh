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
# The synthetic voices speaking the phrases (trained on: espeak-ng's formant voices, flite's
# unit-selection and statistical ones, MBROLA's diphone ones; held out: festival's diphone and HTS
# ones, RHVoice's and SVOX Pico's statistical ones); a new voice is one more package here. The word
# list is where near words are looked for.
VOICE_PACKAGES=(espeak-ng flite festival festvox-kallpc16k festvox-kdlpc16k festvox-us-slt-hts wamerican)
# RHVoice, Pico and the MBROLA databases are in Debian's non-free section (their voice data cannot
# be rebuilt from source; RHVoice's voices used are under LGPL-2.1+, Pico's under Apache-2.0, and the
# MBROLA databases may be used to synthesise speech with the MBROLA program but not be sold or be part
# of a product that is sold): it is added to apt's sources when missing.
NONFREE_PACKAGES=(rhvoice rhvoice-english libttspico-utils mbrola)
for db in us1 us2 us3 en1 af1 nl2 fr1 fr4 de1 de2 de3 de4 de5 de6 gr2 hu1 pl1 ro1 sw1 sw2; do
  NONFREE_PACKAGES+=("mbrola-$db")
done
nonfree_known=1
for p in "${NONFREE_PACKAGES[@]}"; do
  setup_is_installed "$p" || [ -n "$(apt-cache madison "$p" 2>/dev/null)" ] || nonfree_known=0
done
if ((!nonfree_known)); then
  . /etc/os-release
  echo "setup: adding Debian's non-free section to apt's sources for RHVoice, Pico and MBROLA"
  printf 'Types: deb\nURIs: http://deb.debian.org/debian\nSuites: %s\nComponents: non-free\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    "$VERSION_CODENAME" | setup_as_root tee /etc/apt/sources.list.d/torvane-wakeword-non-free.sources >/dev/null
  SETUP_APT_UPDATED=0
fi
setup_apt_install "${TRAINING_PACKAGES[@]}" "${VOICE_PACKAGES[@]}" "${NONFREE_PACKAGES[@]}"

BUILD="$ROOT/build/wakeword"
if command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$ROOT")}" CCACHE_NOHASHDIR=1
fi
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVANE_BUILD_TESTS=OFF \
  -DTORVANE_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target torvane-wakeword-features
echo "setup: ready to train: /usr/bin/python3 tools/wakeword/train.py all; then tools/wakeword/evaluate.py"
