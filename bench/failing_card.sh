#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A failing card, timed: a FAT32 card made by real tools (tests/hardening/make_failing_card.py)
# with seven unreadable ranges (one of them 1 MiB of free space), served through the tests'
# FUSE file system (failing_fs.py), which answers EIO there and waits DELAY seconds on each
# failed read, as a dying card does. The complete scan plus recovery is timed on the failing
# card, in the thorough pass (the default) and the quick pass (--quick), and on the same card
# served with no bad range; the thorough run may take at most the healthy time plus
# 2 x DELAY per bad sector. The image copy (--skip-bad), PhotoRec (whole-disk carving),
# GNU ddrescue (its first pass, -n, as the quick pass; every pass when FULL=1) and tsk_recover
# (deleted files) run on the same failing card.
# Prints failed reads, the most reads of one bad sector, seconds, and what each got back.
# DELAYS is a comma-separated list of seconds, 0.1 and 2 by default (a card that fails fast,
# and one with the timeouts of a real failing card); a table is printed for each.
# With a delay of 1 s or more the thorough runs (kestrune, its image copy and ddrescue) are
# left out unless FULL=1: they ask for every bad sector and take hours there.
# Needs root, /dev/fuse, python3-fusepy, testdisk, gddrescue and sleuthkit.
# Usage: bench/failing_card.sh BUILD_DIR [DELAYS] [KEEP_DIR]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
delays=${2:-0.1,2}
cli="$build/kestrune-cli"
src=$(cd "$(dirname "$0")/.." && pwd)
py=/usr/bin/python3
[ -x "$cli" ] || { echo "no $cli (build it first)" >&2; exit 1; }
[ -w /dev/fuse ] || { echo "/dev/fuse is missing" >&2; exit 1; }
if [ -n "${3:-}" ]; then top=$3; rm -rf "$top"; mkdir -p "$top"; else
  top=$(mktemp -d)
  trap 'for m in "$top"/*/mnt; do umount "$m" 2>/dev/null || true; done; rm -rf "$top"' EXIT
fi

bench_delay() {  # bench_delay DELAY: the runs and the table at one delay, in $top/DELAY
delay=$1
work="$top/$delay"
mkdir -p "$work"

$py "$src/tests/hardening/make_failing_card.py" fat32 "$work" >/dev/null
MiB=1048576
# The three ranges the card comes with (a directory sector, a file's 4 KiB, 64 KiB of free
# space), and three more in free space: one sector, 16 and 8.
bad="$(cat "$work/bad.txt"),$((40 * MiB)):512,$((48 * MiB)):8192,$((56 * MiB + 4096)):4096,$((60 * MiB)):$MiB"
sectors=$($py -c "import sys; print(sum((int(b.split(':')[1]) + 511) // 512 for b in sys.argv[1].split(',')))" "$bad")

mkdir -p "$work/mnt"
serve() {  # serve RANGES COUNTS: mounts the card
  $py "$src/tests/hardening/failing_fs.py" "$work/card.img" "$work/mnt" --bad "$1" \
    --delay "$delay" --counts "$2" >"$work/fs.log" 2>&1 &
  for _ in $(seq 100); do [ -e "$work/mnt/disk.img" ] && return; sleep 0.05; done
  echo "the test file system did not come up" >&2; exit 1
}
unserve() { umount "$work/mnt"; for _ in $(seq 100); do [ -e "$1" ] && return; sleep 0.05; done; }
timed() {  # timed NAME COMMAND...: seconds into $work/NAME.time
  local t0 t1; t0=$(date +%s.%N); "${@:2}" >"$work/$1.log" 2>&1 || true; t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l >"$work/$1.time"
}
kestrune() {  # kestrune OUT [OPTIONS]
  rm -rf "$work/data" "$work/$1"
  XDG_DATA_HOME="$work/data" "$cli" recover "$work/mnt/disk.img" --to "$work/$1" "${@:2}"
}
full=${FULL:-0}
slow=$(echo "$delay >= 1" | bc -l)
thorough=1; [ "$slow" = 1 ] && [ "$full" != 1 ] && thorough=0

serve "" "$work/healthy.json";  timed healthy kestrune k-healthy;  unserve "$work/healthy.json"
if [ "$thorough" = 1 ]; then
  serve "$bad" "$work/failing.json"; timed failing kestrune k; unserve "$work/failing.json"
fi
serve "$bad" "$work/quick.json"; timed quick kestrune k-quick --quick; unserve "$work/quick.json"
serve "$bad" "$work/ddrescue.json"
timed ddrescue ddrescue -n "$work/mnt/disk.img" "$work/dd.img" "$work/dd.map"
unserve "$work/ddrescue.json"
if [ "$thorough" = 1 ]; then
  serve "$bad" "$work/ddrescue-full.json"
  timed ddrescue-full ddrescue "$work/mnt/disk.img" "$work/ddf.img" "$work/ddf.map"
  unserve "$work/ddrescue-full.json"
fi
if [ "$thorough" = 1 ]; then
  serve "$bad" "$work/image.json"
  timed image "$cli" image "$work/mnt/disk.img" "$work/copy.img" --skip-bad
  unserve "$work/image.json"
fi
serve "$bad" "$work/photorec.json"
mkdir -p "$work/p"
timed photorec photorec /log /d "$work/p/f" /cmd "$work/mnt/disk.img" \
  partition_none,fileopt,everything,enable,search
unserve "$work/photorec.json"
serve "$bad" "$work/tsk.json"
timed tsk tsk_recover "$work/mnt/disk.img" "$work/t"
unserve "$work/tsk.json"

$py - "$work" "$sectors" "$delay" "$thorough" <<'PYEOF'
import json, os, re, sys
work, sectors, delay, thorough = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4] == "1"
def row(name):
    c = json.load(open("%s/%s.json" % (work, name)))
    t = float(open("%s/%s.time" % (work, name)).read())
    most = max(c["badSectorReads"].values() or [0])
    return t, c["failedReads"], most
