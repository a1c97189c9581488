#!/usr/bin/env bash
# A failing card, timed: a FAT32 card made by real tools (tests/hardening/make_failing_card.py)
# with six unreadable ranges, served through the tests' FUSE file system (failing_fs.py), which
# answers EIO there and waits DELAY seconds on each failed read, as a dying card does. The
# complete scan plus recovery is timed on the failing card and on the same card served with no
# bad range; the failing run may take at most the healthy time plus 2 × DELAY per bad sector.
# The image copy (--skip-bad), PhotoRec (whole-disk carving) and tsk_recover (deleted files) run
# on the same failing card.
# Prints failed reads, the most reads of one bad sector, and seconds for each.
# Needs root, /dev/fuse, python3-fusepy, testdisk and sleuthkit.
# Usage: bench/failing_card.sh BUILD_DIR [DELAY] [KEEP_DIR]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
delay=${2:-0.1}
cli="$build/kestrune-cli"
src=$(cd "$(dirname "$0")/.." && pwd)
py=/usr/bin/python3
[ -x "$cli" ] || { echo "no $cli (build it first)" >&2; exit 1; }
[ -w /dev/fuse ] || { echo "/dev/fuse is missing" >&2; exit 1; }
if [ -n "${3:-}" ]; then work=$3; rm -rf "$work"; mkdir -p "$work"; else
  work=$(mktemp -d); trap 'umount "$work/mnt" 2>/dev/null || true; rm -rf "$work"' EXIT; fi

$py "$src/tests/hardening/make_failing_card.py" fat32 "$work" >/dev/null
MiB=1048576
# The three ranges the card comes with (a directory sector, a file's 4 KiB, 64 KiB of free
# space), and three more in free space: one sector, 16 and 8.
bad="$(cat "$work/bad.txt"),$((40 * MiB)):512,$((48 * MiB)):8192,$((56 * MiB + 4096)):4096"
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
kestrune() {
  rm -rf "$work/data" "$work/k"
  XDG_DATA_HOME="$work/data" "$cli" recover "$work/mnt/disk.img" --to "$work/k"
}

serve "" "$work/healthy.json";  timed healthy kestrune;  unserve "$work/healthy.json"
serve "$bad" "$work/failing.json"; timed failing kestrune; unserve "$work/failing.json"
serve "$bad" "$work/image.json"
timed image "$cli" image "$work/mnt/disk.img" "$work/copy.img" --skip-bad
unserve "$work/image.json"
serve "$bad" "$work/photorec.json"
mkdir -p "$work/p"
timed photorec photorec /log /d "$work/p/f" /cmd "$work/mnt/disk.img" \
  partition_none,fileopt,everything,enable,search
unserve "$work/photorec.json"
serve "$bad" "$work/tsk.json"
timed tsk tsk_recover "$work/mnt/disk.img" "$work/t"
unserve "$work/tsk.json"

$py - "$work" "$sectors" "$delay" <<'PYEOF'
import json, sys
work, sectors, delay = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
def row(name, counts):
    c = json.load(open("%s/%s.json" % (work, counts)))
    t = float(open("%s/%s.time" % (work, name)).read())
    most = max(c["badSectorReads"].values() or [0])
    return t, c["failedReads"], most
healthy = float(open(work + "/healthy.time").read())
print("%d bad sectors in 6 ranges, %.0f ms per failed read" % (sectors, delay * 1000))
print("| program | failed reads | most reads of one bad sector | seconds |")
print("|---|---|---|---|")
print("| kestrune-cli recover, healthy card | 0 | - | %.1f |" % healthy)
for name, label in (("failing", "kestrune-cli recover"),
                    ("image", "kestrune-cli image --skip-bad"), ("photorec", "photorec (carving)"),
                    ("tsk", "tsk_recover (deleted files)")):
    t, failed, most = row(name, name)
    print("| %s | %d | %d | %.1f |" % (label, failed, most, t))
t, _, _ = row("failing", "failing")
bound = healthy + 2 * delay * sectors
print("bound: healthy %.1f s + 2 x %.1f s x %d = %.1f s; kestrune took %.1f s: %s" %
      (healthy, delay, sectors, bound, t, "within" if t <= bound else "OVER"))
PYEOF
