#!/usr/bin/env bash
# Configures and builds Kestrune into build/ (or the folder in $BUILD_DIR); $BUILD_TARGET
# builds one target only (the demo builds just kestrune-cli); $JOBS sets the job count (all
# processors unless given).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BUILD_DIR:-build}
jobs=${JOBS:-$(nproc)}
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_WERROR=ON "$@" >/dev/null
if [ -n "${BUILD_TARGET:-}" ]; then
  cmake --build "$dir" -j"$jobs" --target "$BUILD_TARGET"
else
  cmake --build "$dir" -j"$jobs"
fi