def files(folder):
    n = 0
    for _, _, names in os.walk(folder):
        n += sum(1 for f in names if not f.startswith(".") and f != "report.xml")
    return n
def recovered(name, folder):
    log = open("%s/%s.log" % (work, name)).read()
    m = re.search(r"Recovered (\d+) of (\d+) files[^\n]*?(?:, (\d+) damaged)?(?:,|\n|$)", log)
    if not m:
        return "%d files" % files(folder)
    return "%s of %s files (%s damaged)" % (m.group(1), m.group(2), m.group(3) or "0")
def rescued(mapfile):
    done = 0
    for line in open(mapfile):
        parts = line.split()
        if len(parts) == 3 and parts[0].startswith("0x") and parts[2] == "+":
            done += int(parts[1], 16)
    size = os.path.getsize(work + "/card.img")
    return "%.2f of %.2f MiB copied" % (done / 1048576.0, size / 1048576.0)
healthy = float(open(work + "/healthy.time").read())
print("%d bad sectors in 7 ranges, %.0f ms per failed read" % (sectors, delay * 1000))
print("| program | failed reads | most reads of one bad sector | seconds | got back |")
print("|---|---|---|---|---|")
print("| kestrune-cli recover, healthy card | 0 | - | %.1f | %s |" %
      (healthy, recovered("healthy", work + "/k-healthy")))
runs = []
if thorough:
    runs.append(("failing", "kestrune-cli recover (thorough pass)", lambda: recovered("failing", work + "/k")))
runs.append(("quick", "kestrune-cli recover --quick", lambda: recovered("quick", work + "/k-quick")))
if thorough:
    runs.append(("image", "kestrune-cli image --skip-bad", lambda: "an image; %d sectors as zeros" % sectors))
runs.append(("photorec", "photorec (carving)", lambda: "%d files" % files(work + "/p")))
runs.append(("ddrescue", "ddrescue -n (first pass)", lambda: rescued(work + "/dd.map")))
if thorough:
    runs.append(("ddrescue-full", "ddrescue (every pass)", lambda: rescued(work + "/ddf.map")))
runs.append(("tsk", "tsk_recover (deleted files)", lambda: "%d files" % files(work + "/t")))
for name, label, got in runs:
    t, failed, most = row(name)
    print("| %s | %d | %d | %.1f | %s |" % (label, failed, most, t, got()))
if thorough:
    t, _, _ = row("failing")
    bound = healthy + 2 * delay * sectors
    print("bound: healthy %.1f s + 2 x %.1f s x %d = %.1f s; kestrune took %.1f s: %s" %
          (healthy, delay, sectors, bound, t, "within" if t <= bound else "OVER"))
else:
    print("thorough runs left out at %.1f s per failed read (FULL=1 runs them): about %.0f s each"
          % (delay, healthy + delay * sectors))
PYEOF
}

IFS=, read -r -a each <<<"$delays"
for d in "${each[@]}"; do bench_delay "$d"; echo; done
