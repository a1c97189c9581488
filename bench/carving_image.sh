#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds a raw image of real files for the carving benchmarks: files of every format whose
# structure the length rules walk, taken from Debian's own package files and made by
# ImageMagick, ffmpeg, sqlite3, gzip, zip, 7z and ghostscript, laid out from cluster
# boundaries, each followed by random bytes to the end of its cluster and up to three random
# clusters more (the slack and free space of a used card).
# Usage: bench/carving_image.sh WORK_DIR [FILES_PER_TYPE] [MIB]
# Writes WORK_DIR/src (the files), WORK_DIR/image.img and WORK_DIR/manifest.tsv (type, sha256,
# size and name of each file laid out). With MIB, the files are laid out again in a new order,
# pass after pass, until the image holds at least MIB mebibytes (the files made once are kept
# in WORK_DIR/src and reused by the next call).
set -euo pipefail
work=$(mkdir -p "$1" && cd "$1" && pwd)
per=${2:-20}
mib=${3:-0}
IM=/usr/bin/convert
src="$work/src"
if [ ! -f "$work/src.done" ] || [ "$(cat "$work/src.done")" != "$per" ]; then
rm -rf "$src"
mkdir -p "$src"
cd "$src"
RANDOM=2026
ff() { ffmpeg -hide_banner -loglevel error -nostdin -y "$@" || echo "ffmpeg failed: ${*: -1}" >&2; }
have() { command -v "$1" >/dev/null 2>&1; }
rnd() { echo $(( $1 + RANDOM % ($2 - $1 + 1) )); }  # rnd LOW HIGH

# Debian's own files: a sample of each kind found under /usr/share.
debian() {  # debian EXT COUNT -> copies named deb_N.EXT
  local ext=$1 count=$2 i=0
  while IFS= read -r f; do
    cp "$f" "deb_$i.$ext"; i=$((i + 1))
  done < <(find /usr/share -xdev -type f -name "*.$ext" -size +2k -size -4M 2>/dev/null |
           sort | awk -v n="$count" 'BEGIN{srand(7)} {a[NR]=$0} END{for(i=1;i<=NR&&i<=n;i++){j=int(rand()*NR)+1; t=a[i]; a[i]=a[j]; a[j]=t} for(i=1;i<=NR&&i<=n;i++) print a[i]}')
}
debian png $((per / 2)); debian gif $((per / 2)); debian jpg $((per / 2)); debian gz $((per / 2))
debian html $((per / 2)); debian xml $((per / 2)); debian json $((per / 2)); debian txt $((per / 2))
debian pdf 4; debian jar $((per / 2)); debian ttf 0

for i in $(seq 1 "$per"); do
  w=$(rnd 80 900); h=$(rnd 60 700)
  if [ -x "$IM" ]; then
    "$IM" -size "${w}x${h}" plasma:fractal -quality "$(rnd 60 95)" "gen_$i.jpg"
    "$IM" -size "${w}x${h}" plasma:fractal "gen_$i.png"
    [ $((i % 2)) = 0 ] && "$IM" -size "$((w / 3))x$((h / 3))" plasma:fractal -colors 64 "gen_$i.gif"
    "$IM" -size "$((w / 2))x$((h / 2))" plasma:fractal -compress "$([ $((i % 2)) = 0 ] && echo lzw || echo none)" "gen_$i.tif"
    "$IM" -size "$((w / 2))x$((h / 2))" plasma:fractal "gen_$i.psd"
    "$IM" -size "$((w / 3))x$((h / 3))" plasma:fractal BMP3:"gen_$i.bmp"
  fi
  if have ffmpeg; then
    d=$(rnd 1 4); vs="testsrc=duration=$d:size=$(( (w / 16 + 2) * 8 ))x$(( (h / 16 + 2) * 8 )):rate=10"
    au="sine=frequency=$(rnd 200 900):duration=$d"
    ff -f lavfi -i "$vs" -f lavfi -i "$au" -c:v mpeg4 -c:a aac -shortest "gen_$i.mp4"
    ff -f lavfi -i "$vs" -f lavfi -i "$au" -c:v mpeg4 -c:a aac -shortest -f mov "gen_$i.mov"
    ff -f lavfi -i "testsrc=duration=$d:size=176x144:rate=10" -c:v h263 -f 3gp "gen_$i.3gp"
    ff -f lavfi -i "$vs" -f lavfi -i "$au" -c:v mpeg4 -c:a mp3 -shortest "gen_$i.mkv"
    ff -f lavfi -i "$vs" -f lavfi -i "$au" -c:v flv -c:a mp3 -ar 22050 -shortest "gen_$i.flv"
    ff -f lavfi -i "${vs%:rate=10}:rate=25" -f lavfi -i "$au" -c:v mpeg1video -c:a mp2 -shortest -f mpeg "gen_$i.mpg"
    ff -f lavfi -i "${vs%:rate=10}:rate=25" -c:v mpeg2video -f mpegts "gen_$i.ts"
    ff -f lavfi -i "$au" -c:a libmp3lame -b:a "$(rnd 4 16)0k" -id3v2_version 3 \
       -write_id3v1 "$((i % 2))" -metadata title="Song $i" "gen_$i.mp3"
    ff -f lavfi -i "$au" "gen_$i.wav"
    ff -f lavfi -i "$vs" -c:v mpeg4 -f avi "gen_$i.avi"
  fi
  seq 1 "$(rnd 100 20000)" | sed "s/\$/ line of generated text $i/" > "gen_$i.txt"
  if have sqlite3; then
    sqlite3 "gen_$i.db" "create table t(a integer, b text); $(for r in $(seq 1 "$(rnd 10 400)"); do printf "insert into t values (%d, '%s');" "$r" "row $r of $i $RANDOM"; done)"
  fi
  gzip -"$(rnd 1 9)" -c "gen_$i.txt" > "gen_$i.gz"
  if have zip; then zip -q -X "gen_$i.zip" "gen_$i.txt" gen_$(( (i % per) + 1 )).png 2>/dev/null || zip -q -X "gen_$i.zip" "gen_$i.txt"; fi
  if have 7z; then 7z a -bd -bso0 -t7z "gen_$i.7z" "gen_$i.txt" >/dev/null; fi
  if have gs; then
    gs -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -sOutputFile="gen_$i.pdf" \
       -c "/Helvetica findfont 20 scalefont setfont $(for p in $(seq 1 "$(rnd 1 5)"); do printf '72 700 moveto (Page %d of file %d) show showpage ' "$p" "$i"; done)"
  fi
  { echo '<!DOCTYPE html>'; echo "<html><head><title>Page $i</title></head><body>";
    for p in $(seq 1 "$(rnd 5 300)"); do echo "<p>Paragraph $p of page $i.</p>"; done; echo '</body></html>'; } > "gen_$i.html"
  { echo 'id,name,size'; for r in $(seq 1 "$(rnd 5 800)"); do echo "$r,file$r.jpg,$((r * 37))"; done; } > "gen_$i.csv"
  printf '{"id": %d, "values": [%s]}\n' "$i" "$(seq -s, 1 "$(rnd 5 3000)")" > "gen_$i.json"
