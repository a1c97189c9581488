#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Kestrune beside The Sleuth Kit (fls/icat), extundelete, ext4magic and PhotoRec (restricted to
# the free space) on ext volumes written and emptied by the kernel's own driver:
#
#   bench/ext4_compare.sh BUILD_DIR [WORK_DIR]
#
# Needs root (loop mounts). The peers are installed from Debian when missing. WORK_DIR
# (default BUILD_DIR/ext4-compare) gets the images:
#   later   128 MiB ext4, 126 photos and PDFs copied in one mount, every third deleted in a
#           later mount (the case the issue reports)
#   same    the same, written and deleted in one mount (the journal has committed the writes)
#   ext3    64 MiB ext3 (1 KiB blocks, indirect blocks), deleted in a later mount
#   ext2    64 MiB ext2, files written and removed by debugfs -w
#   many    1 GiB ext4, 30,000 small files in 100 folders, every third deleted in a later mount
# For each image and tool, of the deleted files (42, or 10,000 on `many`):
#   names   how many are named (by base name) in the tool's listing or output
#   exact   how many come back byte for byte (sha256 against the originals, any name)
#   live    how many live files the tool gives back as found (complete scans must give none)
#   time    seconds of the tool's run
# Kestrune runs twice: the deleted-files scan, and the complete scan (`recover` default).
# Exits 1 when Kestrune names or recovers fewer than the best peer on an image, or when its
# complete scan gives back a live file or fewer files than PhotoRec on the free space.
set -euo pipefail
build=${1:?usage: ext4_compare.sh BUILD_DIR [WORK_DIR]}
work=${2:-$build/ext4-compare}
cli=$build/kestrune-cli
[ -x "$cli" ] || { echo "no $cli" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "loop mounts need root" >&2; exit 2; }
export PATH="$PATH:/usr/sbin:/sbin"
need=()
command -v fls >/dev/null || need+=(sleuthkit)
command -v extundelete >/dev/null || need+=(extundelete)
command -v ext4magic >/dev/null || need+=(ext4magic)
command -v photorec >/dev/null || need+=(testdisk)
command -v convert >/dev/null || need+=(imagemagick)
if [ ${#need[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}" >/dev/null ||
    { apt-get update >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}" >/dev/null; }
fi
rm -rf "$work"
mkdir -p "$work/src" "$work/mnt"
mnt=$work/mnt
cleanup() { mountpoint -q "$mnt" 2>/dev/null && umount "$mnt" || true; }
trap cleanup EXIT
export XDG_DATA_HOME=$work/xdg

# 84 photos and 42 PDFs of several sizes.
for i in $(seq 1 84); do
  convert -size "$((320 + (i * 53) % 900))x$((240 + (i * 31) % 700))" -seed "$i" plasma:fractal \
    -quality 88 "$work/src/IMG_$(printf %04d "$i").JPG"
done
for i in $(seq 1 42); do
  python3 - "$work/src/doc_$(printf %03d "$i").pdf" "$i" <<'EOF'
import random, sys
r = random.Random(int(sys.argv[2]))
text = ''.join(r.choice('abcdefghij klmnop\n') for _ in range(20000 + 9000 * int(sys.argv[2])))
open(sys.argv[1], 'w').write('%PDF-1.4\n1 0 obj\n<< /Length ' + str(len(text)) + ' >>\nstream\n' + text + '\nendstream\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n')
EOF
done
mapfile -t files < <(cd "$work/src" && ls | sort)

# IMG.deleted / IMG.live: "sha256<TAB>basename" of the files deleted / left.
plant() {  # IMG SIZE_MIB SAME MKE2FS_ARGS...
  local img=$1 size=$2 same=$3
  shift 3
  truncate -s "${size}M" "$img"
  mke2fs -q -F "$@" "$img"
  : >"$img.deleted"
  : >"$img.live"
  mount -o loop "$img" "$mnt"
  mkdir -p "$mnt/DCIM/100CANON" "$mnt/Documents"
  local f k=0
  for f in "${files[@]}"; do
    case $f in IMG_*) cp "$work/src/$f" "$mnt/DCIM/100CANON/" ;; *) cp "$work/src/$f" "$mnt/Documents/" ;; esac
  done
  sync
  if [ "$same" = 0 ]; then umount "$mnt"; mount -o loop "$img" "$mnt"; else sleep 6; fi
  for f in "${files[@]}"; do
    k=$((k + 1))
    local path
    case $f in IMG_*) path=$mnt/DCIM/100CANON/$f ;; *) path=$mnt/Documents/$f ;; esac
    if [ $((k % 3)) -eq 0 ]; then
      printf '%s\t%s\n' "$(sha256sum "$path" | cut -d' ' -f1)" "$f" >>"$img.deleted"
      rm "$path"
    else
      printf '%s\t%s\n' "$(sha256sum "$path" | cut -d' ' -f1)" "$f" >>"$img.live"
    fi
  done
  sync
  umount "$mnt"
}
plant "$work/later.img" 128 0 -t ext4 -b 4096
plant "$work/same.img" 128 1 -t ext4 -b 4096
plant "$work/ext3.img" 64 0 -t ext3 -b 1024
# many: 1 GiB ext4, 100 folders of 300 small files, every third deleted in a later mount (the
# listing's speed in files, and names beyond the few that directory slack keeps).
img=$work/many.img
truncate -s 1G "$img"
mke2fs -q -F -t ext4 "$img"
mount -o loop "$img" "$mnt"
python3 - "$mnt" <<'EOF'
import os, random, sys
r = random.Random(7)
for d in range(100):
    os.makedirs(f"{sys.argv[1]}/d{d:03d}")
    for i in range(300):
        with open(f"{sys.argv[1]}/d{d:03d}/d{d:03d}_f{i:04d}.txt", "w") as f:
            f.write(("file %d %d\n" % (d, i)) * r.randint(1, 900))
