#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Makes the sample camera card: a 40 MiB FAT32 image that holds, besides its live files,
# photos and documents that were deleted, and a whole earlier generation of files that a
# quick re-format took away. Only real tools are used (mkfs.fat, mtools, ImageMagick, gs).
# Usage: make_sample_card.sh OUT.img
set -euo pipefail
out=${1:?usage: make_sample_card.sh OUT.img}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
convert=/usr/bin/convert
export MTOOLS_SKIP_CHECK=1 TZ=UTC

pic() {  # pic NAME SEED WIDTH HEIGHT
  "$convert" -seed "$2" -size "$3x$4" plasma:fractal -quality 88 "$work/$1"
  touch -d "2024-0$(( $2 % 9 + 1 ))-1$(( $2 % 9 )) 1$(( $2 % 9 )):3$(( $2 % 9 )):00" "$work/$1"
}
pdf() {  # pdf NAME TEXT
  gs -q -sDEVICE=pdfwrite -o "$work/$1" -c \
    "/Helvetica findfont 20 scalefont setfont 72 700 moveto ($2) show showpage" >/dev/null
  touch -d "2024-03-02 09:15:00" "$work/$1"
}

rm -f "$out"
truncate -s 40M "$out"
mkfs.fat -F 32 -s 1 -n OLDCARD -i 2015aa01 "$out" >/dev/null

# First life of the card: a holiday folder and some documents.
pic HOLIDAY1.JPG 11 800 600; pic HOLIDAY2.JPG 12 640 480; pic Beach_Sunset.jpg 13 1024 768
pdf Boarding_Pass.pdf "Boarding pass KS 2015"
printf 'Packing list\n- camera\n- charger\n- spare card\n' > "$work/packing list.txt"
# A long video filled the front of the card and was deleted later, so the holiday folders
# and files lie well past the clusters that the card's second life reuses.
head -c 16M /dev/zero | tr '\0' 'v' > "$work/MVI_0001.MOV"
mcopy -i "$out" "$work/MVI_0001.MOV" ::/
mmd -i "$out" ::/Holiday ::/Documents
mcopy -i "$out" -m "$work/HOLIDAY1.JPG" "$work/HOLIDAY2.JPG" "$work/Beach_Sunset.jpg" ::/Holiday/
mcopy -i "$out" -m "$work/Boarding_Pass.pdf" "$work/packing list.txt" ::/Documents/
mdel -i "$out" ::/MVI_0001.MOV
rm -f "$work/MVI_0001.MOV"

# The card is quick-formatted in a camera: new tables and root, old data left in place.
mkfs.fat -F 32 -s 1 -n EOS_DIGITAL -i 2015bb02 "$out" >/dev/null

# Second life: the camera's folders, some photos later deleted.
for i in 1 2 3 4 5; do pic "IMG_000$i.JPG" "2$i" 640 480; done
pdf Invoice_2024.pdf "Invoice 2024-117"
mmd -i "$out" ::/DCIM ::/DCIM/100CANON ::/MISC
for i in 1 2 3 4 5; do mcopy -i "$out" -m "$work/IMG_000$i.JPG" ::/DCIM/100CANON/; done
mcopy -i "$out" -m "$work/Invoice_2024.pdf" ::/MISC/
mdel -i "$out" ::/DCIM/100CANON/IMG_0002.JPG ::/DCIM/100CANON/IMG_0004.JPG ::/MISC/Invoice_2024.pdf

# A manifest of every planted file, for checking what comes back: state|path|size|sha256,
# state being "formatted" (the card's first life), "deleted" or "live".
manifest="${out%.img}.manifest"
: > "$manifest"
entry() { echo "$1|$2|$(stat -c %s "$work/$3")|$(sha256sum < "$work/$3" | cut -d' ' -f1)" >> "$manifest"; }
for f in HOLIDAY1.JPG HOLIDAY2.JPG Beach_Sunset.jpg; do entry formatted "Holiday/$f" "$f"; done
entry formatted Documents/Boarding_Pass.pdf Boarding_Pass.pdf
entry formatted "Documents/packing list.txt" "packing list.txt"
for i in 1 3 5; do entry live "DCIM/100CANON/IMG_000$i.JPG" "IMG_000$i.JPG"; done
for i in 2 4; do entry deleted "DCIM/100CANON/IMG_000$i.JPG" "IMG_000$i.JPG"; done
entry deleted MISC/Invoice_2024.pdf Invoice_2024.pdf
