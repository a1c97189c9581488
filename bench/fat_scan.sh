#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Makes the FAT32 benchmark card (10,000 files in 100 folders, every second file deleted),
# runs bench_fat_scan on it and times The Sleuth Kit's `fls -r` on the same image.
#   bench/fat_scan.sh BUILD_DIR [WORK_DIR]
set -euo pipefail
build=${1:?usage: fat_scan.sh BUILD_DIR [WORK_DIR]}
work=${2:-$build/bench-fat}
export PATH="$PATH:/usr/sbin:/sbin" MTOOLS_SKIP_CHECK=1
mkdir -p "$work"
img=$work/fat32_10000.img
if [ ! -f "$img" ]; then
  tree=$work/tree
  rm -rf "$tree" && mkdir -p "$tree"
  python3 - "$tree" <<'PY'
import os, random, sys
root = sys.argv[1]
r = random.Random(1)
for d in range(100):
    folder = os.path.join(root, "D%03d" % d)
    os.mkdir(folder)
    for f in range(100):
        with open(os.path.join(folder, "FILE%04d.BIN" % f), "wb") as out:
            out.write(bytes(r.getrandbits(8) for _ in range(r.randint(1000, 6000))))
PY
  rm -f "$img"
  mkfs.fat -C -F 32 -s 8 -n BENCH "$img" $((512 * 1024)) >/dev/null
  mcopy -s -i "$img" "$tree"/D* ::
  for d in $(seq -f '%03g' 0 99); do
    mdel -i "$img" "::D$d/FILE???[13579].BIN"
  done
  rm -rf "$tree"
fi
echo "== image: $img ($(du -h "$img" | cut -f1) on disk)"
echo "== Kestrune deleted-file scan"
KESTRUNE_FAT_BENCH_IMAGE=$img "$build/bench/bench_fat_scan" --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true
echo "== fls -r (all entries), 5 runs"
for i in 1 2 3 4 5; do /usr/bin/time -f "%e s" fls -r "$img" 2>&1 >/dev/null | tail -1; done
echo "== fls -rd (deleted entries only), 5 runs"
for i in 1 2 3 4 5; do /usr/bin/time -f "%e s" fls -rd "$img" 2>&1 >/dev/null | tail -1; done
echo "deleted entries listed by fls -rd: $(fls -rd "$img" | wc -l)"
