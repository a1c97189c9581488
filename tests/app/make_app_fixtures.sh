#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Cards for the desktop program's tests, made by real tools into the folder given as $1:
#   app_card.img   8 MiB, MBR, one FAT16 partition "KESTCARD" at 2048 with a picture, a text
#                  and a document, and one more picture deleted (mdel)
#   app_big.img    1 GiB sparse, MBR, one FAT32 partition: a complete scan of it runs long
#                  enough to be interrupted
#   app_result.img 8 MiB, MBR, one FAT16 partition at 2048 whose files were all deleted: two
#                  pictures in DCIM (the folder stays), a text and a page at the top, and a
#                  folder OLD with a picture removed whole (mdeltree); the originals beside it
#                  in app_result_files/ for byte-for-byte comparisons
#   app_camera.img 48 MiB, MBR, one FAT32 partition "CAMERA" as a camera and a phone leave a
#                  card: photos with numeric names (2764.jpg, 10032.jpg), a video, a sound,
#                  a PDF and a text, some of them deleted (mdel); the desktop program's
#                  screenshots and its keyboard and video tests scan it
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

camera="$tmp/app_camera.img"
truncate -s 48M "$camera"
printf 'label: dos\nstart=2048, type=c\n' | sfdisk -q "$camera" >/dev/null
mkfs.fat -C -F 32 -s 1 -n CAMERA -i 0ca3e4a0 "$tmp/p4.img" $(( 48 * 1024 - 1024 )) >/dev/null
mmd -i "$tmp/p4.img" ::/DCIM ::/DCIM/100CANON ::/Music ::/Documents
n=0
for name in 2764 10032 IMG_0009 IMG_0010 IMG_0011; do
  n=$((n + 1))
  if [ -x "$convert" ]; then
    "$convert" -size 320x240 "plasma:fractal" -seed "$n" -quality 85 "$tmp/$name.jpg" 2>/dev/null ||
      "$convert" -size 320x240 "xc:#$((n * 17 % 10))0$((n * 23 % 10))0c0" "$tmp/$name.jpg"
  else
    picture "$tmp/$name.jpg" 320x240 steelblue
  fi
  mcopy -i "$tmp/p4.img" "$tmp/$name.jpg" "::/DCIM/100CANON/$name.jpg"
done
if command -v ffmpeg >/dev/null; then
  ffmpeg -loglevel error -f lavfi -i testsrc=size=160x120:rate=10 -t 2 -pix_fmt yuv420p \
    "$tmp/MVI_0012.mp4" && mcopy -i "$tmp/p4.img" "$tmp/MVI_0012.mp4" ::/DCIM/100CANON/MVI_0012.mp4
fi
if command -v sox >/dev/null; then
  sox -n -r 22050 -c 1 "$tmp/birdsong.wav" synth 1.5 sine 880 2>/dev/null &&
    mcopy -i "$tmp/p4.img" "$tmp/birdsong.wav" ::/Music/birdsong.wav
fi
if command -v gs >/dev/null; then
  printf '%%!PS\n/Helvetica findfont 24 scalefont setfont 72 700 moveto (Kestrune test page) show showpage\n' >"$tmp/page.ps"
  gs -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -sOutputFile="$tmp/invoice.pdf" "$tmp/page.ps" &&
    mcopy -i "$tmp/p4.img" "$tmp/invoice.pdf" ::/Documents/invoice.pdf
fi
mcopy -i "$tmp/p4.img" "$tmp/notes.txt" ::/Documents/notes.txt
# What the user lost: two photos, the video and the PDF.
mdel -i "$tmp/p4.img" ::/DCIM/100CANON/IMG_0010.jpg ::/DCIM/100CANON/10032.jpg
mdel -i "$tmp/p4.img" ::/DCIM/100CANON/MVI_0012.mp4 2>/dev/null || true
mdel -i "$tmp/p4.img" ::/Documents/invoice.pdf 2>/dev/null || true
dd if="$tmp/p4.img" of="$camera" bs=512 seek=2048 conv=notrunc status=none

rm -rf "$out/app_result_files"
mv -f "$card" "$big" "$result" "$files" "$camera" "$out/"
touch "$stamp"
echo "make_app_fixtures: done"
