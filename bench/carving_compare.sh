#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Carving accuracy next to PhotoRec on a raw image of real files (built by carving_image.sh:
# files of every walked format, each followed by random slack). Prints a Markdown table per type:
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
bash "$(dirname "$0")/carving_image.sh" "$work" "$per"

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
