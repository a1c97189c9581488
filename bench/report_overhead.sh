#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# What a DFXML report and an EnCase image cost a recovery:
#
#   bench/report_overhead.sh BUILD_DIR [WORK_DIR] [SIZE_MB]
#
# WORK_DIR (default BUILD_DIR/report-bench) gets a FAT32 image (mkfs.fat, mtools) holding one
# deleted file of SIZE_MB (default 1000) random MB, and the same image acquired by ewfacquire
# (fast compression). Each recovery of the file (--deleted) runs three times from a warm page
# cache: raw image without and with --report, and the E01 with --report; the best elapsed time,
# the user CPU time and the peak memory of each are printed. The report's SHA-256 must be the
# file's, or the script exits 1.
set -euo pipefail
build=${1:?usage: report_overhead.sh BUILD_DIR [WORK_DIR] [SIZE_MB]}
work=${2:-$build/report-bench}
size=${3:-1000}
cli=$(cd "$build" && pwd)/kestrune-cli
[ -x "$cli" ] || { echo "no kestrune-cli in $build" >&2; exit 2; }
for tool in mkfs.fat mcopy mdel ewfacquire /usr/bin/time sha256sum; do
  command -v "$tool" >/dev/null 2>&1 || { echo "report_overhead: $tool missing" >&2; exit 2; }
done
export MTOOLS_SKIP_CHECK=1 XDG_DATA_HOME="$work/data"
mkdir -p "$work"
img="$work/card.img"
if [ ! -f "$img" ] || [ ! -f "$work/card.E01" ]; then
  rm -f "$img" "$work"/card.E*
  truncate -s $((size + size / 5 + 64))M "$img"
  mkfs.fat -F 32 -s 8 "$img" >/dev/null
  head -c "${size}M" /dev/urandom >"$work/big.bin"
  mcopy -i "$img" "$work/big.bin" ::/big.bin
  mdel -i "$img" ::/big.bin
  sha256sum "$work/big.bin" | cut -d' ' -f1 >"$work/big.sha256"
  rm -f "$work/big.bin"
  ewfacquire -u -q -c fast -t "$work/card" "$img" </dev/null >/dev/null
fi
want=$(cat "$work/big.sha256")
status=0
run() {  # label image extra-options
  local best="" line
  for _ in 1 2 3; do
    rm -rf "$work/out" "$work/report.xml"
    /usr/bin/time -f "%e %U %M" -o "$work/time.txt" "$cli" recover "$2" --deleted \
      --types photo,audio,video,document,archive,other --to "$work/out" $3 >/dev/null 2>&1
    line=$(cat "$work/time.txt")
    if [ -z "$best" ] || awk -v a="${line%% *}" -v b="${best%% *}" 'BEGIN { exit !(a < b) }'; then
      best=$line
    fi
  done
  read -r elapsed user rss <<<"$best"
  printf '%-28s %6.2f s elapsed  %6.2f s user  %7d KiB\n' "$1" "$elapsed" "$user" "$rss"
  if [ -n "$3" ] && ! grep -q "<hashdigest type=\"sha256\">$want<" "$work/report.xml"; then
    echo "  the report's SHA-256 is not the file's" >&2
    status=1
  fi
}
echo "one deleted file of $size MB:"
run "raw, no report" "$img" ""
run "raw, --report" "$img" "--report $work/report.xml"
run "E01, --report" "$work/card.E01" "--report $work/report.xml"
exit $status
