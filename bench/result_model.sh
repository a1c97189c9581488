#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The result page's list with a million found files: open, sort by every column, scroll and
# check, offscreen; fails when opening and sorting by name take more than one second or the
# peak RSS reaches 256 MB. Build with -DCMAKE_BUILD_TYPE=Release for figures that mean much.
#   bench/result_model.sh BUILD_DIR [ROWS]
set -euo pipefail
build=${1:?usage: result_model.sh BUILD_DIR [ROWS]}
QT_QPA_PLATFORM=offscreen "$build/bench/bench_result_model" "${2:-1000000}"