done
rm -f deb_*.ttf

# Office Open XML and OpenDocument packages, written as the office suites lay them out.
python3 - "$per" <<'PYEOF'
import random, sys, zipfile
rng = random.Random(42)
n = int(sys.argv[1])
words = "card photo lost found sector cluster carve recover image deleted".split()
def text(k):
    return " ".join(rng.choice(words) for _ in range(k))
ct = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/%s" ContentType="%s"/></Types>'
rels = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="%s"/></Relationships>'
kinds = [("docx", "word/document.xml", "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"),
         ("xlsx", "xl/workbook.xml", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"),
         ("pptx", "ppt/presentation.xml", "application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml")]
for i in range(1, n + 1):
    for ext, main, ctype in kinds:
        with zipfile.ZipFile("gen_%d.%s" % (i, ext), "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("[Content_Types].xml", ct % (main, ctype))
            z.writestr("_rels/.rels", rels % main)
            z.writestr(main, '<?xml version="1.0"?><root>%s</root>' % text(rng.randrange(50, 5000)))
    with zipfile.ZipFile("gen_%d.odt" % i, "w") as z:
        z.writestr("mimetype", "application/vnd.oasis.opendocument.text", zipfile.ZIP_STORED)
        z.writestr("content.xml", '<?xml version="1.0"?><office:document-content>%s</office:document-content>' % text(rng.randrange(50, 5000)), zipfile.ZIP_DEFLATED)
        z.writestr("META-INF/manifest.xml", '<?xml version="1.0"?><manifest/>', zipfile.ZIP_DEFLATED)
PYEOF
echo "$per" > "$work/src.done"
fi

# The image: 4 KiB clusters; each file from a cluster boundary, random bytes to the end of its
# cluster and 0 to 3 random clusters after it.
python3 - "$src" "$work/image.img" "$work/manifest.tsv" "$mib" <<'PYEOF'
import hashlib, os, random, sys
src, img_path, man_path = sys.argv[1:4]
want = int(sys.argv[4]) << 20
rng = random.Random(20261218)
C = 4096
names = sorted(os.listdir(src))
with open(img_path, "wb") as img, open(man_path, "w") as man:
    junk = lambda n: rng.randbytes(n)
    img.write(junk(8 * C))
    while True:
        rng.shuffle(names)
        for n in names:
            data = open(os.path.join(src, n), "rb").read()
            if not data:
                continue
            ext = n.rsplit(".", 1)[1].lower()
            man.write("%s\t%s\t%d\t%s\n" % (ext, hashlib.sha256(data).hexdigest(), len(data), n))
            img.write(data)
            img.write(junk(-len(data) % C + rng.randrange(4) * C))
        if img.tell() >= want:
            break
    img.write(junk(16 * C))
PYEOF
size=$(stat -c %s "$work/image.img")
echo "image: $(wc -l < "$work/manifest.tsv") files, $((size / 1048576)) MiB" >&2
