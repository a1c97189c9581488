#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs everything the tests need, builds Kestrune twice (plain and with ASan/UBSan) and
# runs the whole test suite in both builds, then a short pass of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test
# The include rule of the layers (see the README) holds before anything is built.
python3 scripts/check-layers.py
# Every language file has the keys and format conversions of English.ini.
python3 scripts/check-languages.py
# Every source file starts with its licence line (scripts/spdx.sh --add writes the missing).
bash scripts/spdx.sh --check
# New code keeps the format of .clang-format: every line changed since the commit in
# .format-base (the tree before the format was set) is checked; older lines are left as they are.
if git rev-parse --verify -q "$(cat .format-base)^{commit}" >/dev/null; then
  bash scripts/check-format.sh --base "$(cat .format-base)"
else
  echo "run-tests: the history before $(cat .format-base) is not here (a shallow clone): format not checked"
fi
jobs=$(nproc)
BUILD_DIR=build bash scripts/build.sh -DKESTRUNE_TESTS=ON -DKESTRUNE_BENCH=ON -DKESTRUNE_SANITIZE=OFF
(cd build && ctest --output-on-failure -j"$jobs" --timeout 900)
BUILD_DIR=build-asan bash scripts/build.sh -DKESTRUNE_TESTS=ON -DKESTRUNE_SANITIZE=ON -DKESTRUNE_BENCH=OFF
# tests/lsan.supp names the leaks inside libraries Kestrune calls (libewf's broken chunks).
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp"
(cd build-asan && ctest --output-on-failure -j"$jobs" --timeout 1800)
# The threads of the sweep (its ring of read blocks, the walks ahead of it, the search for the
# pieces of broken files after it, the complete scans that run them), of the result collection
# and of the progress windows' worker and its pause under ThreadSanitizer, with the ring's rules asserted as it goes; only these tests are built.
# The fixtures are the plain build's. Qt is not built with ThreadSanitizer: tests/tsan.supp
# leaves the memory calls inside its libraries unchecked, for the window test only. (The main
# window's tests are not run here: their workers' queued reports go through Qt's event queue,
# whose locks ThreadSanitizer cannot see.)
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_WERROR=ON -DKESTRUNE_TSAN=ON \
  -DKESTRUNE_TESTS=ON -DKESTRUNE_BENCH=OFF -DKESTRUNE_GUI=ON >/dev/null
cmake --build build-tsan -j"$jobs" --target test_fs_formatted test_carving test_scan popup_worker_test
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
KESTRUNE_FIXTURES=$PWD/build/fixtures build-tsan/tests/test_fs_formatted \
  --gtest_filter='SweepThreads.*:RingThreads.*:RingViews.*:SweepReading.*:FormattedSweep.*'
KESTRUNE_FIXTURES=$PWD/build/fixtures build-tsan/tests/test_carving \
  --gtest_filter='WalksAhead.*:Cases/CarvedFragments.*'
KESTRUNE_FIXTURES=$PWD/build/fixtures build-tsan/tests/test_scan \
  --gtest_filter='ResultCollection.*:JobControl.*'
TSAN_OPTIONS="$TSAN_OPTIONS suppressions=$PWD/tests/tsan.supp" QT_QPA_PLATFORM=offscreen \
  build-tsan/tests/app/popup_worker_test
# Short fuzz pass over every libFuzzer target (clang-14, ASan/UBSan), seeded from the fixtures
# the tests just made: 25 s each, all at once where the cores allow. A crash, leak, hang or
# out-of-memory input fails the run; the inputs are kept in build-fuzz-ci/fuzz-run/artifacts.
bash scripts/fuzz.sh -B -b build-fuzz-ci -f build/fixtures -t 25 -j "$jobs"
