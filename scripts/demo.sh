#!/usr/bin/env bash
# The main job, headless: installs what is needed, builds Kestrune, unpacks the bundled sample
# camera card and shows what Kestrune makes of it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh runtime
BUILD_DIR=build bash scripts/build.sh -DKESTRUNE_TESTS=OFF -DKESTRUNE_BENCH=OFF
mkdir -p build/sample
xz -dc samples/sample-card.img.xz > build/sample/sample-card.img
cli=build/kestrune-cli
echo "== Disks and partitions on this machine"
"$cli" list --all || true
echo
echo "== The sample card image"
"$cli" info build/sample/sample-card.img
if "$cli" --help 2>/dev/null | grep -q '^ *recover'; then
  echo
  echo "== Recovering the sample card's lost files into build/sample/recovered"
  rm -rf build/sample/recovered
  "$cli" recover build/sample/sample-card.img --to build/sample/recovered
fi
