#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Two builds of kestrune-cli give the same outputs: on the bundled sample card and on the test
# images, each build lists (text and JSON), recovers every file (by kind, and under its folders,
# with a DFXML report) in both scan modes, and the listings, the recovered files (path, size,
# SHA-256) and the reports are compared. A report's run-specific lines (times, command line,
# paths of the run, the program's build) are left out of the comparison.
#
#   bench/same_outputs.sh BUILD_A BUILD_B [FIXTURES_DIR]
#
# FIXTURES_DIR defaults to BUILD_A/fixtures (made by the tests). Prints one line per target and
# mode, and exits 1 when anything differs (the differences are left in the work folder).
set -euo pipefail
a=$(cd "${1:?usage: same_outputs.sh BUILD_A BUILD_B [FIXTURES_DIR]}" && pwd)
b=$(cd "${2:?usage: same_outputs.sh BUILD_A BUILD_B [FIXTURES_DIR]}" && pwd)
fixtures=$(cd "${3:-$a/fixtures}" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/kestrune-same-XXXXXX)
sample="$work/sample-card.img"
xz -dc "$src/samples/sample-card.img.xz" >"$sample"
targets=("$sample")
for f in fat12_floppy.img fat16_lfn.img fat16_fragments.img fat32_card.img fat32_reformat_diff.img \
         fat32_reformat_same.img ntfs_deleted.img ntfs_reformat.img ntfs_streams.img \
         ntfs_128k_cluster.img exfat_card.img exfat_reformat.img disk-mbr.img carving/image.img \
         ewf_card.E01 sweep_card.img; do
  [ -f "$fixtures/$f" ] && targets+=("$fixtures/$f")
done

# outputs BUILD NAME TARGET MODE: everything one build gives for one target, into $work/NAME
outputs() {
  local cli="$1/kestrune-cli" out="$work/$2" target=$3 mode=$4
  rm -rf "$out"
  mkdir -p "$out/data"
  export XDG_DATA_HOME="$out/data"
  local flags=()
  [ "$mode" = deleted ] && flags=(--deleted)
  "$cli" scan "$target" "${flags[@]}" --fresh >"$out/list.txt" 2>/dev/null || echo "exit $?" >>"$out/list.txt"
  "$cli" scan "$target" "${flags[@]}" --json >"$out/list.json" 2>/dev/null || echo "exit $?" >>"$out/list.json"
  "$cli" recover "$target" "${flags[@]}" --to "$out/kinds" --report "$out/report.xml" \
    >"$out/recover.txt" 2>&1 || echo "exit $?" >>"$out/recover.txt"
  "$cli" recover "$target" "${flags[@]}" --to "$out/folders" --keep-folders \
    >"$out/recover-folders.txt" 2>&1 || echo "exit $?" >>"$out/recover-folders.txt"
  (cd "$out" && find kinds folders -type f -printf '%p %s\n' 2>/dev/null | sort >files.txt)
  (cd "$out" && find kinds folders -type f -print0 2>/dev/null | sort -z | xargs -0 -r sha256sum >sums.txt)
  # The run's own lines: times, the command line, the work folder, the build.
  if [ -f "$out/report.xml" ]; then
    sed -E -e 's#'"$work"'/[^/<"]*#WORK#g' -e '/<rusage>/,/<\/rusage>/d' \
      -e '/<(kestrune:)?(start_time|end_time|command_line|execution_environment|uid|username|host|os_|creator|library|version|compiler|start_date|end_date)/d' \
      "$out/report.xml" >"$out/report.norm"
  fi
  # Progress lines show how far a copy had got when they were drawn: not an output.
  sed -i -E -e 's#'"$work"'/[^/ ]*#WORK#g' -e '/^[0-9]+\/[0-9]+ files \(/d' \
    "$out/recover.txt" "$out/recover-folders.txt"
  rm -rf "$out/data" "$out/kinds" "$out/folders" "$out/report.xml"
}

status=0
for t in "${targets[@]}"; do
  for mode in complete deleted; do
    name=$(basename "$t")-$mode
    outputs "$a" "$name.a" "$t" "$mode"
    outputs "$b" "$name.b" "$t" "$mode"
    if diff -r "$work/$name.a" "$work/$name.b" >"$work/$name.diff"; then
      echo "same       $name"
      rm -rf "$work/$name.a" "$work/$name.b" "$work/$name.diff"
    else
      echo "DIFFERENT  $name  ($work/$name.diff)"
      status=1
    fi
  done
done
[ "$status" = 0 ] && rm -rf "$work"
exit "$status"
