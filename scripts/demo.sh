#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The main job, headless: installs what is needed, builds Kestrune, and recovers the lost files
# of the bundled sample camera card (photos and documents deleted, and a whole earlier set of
# folders and files that a quick re-format took away) into build/sample/recovered.
# It builds both programs and everything `cmake --install build` installs (manual pages, icons),
# but not the tests: ./build/kestrune and the install work after it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh runtime
targets="kestrune-cli kestrune_docs"
# The desktop program and its icons, unless the build leaves the desktop program out.
if ! grep -q '^KESTRUNE_GUI:BOOL=OFF' build/CMakeCache.txt 2>/dev/null; then
  targets+=" kestrune kestrune_icons"
fi
BUILD_DIR=build BUILD_TARGET=$targets bash scripts/build.sh
mkdir -p build/sample
xz -dc samples/sample-card.img.xz > build/sample/sample-card.img
chmod 0444 build/sample/sample-card.img   # Kestrune only ever reads what it scans
cli=build/kestrune-cli
echo "== Disks and partitions on this machine"
"$cli" list --all || true
echo
echo "== The sample card"
"$cli" info build/sample/sample-card.img
echo
echo "== Recovering its lost files into build/sample/recovered"
rm -rf build/sample/recovered
"$cli" recover build/sample/sample-card.img --to build/sample/recovered --fresh
echo
echo "== What came back"
(cd build/sample/recovered && find . -type f | sort | sed 's|^\./|  |')
sums=$(find build/sample/recovered -type f -exec sha256sum {} + | cut -d' ' -f1)
lost=0 back=0
while IFS='|' read -r state path size sum; do
  [ "$state" = live ] && continue
  lost=$((lost + 1))
  case "$sums" in *"$sum"*) back=$((back + 1)) ;; *) echo "  not back: $path" ;; esac
done < samples/sample-card.manifest
echo "$back of the card's $lost lost files (deleted, or lost to the re-format) are back byte for byte."