EOF
sync
umount "$mnt"
mount -o loop "$img" "$mnt"
python3 - "$mnt" "$img" <<'EOF'
import hashlib, os, sys
mnt, img = sys.argv[1], sys.argv[2]
with open(img + ".deleted", "w") as dl, open(img + ".live", "w") as lv:
    for d in range(100):
        for i in range(300):
            p = f"{mnt}/d{d:03d}/d{d:03d}_f{i:04d}.txt"
            line = "%s\t%s\n" % (hashlib.sha256(open(p, "rb").read()).hexdigest(), os.path.basename(p))
            if i % 3 == 0:
                dl.write(line)
                os.remove(p)
            else:
                lv.write(line)
EOF
sync
umount "$mnt"
# ext2 by debugfs (the kernel's ext2 driver clears the block maps; debugfs leaves them).
img=$work/ext2.img
truncate -s 64M "$img"
mke2fs -q -F -t ext2 -b 1024 "$img"
: >"$img.deleted"
: >"$img.live"
{
  echo "mkdir DCIM"
  for f in "${files[@]}"; do echo "write $work/src/$f DCIM/$f"; done
} >"$work/cmds"
debugfs -w -f "$work/cmds" "$img" >/dev/null 2>&1
: >"$work/cmds"
k=0
for f in "${files[@]}"; do
  k=$((k + 1))
  line=$(printf '%s\t%s' "$(sha256sum "$work/src/$f" | cut -d' ' -f1)" "$f")
  if [ $((k % 3)) -eq 0 ]; then echo "rm DCIM/$f" >>"$work/cmds"; echo "$line" >>"$img.deleted"
  else echo "$line" >>"$img.live"; fi
done
debugfs -w -f "$work/cmds" "$img" >/dev/null 2>&1

