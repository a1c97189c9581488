#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Configures and builds Kestrune into build/ (or the folder in $BUILD_DIR); $BUILD_TARGET
# builds only the targets it names, separated by blanks (the demo builds the programs and what
# `cmake --install` installs, not the tests); $JOBS sets the job count (all processors unless
# given).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BUILD_DIR:-build}
jobs=${JOBS:-$(nproc)}
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_WERROR=ON "$@" >/dev/null
if [ -n "${BUILD_TARGET:-}" ]; then
  read -r -a targets <<<"$BUILD_TARGET"
  cmake --build "$dir" -j"$jobs" --target "${targets[@]}"
else
  cmake --build "$dir" -j"$jobs"
fi
