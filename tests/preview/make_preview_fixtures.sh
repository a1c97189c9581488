#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Files for the preview tests, made by real tools into the folder given as $1:
#   docs/      photo.jpg photo.png second.jpg landscape.jpg notes.txt doc.pdf (gs, two pages)
#              letter.docx report.docx long.docx broken.jpg (a JPEG's first bytes, then text)
#              bomb.docx deep.docx (hostile: a huge part, a deep nesting)
#              story.odt sheet.xlsx slides.pptx (22 slides) deck.odp bundle.zip song.wav
#              camera.dng (a TIFF with DNG tags: a 64 × 48 JPEG preview and a 32 × 32 raw
#              image), bare.dng (that raw image alone) and old.doc when LibreOffice is
#              installed
#   preview_card.img   a 16 MiB FAT16 volume on which those files were deleted (mdel), the
#                      photos from the folder Album, which is kept
#   preview_disk.img   that volume as the one partition of an MBR card (sfdisk)
set -euo pipefail
out=${1:?usage: make_preview_fixtures.sh OUTDIR}
mkdir -p "$out/docs"
out=$(cd "$out" && pwd)
for tool in mkfs.fat mcopy mmd mdel sfdisk zip gs python3; do
  command -v "$tool" >/dev/null || { echo "make_preview_fixtures: $tool missing, skipped"; exit 0; }
done
stamp="$out/.preview_fixtures.stamp"
if [ -f "$stamp" ] && [ "$stamp" -nt "$0" ]; then exit 0; fi
d="$out/docs"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

convert=/usr/bin/convert
"$convert" -size 64x48 xc:firebrick -fill white -draw "rectangle 8,8 40,30" "$d/photo.jpg"
"$convert" -size 96x64 xc:steelblue -fill yellow -draw "circle 48,32 60,40" "$d/photo.png"
"$convert" -size 120x90 xc:seagreen "$d/second.jpg"
# A larger picture for the screenshots: sky, sun and hills.
"$convert" -size 480x320 gradient:'#7fb8e6'-'#e8f2fa' -fill '#f6c945' -draw "circle 380,80 420,80" \
  -fill '#4f8f4a' -draw "ellipse 120,330 260,110 180,360" -fill '#3b7a3a' \
  -draw "ellipse 400,340 240,120 180,360" -quality 90 "$d/landscape.jpg"
printf 'Shopping list\nbread\nmilk\n' >"$d/notes.txt"
# A JPEG's first bytes, then no picture: listed as a photo, but nothing can draw it.
{ printf '\xff\xd8\xff\xe0\x00\x10JFIF\x00'; for i in $(seq 1 64); do printf 'These bytes are no picture. '; done; } >"$d/broken.jpg"

cat >"$tmp/doc.ps" <<'PS'
%!PS
/Helvetica-Bold findfont 30 scalefont setfont
72 772 moveto (Kestrune PDF page one) show
/Helvetica findfont 14 scalefont setfont
72 740 moveto (A page drawn by ghostscript, shown as a picture of its first page.) show
72 720 moveto (The lost files of a memory card: photos, music, videos and documents.) show
0.18 0.5 0.78 setrgbcolor 72 560 451 140 rectfill
showpage
/Helvetica findfont 28 scalefont setfont
72 772 moveto (Second page) show showpage
PS
gs -q -dNOPAUSE -dBATCH -dSAFER -sPAPERSIZE=a4 -dFIXEDMEDIA -sDEVICE=pdfwrite -sOutputFile="$d/doc.pdf" "$tmp/doc.ps"

# A zip of XML parts: $1 the document, then folder with the parts.
# ODF wants its "mimetype" member first and stored.
pack() {
  (cd "$2" && rm -f "$1" && if [ -f mimetype ]; then zip -q -X -0 "$1" mimetype; fi &&
    zip -q -X -r "$1" . -x mimetype)
}

docx() {  # name, then one paragraph per argument
  local name=$1; shift
  local w="$tmp/docx-$name"; mkdir -p "$w/_rels" "$w/word"
  cat >"$w/[Content_Types].xml" <<'X'
<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>
X
  cat >"$w/_rels/.rels" <<'X'
<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>
X
  {
    printf '<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>'
    for p in "$@"; do printf '<w:p><w:r><w:t xml:space="preserve">%s</w:t></w:r></w:p>' "$p"; done
    printf '<w:p><w:r><w:t>Split </w:t></w:r><w:r><w:rPr><w:b/></w:rPr><w:t>run</w:t></w:r><w:r><w:tab/><w:t>tab</w:t></w:r></w:p>'
    printf '</w:body></w:document>'
  } >"$w/word/document.xml"
  pack "$d/$name" "$w"
}
docx letter.docx "Dear reader," "Kestrune letter body"
docx report.docx "Field trip report" "" \
  "The photos of the morning walk are on the card in the folder Album." \
  "Three of them were deleted by mistake and are found again by a scan." \
  "Next steps: recover the photos into a folder on another disk, then copy them back."