sums() { find "$1" -type f -exec sha256sum {} + 2>/dev/null | cut -d' ' -f1 | sort -u; }
exact() { cut -f1 "$1" | sort -u | comm -12 - <(sums "$2") | wc -l; }
named() { cut -f2 "$1" | sort -u | comm -12 - <(sort -u "$2") | wc -l; }
now() { date +%s.%N; }
status=0
printf '%-6s %-22s %6s %6s %6s %8s\n' image tool names exact live seconds
row() { printf '%-6s %-22s %6s %6s %6s %8.2f\n' "$@"; }
for name in later same ext3 ext2 many; do
  img=$work/$name.img
  out=$work/out-$name
  mkdir -p "$out"
  # Kestrune, deleted-files scan: names from its listing, files from its recovery.
  t0=$(now)
  "$cli" recover --deleted --fresh --to "$out/k" "$img" >/dev/null 2>&1 || true
  t1=$(now)
  "$cli" scan --deleted --json "$img" 2>/dev/null |
    python3 -c "import json,sys; [print(f['name']) for f in json.load(sys.stdin)['files']]" \
      >"$out/k.names" || true
  kn=$(named "$img.deleted" "$out/k.names")
  ke=$(exact "$img.deleted" "$out/k")
  row "$name" "kestrune --deleted" "$kn" "$ke" "$(exact "$img.live" "$out/k")" "$(echo "$t1 - $t0" | bc -l)"
  # Kestrune, complete scan.
  t0=$(now)
  "$cli" recover --fresh --to "$out/kc" "$img" >/dev/null 2>&1 || true
  t1=$(now)
  kce=$(exact "$img.deleted" "$out/kc")
  kcl=$(exact "$img.live" "$out/kc")
  row "$name" "kestrune complete" "-" "$kce" "$kcl" "$(echo "$t1 - $t0" | bc -l)"
  # The Sleuth Kit: deleted names, and their inodes' contents through icat.
  t0=$(now)
  fls -r -d -p "$img" >"$out/fls.txt" 2>/dev/null || true
  mkdir -p "$out/icat"
  grep -oE '^[^ ]+ \* [0-9]+' "$out/fls.txt" | awk '{print $3}' | sort -u | while read -r ino; do
    icat "$img" "$ino" >"$out/icat/$ino" 2>/dev/null || true
  done
  t1=$(now)
  sed -E 's/^[^:]*:\t//; s#.*/##' "$out/fls.txt" >"$out/fls.names"
  fn=$(named "$img.deleted" "$out/fls.names")
  fe=$(exact "$img.deleted" "$out/icat")
  row "$name" "fls -d + icat" "$fn" "$fe" "$(exact "$img.live" "$out/icat")" "$(echo "$t1 - $t0" | bc -l)"
  # extundelete.
  t0=$(now)
  # It writes into RECOVERED_FILES of the folder it runs in.
  mkdir -p "$out/extundelete"
  (cd "$out/extundelete" && extundelete "$img" --restore-all >/dev/null 2>&1) || true
  t1=$(now)
  find "$out/extundelete" -type f -printf '%f\n' 2>/dev/null >"$out/xu.names" || true
  xn=$(named "$img.deleted" "$out/xu.names")
  xe=$(exact "$img.deleted" "$out/extundelete")
  row "$name" "extundelete" "$xn" "$xe" "$(exact "$img.live" "$out/extundelete")" "$(echo "$t1 - $t0" | bc -l)"
  # ext4magic: every deleted file it can name (-r), then its magic recovery (-M).
  t0=$(now)
  ext4magic "$img" -r -d "$out/ext4magic-r" >/dev/null 2>&1 || true
  ext4magic "$img" -M -d "$out/ext4magic-M" >/dev/null 2>&1 || true
  t1=$(now)
  find "$out"/ext4magic-* -type f -printf '%f\n' 2>/dev/null >"$out/em.names" || true
  mkdir -p "$out/ext4magic"
  en=$(named "$img.deleted" "$out/em.names")
  ee=$(cut -f1 "$img.deleted" | sort -u | comm -12 - <( (sums "$out/ext4magic-r"; sums "$out/ext4magic-M") | sort -u) | wc -l)
  el=$(cut -f1 "$img.live" | sort -u | comm -12 - <( (sums "$out/ext4magic-r"; sums "$out/ext4magic-M") | sort -u) | wc -l)
  row "$name" "ext4magic -r, -M" "$en" "$ee" "$el" "$(echo "$t1 - $t0" | bc -l)"
  # PhotoRec on the free space only.
  t0=$(now)
  mkdir -p "$out/pr"
  (cd "$out/pr" && photorec /log /d "$out/pr/f" /cmd "$img" \
     partition_none,options,mode_ext2,fileopt,everything,enable,freespace,search >/dev/null 2>&1) || true
  t1=$(now)
  pe=$(exact "$img.deleted" "$out/pr")
  row "$name" "photorec freespace" "-" "$pe" "$(exact "$img.live" "$out/pr")" "$(echo "$t1 - $t0" | bc -l)"
  best_names=$(printf '%s\n' "$fn" "$xn" "$en" | sort -n | tail -1)
  best_exact=$(printf '%s\n' "$fe" "$xe" "$ee" | sort -n | tail -1)
  if [ "$kn" -lt "$best_names" ] || [ "$ke" -lt "$best_exact" ] || [ "$kcl" -ne 0 ] ||
     [ "$kce" -lt "$pe" ]; then
    echo "  $name: Kestrune falls behind here" >&2
    status=1
  fi
done
exit $status
