#!/usr/bin/env bash
# Configures and builds Kestrune into build/ (or the folder in $BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BUILD_DIR:-build}
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_WERROR=ON "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
