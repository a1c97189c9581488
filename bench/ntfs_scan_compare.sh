#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Times the deleted-file scan of the 50,000-record NTFS image next to its peers:
# bench_ntfs_scan (Kestrune), The Sleuth Kit's `fls -rd` and ntfs-3g's `ntfsundelete --scan`.
# Usage: ntfs_scan_compare.sh BUILD_DIR [IMAGE]
set -euo pipefail
build=${1:?usage: ntfs_scan_compare.sh BUILD_DIR [IMAGE]}
img=${2:-$build/ntfs_bench.img}
here=$(cd "$(dirname "$0")" && pwd)
[ -f "$img" ] || bash "$here/make_ntfs_bench_image.sh" "$img"
best() {  # best of 3 wall-clock runs, in ms
  local best=999999999 t0 t1 ms
  for _ in 1 2 3; do
    t0=$(date +%s%N); "$@" >/dev/null 2>&1 || true; t1=$(date +%s%N)
    ms=$(( (t1 - t0) / 1000000 )); [ $ms -lt $best ] && best=$ms
  done
  echo $best
}
cat "$img" >/dev/null  # warm the page cache for all three
echo "fls -rd:              $(best fls -rd "$img") ms ($(fls -rd "$img" | wc -l) entries)"
echo "ntfsundelete --scan:  $(best ntfsundelete --scan --force "$img") ms ($(ntfsundelete --scan --force "$img" 2>/dev/null | grep -c '%') entries)"
KESTRUNE_NTFS_BENCH_IMAGE="$img" "$build/bench/bench_ntfs_scan"
