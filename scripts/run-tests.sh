#!/usr/bin/env bash
# Installs everything the tests need, builds Kestrune twice (plain and with ASan/UBSan) and
# runs the whole test suite in both builds, then a short pass of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test
# The include rule of the layers (see the README) holds before anything is built.
python3 scripts/check-layers.py
# Every language file has the keys and format conversions of English.ini.
python3 scripts/check-languages.py
jobs=$(nproc)
BUILD_DIR=build bash scripts/build.sh -DKESTRUNE_TESTS=ON -DKESTRUNE_BENCH=ON -DKESTRUNE_SANITIZE=OFF
(cd build && ctest --output-on-failure -j"$jobs" --timeout 900)
BUILD_DIR=build-asan bash scripts/build.sh -DKESTRUNE_TESTS=ON -DKESTRUNE_SANITIZE=ON -DKESTRUNE_BENCH=OFF
# tests/lsan.supp names the leaks inside libraries Kestrune calls (libewf's broken chunks).
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp"
(cd build-asan && ctest --output-on-failure -j"$jobs" --timeout 1800)
# Short fuzz pass over every libFuzzer target (clang-14, ASan/UBSan), seeded from the fixtures
# the tests just made: 25 s each, all at once where the cores allow. A crash, leak, hang or
# out-of-memory input fails the run; the inputs are kept in build-fuzz-ci/fuzz-run/artifacts.
bash scripts/fuzz.sh -B -b build-fuzz-ci -f build/fixtures -t 25 -j "$jobs"