docx long.docx "$(python3 -c 'print("0123456789" * 500)')"

# Hostile documents: a 48 MiB part packed into a few kilobytes, and a body nested 200,000 deep.
python3 - "$d/bomb.docx" "$d/deep.docx" <<'PY'
import sys, zipfile
head = '<?xml version="1.0"?><w:document xmlns:w="w"><w:body><w:p><w:r><w:t>'
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('word/document.xml', head + ' ' * (48 << 20) + '</w:t></w:r></w:p></w:body></w:document>')
n = 200000
with zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('word/document.xml', '<?xml version="1.0"?><w:document xmlns:w="w"><w:body>' +
               '<w:p>' * n + '<w:r><w:t>deep text</w:t></w:r>' + '</w:p>' * n + '</w:body></w:document>')
PY

o="$tmp/odt"; mkdir -p "$o/META-INF"
printf 'application/vnd.oasis.opendocument.text' >"$o/mimetype"
cat >"$o/META-INF/manifest.xml" <<'X'
<?xml version="1.0" encoding="UTF-8"?><manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0" manifest:version="1.2"><manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.text"/><manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/></manifest:manifest>
X
cat >"$o/content.xml" <<'X'
<?xml version="1.0" encoding="UTF-8"?><office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.2"><office:body><office:text><text:h>Story title</text:h><text:p>Once <text:span>upon</text:span> a<text:s text:c="2"/>time</text:p></office:text></office:body></office:document-content>
X
pack "$d/story.odt" "$o"

x="$tmp/xlsx"; mkdir -p "$x/_rels" "$x/xl/_rels" "$x/xl/worksheets"
cat >"$x/[Content_Types].xml" <<'X'
<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/><Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/></Types>
X
cat >"$x/_rels/.rels" <<'X'
<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>
X
cat >"$x/xl/workbook.xml" <<'X'
<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/></sheets></workbook>
X
cat >"$x/xl/_rels/workbook.xml.rels" <<'X'
<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/></Relationships>
X
cat >"$x/xl/sharedStrings.xml" <<'X'
<?xml version="1.0" encoding="UTF-8"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" count="4" uniqueCount="4"><si><t>A1</t></si><si><t>B1</t></si><si><t>A2</t></si><si><r><t>Ri</t></r><r><t>ch</t></r></si></sst>
X
# Used range C5:D7 (3 rows, 2 columns): the texts of A1:B3 are shown, run together.
cat >"$x/xl/worksheets/sheet1.xml" <<'X'
<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><dimension ref="C5:D7"/><sheetData><row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c></row><row r="2"><c r="A2" t="s"><v>2</v></c><c r="B2"><v>42</v></c></row><row r="3"><c r="A3" t="s"><v>3</v></c><c r="B3" t="b"><v>1</v></c><c r="C3"><v>9</v></c></row><row r="5"><c r="C5" t="inlineStr"><is><t>far</t></is></c></row></sheetData></worksheet>
X
pack "$d/sheet.xlsx" "$x"

p="$tmp/pptx"; mkdir -p "$p/_rels" "$p/ppt/_rels" "$p/ppt/slides"
cat >"$p/[Content_Types].xml" <<'X'
<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/></Types>
X
cat >"$p/_rels/.rels" <<'X'
<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="ppt/presentation.xml"/></Relationships>
X
{
  printf '<?xml version="1.0" encoding="UTF-8"?><p:presentation xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><p:sldIdLst>'
  for i in $(seq 1 22); do printf '<p:sldId id="%d" r:id="rId%d"/>' $((255 + i)) "$i"; done
  printf '</p:sldIdLst></p:presentation>'
} >"$p/ppt/presentation.xml"
{
  printf '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
  for i in $(seq 1 22); do printf '<Relationship Id="rId%d" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide" Target="slides/slide%d.xml"/>' "$i" "$i"; done
  printf '</Relationships>'
} >"$p/ppt/_rels/presentation.xml.rels"
for i in $(seq 1 22); do
  printf '<?xml version="1.0" encoding="UTF-8"?><p:sld xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"><p:cSld><p:spTree><p:sp><p:txBody><a:p><a:r><a:t>Slide %d</a:t></a:r></a:p></p:txBody></p:sp><p:pic/><p:sp><p:spPr/></p:sp></p:spTree></p:cSld></p:sld>' "$i" >"$p/ppt/slides/slide$i.xml"
