#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs every libFuzzer target (or the ones named) for a fixed time, in parallel, from seed
# corpora cut out of the test fixtures, and prints per target: executions, coverage, crashes.
# Exits non-zero when any target crashed, leaked, hung or ran out of memory.
#
# usage: scripts/fuzz.sh [-b BUILD_DIR] [-f FIXTURES_DIR] [-t SECONDS] [-j PARALLEL]
#                        [-o OUT_DIR] [-B] [TARGET...]
#   -b  the fuzz build folder (default build-fuzz)
#   -B  configure and build it first with clang-14
#   -f  the fixtures a test build made (default build/fixtures)
#   -t  seconds per target (default 30)
#   -j  targets run at the same time (default: the number of cores)
#   -o  where corpora, crash inputs and logs go (default BUILD_DIR/fuzz-run)
# Crash inputs land in OUT_DIR/artifacts/<target>/; rerun one with
#   BUILD_DIR/fuzz/fuzz_<target> FILE
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build=build-fuzz fixtures=build/fixtures seconds=30 parallel=$(nproc) out="" do_build=0
while getopts "b:Bf:t:j:o:" opt; do
  case $opt in
    b) build=$OPTARG ;;
    B) do_build=1 ;;
    f) fixtures=$OPTARG ;;
    t) seconds=$OPTARG ;;
    j) parallel=$OPTARG ;;
    o) out=$OPTARG ;;
    *) sed -n '2,16p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
out=${out:-$build/fuzz-run}

if [ "$do_build" = 1 ]; then
  mkdir -p "$build"
  if ! { CXX=clang++-14 CC=clang-14 cmake -S . -B "$build" -DKESTRUNE_FUZZ=ON -DKESTRUNE_TESTS=OFF \
           -DKESTRUNE_BENCH=OFF -DKESTRUNE_GUI=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
         cmake --build "$build" -j"$(nproc)"; } >"$build/fuzz-build.log" 2>&1; then
    tail -50 "$build/fuzz-build.log" >&2
    echo "fuzz.sh: building the fuzz targets failed (log: $build/fuzz-build.log)" >&2
    exit 2
  fi
fi

[ -d "$build" ] || { echo "fuzz.sh: no build folder $build (build it with -B)" >&2; exit 2; }
build=$(cd "$build" && pwd)

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi
for t in "${targets[@]}"; do
  [ -x "$build/fuzz/fuzz_$t" ] || { echo "fuzz.sh: $build/fuzz/fuzz_$t is not built" >&2; exit 2; }
done

# Strict sanitizers: the first report ends the run, leaks count.
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:allocator_may_return_null=0
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1

mkdir -p "$out/seeds" "$out/corpus" "$out/artifacts" "$out/logs"
out=$(cd "$out" && pwd)
cli=""
for c in build/kestrune-cli "$build/kestrune-cli"; do [ -x "$c" ] && { cli=$c; break; }; done
if [ -d "$fixtures" ]; then
  python3 fuzz/make_seeds.py "$fixtures" "$out/seeds" $cli >"$out/logs/seeds.log" 2>&1 ||
    { cat "$out/logs/seeds.log" >&2; exit 2; }
else
  echo "fuzz.sh: no fixtures at $fixtures; running from the committed seeds only" >&2
fi

run_target() {
  local t=$1 bin=$build/fuzz/fuzz_$t
  local log=$out/logs/$t.log art=$out/artifacts/$t/
  mkdir -p "$out/corpus/$t" "$out/seeds/$t" "$art"
  : >"$log"
  local rc=0
  # Inputs of crashes already mended must stay mended.
  if [ -d "fuzz/regressions/$t" ] && [ -n "$(ls -A "fuzz/regressions/$t")" ]; then
    (cd "$art" && "$bin" -runs=1 "$root/fuzz/regressions/$t"/*) >>"$log" 2>&1 || rc=$?
  fi
  local dirs=("$out/corpus/$t" "$out/seeds/$t")
  [ -d "fuzz/corpus/$t" ] && dirs+=("$root/fuzz/corpus/$t")
  if [ $rc -eq 0 ]; then
    (cd "$art" && "$bin" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$art" "${dirs[@]}") >>"$log" 2>&1 || rc=$?
  fi
  echo "$rc" >"$out/logs/$t.rc"
}

start=$(date +%s)
running=0
for t in "${targets[@]}"; do
  run_target "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

failed=0
printf '%-22s %14s %8s %8s %8s  %s\n' target executions cov ft corpus result
for t in "${targets[@]}"; do
  log=$out/logs/$t.log
  rc=$(cat "$out/logs/$t.rc" 2>/dev/null || echo 1)
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | awk '{print $2}' || true)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | awk '{print $2}' || true)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | awk '{print $2}' || true)
  corp=$(grep -o 'corp: [0-9]*' "$log" | tail -1 | awk '{print $2}' || true)
  crashes=$(find "$out/artifacts/$t" -type f | wc -l)
  result=ok
  if [ "$rc" != 0 ] || [ "$crashes" -gt 0 ]; then
    result="FAILED (rc $rc, $crashes crash inputs in $out/artifacts/$t, log $log)"
    failed=1
  fi
  printf '%-22s %14s %8s %8s %8s  %s\n' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" \
    "$result"
done
echo "fuzz.sh: ${#targets[@]} targets, ${seconds}s each, $parallel at a time, $(( $(date +%s) - start ))s"
if [ "$failed" != 0 ]; then
  for t in "${targets[@]}"; do
    if [ "$(cat "$out/logs/$t.rc" 2>/dev/null || echo 1)" != 0 ]; then
      echo "---- $t" >&2
      grep -A30 -m1 'ERROR: \|runtime error\|==ERROR\|deadly signal\|timeout after' \
        "$out/logs/$t.log" >&2 || tail -30 "$out/logs/$t.log" >&2
    fi
  done
fi
exit "$failed"
