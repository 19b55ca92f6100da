#!/usr/bin/env bash
# The main job: builds the speech engine's command line and speaks a sentence into out.wav.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build_env.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target sorrely
sorrely=build/default/speech/sorrely/cli/sorrely

# The default model is downloaded into ~/.cache/sorrely3 on first use. Where none is cached
# (these machines cannot reach the model hub) the small generated test model stands in.
if [ -z "${SORRELY_CACHE_DIR:-}" ]; then
  cache="$HOME/.cache/sorrely3"
  complete=1
  for f in duration_predictor text_encoder vector_estimator vocoder; do
    [ -f "$cache/onnx/$f.onnx" ] || complete=0
  done
  if [ "$complete" = 0 ]; then
    export SORRELY_CACHE_DIR="$PWD/testdata/sorrely-small"
    echo "run.sh: no model cached in $cache; using the small test model (SORRELY_CACHE_DIR=$SORRELY_CACHE_DIR)."
    echo "run.sh: that model is generated for tests: its audio is tones shaped by the text, not real speech."
  fi
fi

"$sorrely" tts "Hello, welcome to the world!" -o out.wav
echo "run.sh: wrote $PWD/out.wav"