done
pack "$d/slides.pptx" "$p"

q="$tmp/odp"; mkdir -p "$q"
printf 'application/vnd.oasis.opendocument.presentation' >"$q/mimetype"
cat >"$q/content.xml" <<'X'
<?xml version="1.0" encoding="UTF-8"?><office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"><office:body><office:presentation><draw:page><draw:frame><draw:text-box><text:p>Deck title</text:p></draw:text-box></draw:frame><draw:frame><draw:image/></draw:frame></draw:page><draw:page><draw:custom-shape><text:p>Second</text:p></draw:custom-shape></draw:page></office:presentation></office:body></office:document-content>
X
pack "$d/deck.odp" "$q"

mkdir -p "$tmp/bundle/inner"
printf 'alpha\n' >"$tmp/bundle/alpha.txt"
printf 'beta beta\n' >"$tmp/bundle/inner/beta.txt"
(cd "$tmp/bundle" && rm -f "$d/bundle.zip" && zip -q -X -r "$d/bundle.zip" alpha.txt inner)

if command -v sox >/dev/null; then
  sox -n -r 8000 -b 16 -c 1 "$d/song.wav" synth 0.2 sine 440
else
  python3 -c 'import wave;w=wave.open("'"$d/song.wav"'","wb");w.setnchannels(1);w.setsampwidth(2);w.setframerate(8000);w.writeframes(b"\0\0"*1600)'
fi

# The DNG: IFD0 is the 64 × 48 JPEG preview (NewSubFileType 1), its SubIFD the raw CFA image.
"$convert" -size 64x48 xc:darkorange "$tmp/preview.jpg"
python3 - "$tmp/preview.jpg" "$d/camera.dng" "$d/bare.dng" <<'PY'
import struct, sys
jpeg = open(sys.argv[1], 'rb').read()
W = H = 32
raw = b''.join(struct.pack('<H', ((x * 97 + y * 31) % 4096)) for y in range(H) for x in range(W))
def ifd(entries, next_off):
    # entries: (tag, type, count, value bytes or int)
    out = struct.pack('<H', len(entries))
    for tag, typ, count, val in sorted(entries):
        out += struct.pack('<HHI', tag, typ, count) + (val if isinstance(val, bytes) else struct.pack('<I', val))
    return out + struct.pack('<I', next_off)
SHORT, LONG, BYTE, ASCII, RATIONAL = 3, 4, 1, 2, 5
def short(v): return struct.pack('<HH', v, 0)
# layout: header(8) | IFD0 | SubIFD | extra data | jpeg | raw
n0, n1 = 14, 16
ifd0_off = 8
sub_off = ifd0_off + 2 + 12 * n0 + 4
extra_off = sub_off + 2 + 12 * n1 + 4
make = b'Kestrune\0'; model = b'Test DNG\0'; ucm = b'Kestrune Test DNG\0'
bps3 = struct.pack('<HHH', 8, 8, 8)
matrix = b''.join(struct.pack('<ii', n, 10000) for n in (10000, 0, 0, 0, 10000, 0, 0, 0, 10000))
extra = b''; offs = {}
for k, v in (('make', make), ('model', model), ('ucm', ucm), ('bps3', bps3), ('matrix', matrix)):
    offs[k] = extra_off + len(extra); extra += v + (b'\0' if len(v) % 2 else b'')
jpeg_off = extra_off + len(extra)
raw_off = jpeg_off + len(jpeg) + (len(jpeg) % 2)
e0 = [(254, LONG, 1, 1), (256, LONG, 1, 64), (257, LONG, 1, 48), (258, SHORT, 3, offs['bps3']),
      (259, SHORT, 1, short(7)), (262, SHORT, 1, short(6)), (271, ASCII, len(make), offs['make']),
      (272, ASCII, len(model), offs['model']), (273, LONG, 1, jpeg_off), (277, SHORT, 1, short(3)),
      (279, LONG, 1, len(jpeg)), (330, LONG, 1, sub_off),
      (50706, BYTE, 4, bytes([1, 4, 0, 0])), (50708, ASCII, len(ucm), offs['ucm'])]
