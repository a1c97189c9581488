#!/usr/bin/env bash
# Carving accuracy next to PhotoRec on a raw image of real files: files of every format whose
# structure the length rules walk, taken from Debian's own package files and made by
# ImageMagick, ffmpeg, sqlite3, gzip, zip, 7z and ghostscript, laid out from cluster
# boundaries, each followed by random bytes to the end of its cluster and up to three random
# clusters more (the slack and free space of a used card). Prints a Markdown table per type:
# how many of the planted files each tool brings back byte for byte, and how many of the
# files it writes of that type are no planted file at all (junk).
# Usage: bench/carving_compare.sh BUILD_DIR [FILES_PER_TYPE] [KEEP_DIR]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
per=${2:-20}
cli="$build/kestrune-cli"
[ -x "$cli" ] || { echo "no $cli (build it first)" >&2; exit 1; }
command -v photorec >/dev/null || { echo "photorec is not installed (apt-get install testdisk)" >&2; exit 1; }
if [ -n "${3:-}" ]; then work=$3; rm -rf "$work"; mkdir -p "$work"; else
  work=$(mktemp -d); trap 'rm -rf "$work"' EXIT; fi
IM=/usr/bin/convert
src="$work/src"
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

# The image: 4 KiB clusters; each file from a cluster boundary, random bytes to the end of its
# cluster and 0 to 3 random clusters after it.
python3 - "$src" "$work/image.img" "$work/manifest.tsv" <<'PYEOF'
import hashlib, os, random, sys
src, img_path, man_path = sys.argv[1:4]
rng = random.Random(20261218)
C = 4096
names = sorted(os.listdir(src))
rng.shuffle(names)
with open(img_path, "wb") as img, open(man_path, "w") as man:
    junk = lambda n: rng.randbytes(n)
    img.write(junk(8 * C))
    for n in names:
        data = open(os.path.join(src, n), "rb").read()
        if not data:
            continue
        ext = n.rsplit(".", 1)[1].lower()
        man.write("%s\t%s\t%d\t%s\n" % (ext, hashlib.sha256(data).hexdigest(), len(data), n))
        img.write(data)
        img.write(junk(-len(data) % C + rng.randrange(4) * C))
    img.write(junk(16 * C))
PYEOF
size=$(stat -c %s "$work/image.img")
echo "image: $(wc -l < "$work/manifest.tsv") files, $((size / 1048576)) MiB" >&2

cd "$work"
t0=$(date +%s.%N)
XDG_DATA_HOME="$work/data" "$cli" recover "$work/image.img" --to "$work/k" --fresh \
  --types photo,audio,video,document,archive,other >/dev/null 2>&1 || true
t1=$(date +%s.%N)
mkdir -p "$work/p"
photorec /log /d "$work/p/f" /cmd "$work/image.img" partition_none,fileopt,everything,enable,search \
  >/dev/null 2>&1 || true
t2=$(date +%s.%N)
printf 'kestrune %.1f s, photorec %.1f s\n' "$(echo "$t1 - $t0" | bc -l)" "$(echo "$t2 - $t1" | bc -l)" >&2

python3 - "$work/manifest.tsv" "$work/k" "$work/p" <<'PYEOF'
import collections, hashlib, os, sys
man, kdir, pdir = sys.argv[1:4]
# One name per type, whatever extension either tool gives it.
canon = {"jpeg": "jpg", "jpe": "jpg", "jfif": "jpg", "tiff": "tif", "dib": "bmp", "m4v": "mp4",
         "webm": "mkv", "mpeg": "mpg", "vob": "mpg", "m2ts": "ts", "mts": "ts", "sqlite": "db",
         "gzip": "gz", "tgz": "gz", "jar": "zip", "odt": "zip", "htm": "html"}
def kind(name):
    ext = name.rsplit(".", 1)[-1].lower() if "." in name else ""
    return canon.get(ext, ext)
planted = collections.defaultdict(set)
every = set()
for line in open(man):
    ext, sha, size, name = line.rstrip("\n").split("\t")
    planted[kind(name)].add(sha)
    every.add(sha)
def outputs(root, skip_xml_report):
    got = collections.defaultdict(list)
    for d, _, files in os.walk(root):
        for f in files:
            if skip_xml_report and f == "report.xml":
                continue
            p = os.path.join(d, f)
            with open(p, "rb") as fh:
                got[kind(f)].append(hashlib.sha256(fh.read()).hexdigest())
    return got
k, p = outputs(kdir, False), outputs(pdir, True)
ksums = {s for v in k.values() for s in v}
psums = {s for v in p.values() for s in v}
print("| type | planted | Kestrune byte-exact | Kestrune junk | PhotoRec byte-exact | PhotoRec junk |")
print("|---|---|---|---|---|---|")
tot = [0] * 5
for t in sorted(planted):
    n = len(planted[t])
    kb = len(planted[t] & ksums)
    pb = len(planted[t] & psums)
    kj = sum(1 for s in k.get(t, []) if s not in every)
    pj = sum(1 for s in p.get(t, []) if s not in every)
    for i, v in enumerate((n, kb, kj, pb, pj)):
        tot[i] += v
    print("| %s | %d | %d | %d | %d | %d |" % (t, n, kb, kj, pb, pj))
others = lambda got: sum(1 for t, v in got.items() if t not in planted for s in v if s not in every)
print("| (other types) | 0 | 0 | %d | 0 | %d |" % (others(k), others(p)))
print("| **all** | %d | %d | %d | %d | %d |" % (tot[0], tot[1], tot[2] + others(k), tot[3], tot[4] + others(p)))
PYEOF
