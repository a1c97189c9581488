#!/usr/bin/env bash
# Cards for the desktop program's tests, made by real tools into the folder given as $1:
#   app_card.img   8 MiB, MBR, one FAT16 partition "KESTCARD" at 2048 with a picture, a text
#                  and a document, and one more picture deleted (mdel)
#   app_big.img    1 GiB sparse, MBR, one FAT32 partition: a complete scan of it runs long
#                  enough to be interrupted
#   app_result.img 8 MiB, MBR, one FAT16 partition at 2048 whose files were all deleted: two
#                  pictures in DCIM (the folder stays), a text and a page at the top, and a
#                  folder OLD with a picture removed whole (mdeltree); the originals beside it
#                  in app_result_files/ for byte-for-byte comparisons
set -euo pipefail
out=${1:?usage: make_app_fixtures.sh OUTDIR}
mkdir -p "$out"
for tool in sfdisk mkfs.fat mcopy mdel; do
  command -v "$tool" >/dev/null || { echo "make_app_fixtures: $tool missing, skipped"; exit 0; }
done
stamp="$out/.app_fixtures.stamp"
if [ -f "$stamp" ] && [ "$stamp" -nt "$0" ]; then exit 0; fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

convert=/usr/bin/convert
picture() {  # file size colour
  if [ -x "$convert" ]; then
    "$convert" -size "$2" "xc:$3" -fill white -draw "circle 20,20 30,30" "$1"
  else  # a tiny valid PNG when ImageMagick is missing
    printf '\x89PNG\r\n\x1a\n' >"$1"; head -c 2048 /dev/urandom >>"$1"
  fi
}
picture "$tmp/holiday.png" 96x64 steelblue
picture "$tmp/beach.png" 120x80 orange
printf 'Shopping list\nbread\nmilk\n' >"$tmp/notes.txt"
printf '<html><body><p>Kestrune test page</p></body></html>\n' >"$tmp/page.html"

card="$tmp/app_card.img"
truncate -s 8M "$card"
printf 'label: dos\nstart=2048, size=14336, type=6\n' | sfdisk -q "$card" >/dev/null
mkfs.fat -C -F 16 -s 1 -n KESTCARD -i 0badcafe "$tmp/p1.img" 7168 >/dev/null
mmd -i "$tmp/p1.img" ::/DCIM
mcopy -i "$tmp/p1.img" "$tmp/holiday.png" ::/DCIM/holiday.png
mcopy -i "$tmp/p1.img" "$tmp/beach.png" ::/DCIM/beach.png
mcopy -i "$tmp/p1.img" "$tmp/notes.txt" ::/notes.txt
mcopy -i "$tmp/p1.img" "$tmp/page.html" ::/page.html
mdel -i "$tmp/p1.img" ::/DCIM/beach.png
dd if="$tmp/p1.img" of="$card" bs=512 seek=2048 conv=notrunc status=none

big="$tmp/app_big.img"
truncate -s 1G "$big"
printf 'label: dos\nstart=2048, type=c\n' | sfdisk -q "$big" >/dev/null
truncate -s $(( (1024 * 1024 * 1024) - 2048 * 512 )) "$tmp/p2.img"
mkfs.fat -F 32 -n KESTBIG "$tmp/p2.img" >/dev/null
mcopy -i "$tmp/p2.img" "$tmp/holiday.png" ::/holiday.png
dd if="$tmp/p2.img" of="$big" bs=1M seek=1 conv=notrunc,sparse status=none

result="$tmp/app_result.img"
files="$tmp/app_result_files"
mkdir -p "$files/DCIM" "$files/OLD"
cp "$tmp/holiday.png" "$files/DCIM/holiday.png"
cp "$tmp/beach.png" "$files/DCIM/beach.png"
picture "$files/OLD/trip.png" 64x48 seagreen
cp "$tmp/notes.txt" "$files/notes.txt"
cp "$tmp/page.html" "$files/page.html"
truncate -s 8M "$result"
printf 'label: dos\nstart=2048, size=14336, type=6\n' | sfdisk -q "$result" >/dev/null
mkfs.fat -C -F 16 -s 1 -n KESTFILES -i 0badf11e "$tmp/p3.img" 7168 >/dev/null
mmd -i "$tmp/p3.img" ::/DCIM ::/OLD
for f in DCIM/holiday.png DCIM/beach.png OLD/trip.png notes.txt page.html; do
  mcopy -i "$tmp/p3.img" "$files/$f" "::/$f"
done
mdel -i "$tmp/p3.img" ::/DCIM/holiday.png ::/DCIM/beach.png ::/notes.txt ::/page.html
mdeltree -i "$tmp/p3.img" ::/OLD
dd if="$tmp/p3.img" of="$result" bs=512 seek=2048 conv=notrunc status=none

rm -rf "$out/app_result_files"
mv -f "$card" "$big" "$result" "$files" "$out/"
touch "$stamp"
echo "make_app_fixtures: done"
