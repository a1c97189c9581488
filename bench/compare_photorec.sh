#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Kestrune next to PhotoRec on the real-tool fixture images: how many of the planted lost
# files (deleted, or lost to a re-format) each brings back byte for byte, and how many of
# them Kestrune returns under their own name. Prints a Markdown table.
# Usage: bench/compare_photorec.sh BUILD_DIR   (fixtures in BUILD_DIR/fixtures, from ctest)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
cli="$build/kestrune-cli"
fx="$build/fixtures"
command -v photorec >/dev/null || { echo "photorec is not installed (apt-get install testdisk)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
xz -dc "$src/samples/sample-card.img.xz" > "$work/sample-card.img"
cp "$src/samples/sample-card.manifest" "$work/sample-card.img.manifest"

# image|manifest|states that count as lost
images=(
  "$work/sample-card.img|$work/sample-card.img.manifest|deleted formatted"
  "$fx/fat12_floppy.img|$fx/fat12_floppy.img.manifest|deleted"
  "$fx/fat16_lfn.img|$fx/fat16_lfn.img.manifest|deleted"
  "$fx/fat32_card.img|$fx/fat32_card.img.manifest|deleted"
  "$fx/fat32_reformat_same.img|$fx/fat32_reformat_same.img.manifest|lost"
  "$fx/fat32_reformat_diff.img|$fx/fat32_reformat_diff.img.manifest|lost"
  "$fx/ntfs_deleted.img|$fx/ntfs_deleted.img.manifest|deleted"
  "$fx/ntfs_reformat.img|$fx/ntfs_reformat.img.manifest|old"
  "$fx/ntfs_as_fat32.img|$fx/ntfs_as_fat32.img.manifest|old"
)

echo "| image | lost files | Kestrune byte-exact | Kestrune with name | PhotoRec byte-exact |"
echo "|---|---|---|---|---|"
for row in "${images[@]}"; do
  IFS='|' read -r img manifest states <<<"$row"
  [ -f "$img" ] && [ -f "$manifest" ] || continue
  rm -rf "$work/k" "$work/p" "$work/data"
  XDG_DATA_HOME="$work/data" "$cli" recover "$img" --to "$work/k" --fresh \
    --types photo,audio,video,document,archive,other >/dev/null 2>&1 || true
  mkdir -p "$work/p"
  (cd "$work" && photorec /log /d "$work/p/f" /cmd "$img" partition_none,fileopt,everything,enable,search \
    >/dev/null 2>&1) || true
  ksums=$(find "$work/k" -type f -exec sha256sum {} + 2>/dev/null || true)
  psums=$(find "$work/p" -type f ! -name '*.xml' -exec sha256sum {} + 2>/dev/null | cut -d' ' -f1 || true)
  lost=0 kb=0 kn=0 pb=0
  while IFS= read -r line; do
    line=${line//$'\t'/|}
    IFS='|' read -r state path size sum <<<"$line"
    case " $states " in *" $state "*) ;; *) continue ;; esac
    lost=$((lost + 1))
    match=$(printf '%s\n' "$ksums" | grep "^$sum " | head -1 || true)
    if [ -n "$match" ]; then
      kb=$((kb + 1))
      got=$(basename "${match#* }" | tr 'A-Z' 'a-z'); want=$(basename "$path" | tr 'A-Z' 'a-z')
      # A deleted short name keeps all but its first letter ("!" stands for it).
      if [ "$got" = "$want" ] || [ "${got:1}" = "${want:1}" ]; then kn=$((kn + 1)); fi
    fi
    case "$psums" in *"$sum"*) pb=$((pb + 1)) ;; esac
  done < "$manifest"
  echo "| $(basename "$img") | $lost | $kb | $kn | $pb |"
done
