#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Kestrune beside The Sleuth Kit on exFAT cards made with real tools (mkfs.exfat, exfat-fuse),
# a FAT16 volume with deleted files written around a live one (mtools) and an NTFS volume
# with named streams on deleted files (ntfs-3g):
#
#   bench/exfat_compare.sh BUILD_DIR [WORK_DIR]
#
# WORK_DIR (default BUILD_DIR/exfat-compare) gets the images of tests/fixtures/make_exfat.sh
# and of make_fat_fragments.sh and make_ntfs_streams.sh (root, loop devices and /dev/fuse
# needed). For each image, of the files the manifest marks
# as deleted, fragmented or lost (only on the volume before a quick format):
#   - listed: how many are listed by their name — Kestrune's `scan --json` (the deleted-files
#     scan on the card, the complete scan on the re-formatted ones) against `fls -r -d -p`
#     (which includes its $OrphanFiles);
#   - exact: how many come back byte for byte — `kestrune-cli recover` against `tsk_recover`
#     (unallocated files; on the re-formatted ones also with -e, everything), compared by sha256
#     with the planted originals, whatever name they are written under;
#   - time of Kestrune's recovery run.
# Exits 1 when Kestrune lists or recovers fewer than The Sleuth Kit on an image.
set -uo pipefail
build=$(cd "${1:?usage: exfat_compare.sh BUILD_DIR [WORK_DIR]}" && pwd)
work=${2:-$build/exfat-compare}
here=$(cd "$(dirname "$0")" && pwd)
cli=$build/kestrune-cli
[ -x "$cli" ] || { echo "no kestrune-cli in $build" >&2; exit 2; }
for tool in fls tsk_recover python3 sha256sum; do
  command -v "$tool" >/dev/null || { echo "$tool is needed (apt-get install sleuthkit)" >&2; exit 2; }
done
mkdir -p "$work"
if [ ! -f "$work/exfat_card.img" ]; then
  bash "$here/../tests/fixtures/make_exfat.sh" "$work" >&2 || exit 2
fi
[ -f "$work/exfat_card.img" ] || { echo "exFAT images could not be made (see above)" >&2; exit 2; }
# The other two recoveries of the same work: fragmented deleted FAT files, NTFS named streams.
[ -f "$work/fat16_fragments.img" ] || bash "$here/../tests/fixtures/make_fat_fragments.sh" "$work" >&2 2>/dev/null
[ -f "$work/ntfs_streams.img" ] || bash "$here/../tests/fixtures/make_ntfs_streams.sh" "$work" >&2

# sums DIR: the sha256 of every file below DIR, one a line
sums() { find "$1" -type f -exec sha256sum {} + 2>/dev/null | cut -d' ' -f1 | sort -u; }
# wanted IMG: "sha256<TAB>basename" of the files to be found again
wanted() { awk -F'\t' '$1 != "live" { n = split($2, p, "/"); print $4 "\t" p[n] }' "$1.manifest"; }
# count_exact IMG SUMS_FILE
count_exact() { wanted "$1" | cut -f1 | sort -u | comm -12 - "$2" | wc -l; }
# count_named IMG NAMES_FILE (one listed base name a line)
count_named() {
  python3 - "$1.manifest" "$2" <<'PY'
import sys
want = set()
for line in open(sys.argv[1], encoding="utf-8"):
    c = line.rstrip("\n").split("\t")
    if c[0] != "live":
        want.add(c[1].rsplit("/", 1)[-1])
got = set(l.rstrip("\n") for l in open(sys.argv[2], encoding="utf-8", errors="replace"))
# A name longer than a record holds is listed cut before its extension: its start counts.
print(sum(1 for w in want if w in got or any(len(g.encode()) > 200 and w.startswith(g[:-4]) for g in got)))
PY
}

failed=0
printf '%-26s %8s | %-22s | %-22s | %s\n' image planted "listed: Kestrune / TSK" "exact: Kestrune / TSK" "Kestrune recovery"
for name in exfat_card exfat_reformat exfat_reformat_diff fat16_fragments ntfs_streams; do
  img=$work/$name.img
  [ -f "$img" ] || continue
  mode=--formatted
  case $name in exfat_card | fat16_fragments | ntfs_streams) mode=--deleted ;; esac
  out=$work/runs/$name
  rm -rf "$out"
  mkdir -p "$out"
  planted=$(wanted "$img" | wc -l)
  # Kestrune: listing and recovery, each with a fresh data folder.
  XDG_DATA_HOME=$out/xdg1 "$cli" scan "$mode" --fresh --json --types photo,audio,video,document,archive,other \
    "$img" >"$out/k.json" 2>"$out/k.err"
  python3 -c "
import json, sys
d = json.load(open(sys.argv[1]))
files = d['files'] if isinstance(d, dict) and 'files' in d else d
for f in files:
    print(f['name'])" "$out/k.json" >"$out/k.names" 2>/dev/null
  start=$(date +%s.%N)
  XDG_DATA_HOME=$out/xdg2 "$cli" recover "$mode" --fresh --types photo,audio,video,document,archive,other \
    --to "$out/k" "$img" >"$out/k.recover" 2>&1
  secs=$(python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.2f} s')" "$start" "$(date +%s.%N)")
  sums "$out/k" >"$out/k.sums"
  # The Sleuth Kit: deleted entries (orphans too), and recovery of what is unallocated.
  fls -r -d -p "$img" 2>/dev/null | sed -e 's/^[^:]*:\t//' | awk -F/ '{print $NF}' >"$out/t.names"
  tsk_recover "$img" "$out/t" >/dev/null 2>&1
  if [ $mode = --formatted ]; then tsk_recover -e "$img" "$out/te" >/dev/null 2>&1; fi
  { sums "$out/t"; [ -d "$out/te" ] && sums "$out/te"; } | sort -u >"$out/t.sums"
  kn=$(count_named "$img" "$out/k.names"); tn=$(count_named "$img" "$out/t.names")
  ke=$(count_exact "$img" "$out/k.sums"); te=$(count_exact "$img" "$out/t.sums")
  printf '%-26s %8s | %10s / %-9s | %10s / %-9s | %s\n' "$name.img" "$planted" "$kn" "$tn" "$ke" "$te" "$secs"
  if [ "$kn" -lt "$tn" ] || [ "$ke" -lt "$te" ]; then failed=1; fi
done
exit $failed