assert len(e0) == n0
e1 = [(254, LONG, 1, 0), (256, LONG, 1, W), (257, LONG, 1, H), (258, SHORT, 1, short(16)),
      (259, SHORT, 1, short(1)), (262, SHORT, 1, short(32803)), (273, LONG, 1, raw_off),
      (277, SHORT, 1, short(1)), (278, LONG, 1, H), (279, LONG, 1, len(raw)),
      (33421, SHORT, 2, struct.pack('<HH', 2, 2)), (33422, BYTE, 4, bytes([0, 1, 1, 2])),
      (50717, LONG, 1, 4095), (50721, 10, 9, offs['matrix']), (50778, SHORT, 1, short(21)),
      (50714, LONG, 1, 0)]
assert len(e1) == n1
# ColorMatrix1 belongs to IFD0 in DNG, but readers also take it from the raw IFD.
data = b'II*\0' + struct.pack('<I', ifd0_off) + ifd(e0, 0) + ifd(e1, 0) + extra
assert len(data) == jpeg_off
data += jpeg + (b'\0' if len(jpeg) % 2 else b'')
assert len(data) == raw_off
data += raw
open(sys.argv[2], 'wb').write(data)

# bare.dng: the same sensor image alone in IFD0, without a preview, to be decoded.
n = 20
extra_off = 8 + 2 + 12 * n + 4
extra = b''; offs = {}
for k, v in (('make', make), ('model', model), ('ucm', ucm), ('matrix', matrix)):
    offs[k] = extra_off + len(extra); extra += v + (b'\0' if len(v) % 2 else b'')
raw_off = extra_off + len(extra)
e = [(254, LONG, 1, 0), (256, LONG, 1, W), (257, LONG, 1, H), (258, SHORT, 1, short(16)),
     (259, SHORT, 1, short(1)), (262, SHORT, 1, short(32803)), (271, ASCII, len(make), offs['make']),
     (272, ASCII, len(model), offs['model']), (273, LONG, 1, raw_off), (277, SHORT, 1, short(1)),
     (278, LONG, 1, H), (279, LONG, 1, len(raw)), (33421, SHORT, 2, struct.pack('<HH', 2, 2)),
     (33422, BYTE, 4, bytes([0, 1, 1, 2])), (50706, BYTE, 4, bytes([1, 4, 0, 0])),
     (50708, ASCII, len(ucm), offs['ucm']), (50714, LONG, 1, 0), (50717, LONG, 1, 4095),
     (50721, 10, 9, offs['matrix']), (50778, SHORT, 1, short(21))]
assert len(e) == n
data = b'II*\0' + struct.pack('<I', 8) + ifd(e, 0) + extra
assert len(data) == raw_off
open(sys.argv[3], 'wb').write(data + raw)
PY

soffice=$(command -v soffice || command -v libreoffice || true)
if [ -n "$soffice" ]; then
  mkdir -p "$tmp/lo"
  timeout 120 "$soffice" --headless --norestore "-env:UserInstallation=file://$tmp/lo-profile" \
    --convert-to doc --outdir "$tmp/lo" "$d/letter.docx" >/dev/null 2>&1 || true
  if [ -f "$tmp/lo/letter.doc" ]; then mv "$tmp/lo/letter.doc" "$d/old.doc"; fi
fi

card="$tmp/preview_card.img"
mkfs.fat -C -F 16 -s 4 -n PREVIEW -i 0b1ee5ed "$card" 16384 >/dev/null
mmd -i "$card" ::/Album
for f in photo.jpg photo.png second.jpg camera.dng landscape.jpg; do mcopy -i "$card" "$d/$f" "::/Album/$f"; done
for f in notes.txt broken.jpg doc.pdf letter.docx report.docx story.odt sheet.xlsx slides.pptx bundle.zip song.wav; do
  mcopy -i "$card" "$d/$f" "::/$f"
done
if [ -f "$d/old.doc" ]; then mcopy -i "$card" "$d/old.doc" ::/old.doc; fi
# Deleted, as the files a preview is for are: the folder stays, its photos go.
mdel -i "$card" "::/Album/*"
mdel -i "$card" "::/*.*"
# The same volume as the partition of a card (MBR, one FAT16 partition at sector 2048).
disk="$tmp/preview_disk.img"
truncate -s 18M "$disk"
printf 'label: dos\nstart=2048, size=32768, type=6\n' | sfdisk -q "$disk" >/dev/null
dd if="$card" of="$disk" bs=512 seek=2048 conv=notrunc status=none
mv -f "$card" "$disk" "$out/"
touch "$stamp"
echo "make_preview_fixtures: done"
