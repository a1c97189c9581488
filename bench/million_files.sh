#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The many-files benchmark: Kestrune side by side with The Sleuth Kit on volumes with many
# small files, half of them deleted.
#
#   bench/million_files.sh BUILD_DIR [WORK_DIR]
#
# BUILD_DIR holds kestrune-cli (a Release build); WORK_DIR (default BUILD_DIR/million) gets the
# images, made once and kept: FAT32 volumes of 10,000, 100,000 and 1,000,000 files (1,000 files
# a folder) written by make_fat_million.py, and an NTFS volume of 200,000 MFT records made by
# make_ntfs_bench_image.sh (root and /dev/fuse; skipped without them). Then, in one run:
#
#   1. deleted-file listing, each image: `kestrune-cli scan IMG --deleted --json` against
#      `fls -r -d IMG`: wall time and peak RSS, best of RUNS; Kestrune's list of deleted files
#      must be the same paths as fls's (and, on FAT, as the image's manifest);
#   2. recovery of the 50,000 deleted files of the 100,000-file volume:
#      `kestrune-cli recover IMG --deleted --to DIR` against `tsk_recover IMG DIR`; every file
#      written is checked against the manifest by name, size and sha256;
#   3. the complete scan (`kestrune-cli scan IMG --json`) of the 1,000,000-file volume: peak RSS.
#
# Every kestrune-cli run gets a fresh XDG_DATA_HOME, so no saved scan is reused. A run that
# takes longer than TIMEOUT seconds (PEER_TIMEOUT for fls and tsk_recover, FULL_TIMEOUT for the
# complete scan) is stopped and shown as "timeout"; after a timeout the other runs of that row
# are skipped, and a run longer than LONG seconds is not repeated. fls -r -d needs about
# eighteen minutes for the 1,000,000-file volume. Settings from the environment: RUNS (3),
# TIMEOUT (600), PEER_TIMEOUT (1800), FULL_TIMEOUT (1800), LONG (120), SIZES ("10000 100000 1000000"),
# NTFS_RECORDS (200000, 0 to leave NTFS out), RECOVER_FILES (100000), FULL (1: run step 3).
# Logs and outputs of the last runs stay in WORK_DIR/runs/. Exits 1 when a check fails.
set -uo pipefail
build=$(cd "${1:?usage: million_files.sh BUILD_DIR [WORK_DIR]}" && pwd)
work=${2:-$build/million}
here=$(cd "$(dirname "$0")" && pwd)
cli=$build/kestrune-cli
RUNS=${RUNS:-3}
TIMEOUT=${TIMEOUT:-600}
PEER_TIMEOUT=${PEER_TIMEOUT:-1800}
LONG=${LONG:-120}
FULL_TIMEOUT=${FULL_TIMEOUT:-1800}
SIZES=${SIZES:-"10000 100000 1000000"}
NTFS_RECORDS=${NTFS_RECORDS:-200000}
RECOVER_FILES=${RECOVER_FILES:-100000}
FULL=${FULL:-1}
export PATH="$PATH:/usr/sbin:/sbin"
[ -x "$cli" ] || { echo "no kestrune-cli in $build" >&2; exit 2; }
for tool in fls tsk_recover fsck.fat /usr/bin/time timeout python3; do
  command -v "$tool" >/dev/null || { echo "$tool is needed (apt-get install sleuthkit dosfstools time)" >&2; exit 2; }
done
# The sources BUILD_DIR should have been built from (rebuild it first: the run takes a while).
commit=$(git -C "$here/.." log -1 --format='%h %cd' --date=short 2>/dev/null || echo '?')
mkdir -p "$work/runs"
runs=$work/runs
failed=0
rows=()

# ---- images, made once ----

fat_image() {  # fat_image N: sets img to the N-file FAT32 volume, made and checked when missing
  local n=$1 folders=$(( $1 >= 1000 ? $1 / 1000 : 1 ))
  img=$work/fat32_$1.img
  if [ ! -f "$img.manifest" ] || [ ! -f "$img" ]; then
    echo "== making $img ($n files in $folders folders)" >&2
    python3 "$here/make_fat_million.py" "$img" "$n" "$folders" >&2 || return 1
    rm -f "$img.fsck"
  fi
  if [ ! -f "$img.fsck" ]; then
    echo "== fsck.fat -n $img" >&2
    fsck.fat -n "$img" > "$img.fsck.tmp" 2>&1
    echo "rc $?" >> "$img.fsck.tmp"
    mv "$img.fsck.tmp" "$img.fsck"
  fi
  if [ "$(tail -1 "$img.fsck")" != "rc 0" ] || grep -qv -e '^fsck.fat' -e 'files, .* clusters$' -e '^rc ' "$img.fsck"; then
    echo "fsck.fat -n finds faults on $img:" >&2; cat "$img.fsck" >&2; failed=1
  fi
}

ntfs_image() {  # sets img to the NTFS volume, made when missing
  img=$work/ntfs_$NTFS_RECORDS.img
  [ -f "$img" ] && return 0
  if [ "$(id -u)" != 0 ] || [ ! -e /dev/fuse ] || ! command -v ntfs-3g >/dev/null; then
    echo "== no NTFS image: making one needs root, /dev/fuse and ntfs-3g" >&2
    return 1
  fi
  echo "== making $img ($NTFS_RECORDS MFT records)" >&2
  bash "$here/make_ntfs_bench_image.sh" "$img.tmp" "$NTFS_RECORDS" >&2 || return 1
  mv "$img.tmp" "$img"
}

# ---- measuring ----

# measure OUT ERR CMD...: runs CMD once under timeout, stdout to OUT, stderr to ERR.
# Prints "SECONDS PEAK_KB", or "timeout", or "failed(RC)".
measure() {
  local out=$1 err=$2 tf rc; shift 2
  tf=$(mktemp)
  /usr/bin/time -o "$tf" -f '%e %M' timeout --kill-after=10 "$limit" "$@" > "$out" 2> "$err"
  rc=$?
  if [ $rc -eq 124 ] || [ $rc -eq 137 ]; then
    echo "timeout(${limit}s)"
  elif [ $rc -ne 0 ]; then
    echo "failed($rc)"
  else
    tail -1 "$tf"
  fi
  rm -f "$tf"
}

# best NAME KIND CMD...: the best of RUNS runs of CMD ("SECONDS PEAK_MB", or why there is none).
# KIND "kestrune" gives each run a fresh XDG_DATA_HOME; a variable DEST names a folder that
# is emptied before each run (recoveries). Outputs of the last run: $runs/NAME.out and .err.
best() {
  local name=$1 kind=$2 r res bt="" bm=0 s kb xdg; shift 2
  limit=$TIMEOUT
  [ "$kind" = peer ] && limit=$PEER_TIMEOUT
  [ -n "${FULL_RUN:-}" ] && limit=$FULL_TIMEOUT
  for ((r = 1; r <= RUNS; r++)); do
    [ -n "${DEST:-}" ] && rm -rf "$DEST"
    if [ "$kind" = kestrune ]; then
      xdg=$(mktemp -d "$work/xdg.XXXXXX")
      res=$(XDG_DATA_HOME=$xdg measure "$runs/$name.out" "$runs/$name.err" "$@")
      rm -rf "$xdg"
    else
      res=$(measure "$runs/$name.out" "$runs/$name.err" "$@")
    fi
    echo "   $name run $r: $res" >&2
    case $res in
      timeout* | failed*) echo "$res"; return ;;
    esac
    read -r s kb <<< "$res"
    if [ -z "$bt" ] || awk "BEGIN { exit !($s < $bt) }"; then bt=$s; fi
    [ "$kb" -gt "$bm" ] && bm=$kb
    # A long run varies little from run to run; repeating it would only cost time.
    awk "BEGIN { exit !($s > $LONG) }" && break
  done
  echo "$bt $((bm / 1024))"
}

# The deleted files Kestrune listed (its JSON), those fls listed and those of the manifest,
# compared as sets of paths. Prints "COUNT_K COUNT_FLS VERDICT".
compare_lists() {  # compare_lists KESTRUNE_JSON FLS_OUT [MANIFEST]
  python3 - "$@" <<'PY'
import json, sys
def kestrune(path):
    out, folder = [], None
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        for line in f:
            s = line.strip()
            if s.startswith('"folder": '):
                folder = json.loads(s[10:].rstrip(","))
            elif s.startswith('"name": ') and folder is not None:
                out.append(folder.strip("/") + "/" + json.loads(s[8:].rstrip(",")))
                folder = None
    return out
def fls(path):
    out = []
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        for line in f:
            kind, _, rest = line.rstrip("\n").partition(" * ")
            if not rest or kind.endswith("/d"):
                continue  # folders are not counted: every file listed is a file
            p = rest.partition(":\t")[2]
            if p.startswith("$OrphanFiles/"):
                continue
            out.append(p)
    return out
# FLS_OUT "-": fls did not finish, Kestrune's list is checked against the manifest alone.
k, t = kestrune(sys.argv[1]), (fls(sys.argv[2]) if sys.argv[2] != "-" else None)
want, peer = set(t or ()), ""
if len(sys.argv) > 3:  # the manifest says what was deleted; fls is checked against it too
    with open(sys.argv[3], encoding="utf-8") as f:
        want = {l.split("\t")[0] for l in f if not l.startswith("#")}
    if t is None:
        peer = " (against the manifest)"
    else:
        peer = ", fls = manifest" if set(t) == want and len(t) == len(want) else \
               ", fls differs from the manifest in %d" % len(set(t) ^ want)
elif t is None:
    print(len(k), "-", "not compared")
    sys.exit()
ks = set(k)
missing, extra = len(want - ks), len(ks - want)
verdict = "ok" if not missing and not extra and len(k) == len(ks) else \
          "DIFF(missing %d, extra %d, twice %d)" % (missing, extra, len(k) - len(ks))
print(len(k), "-" if t is None else len(t), verdict + peer)
PY
}

# Checks the files under DIR against the manifest by name, size and sha256 (Kestrune sorts
# them into category folders, tsk_recover keeps the folders). Prints "EXACT/WANTED VERDICT".
check_recovered() {  # check_recovered DIR MANIFEST
  python3 - "$@" <<'PY'
import collections, hashlib, os, sys
root, manifest = sys.argv[1], sys.argv[2]
want = collections.Counter()
with open(manifest, encoding="utf-8") as f:
    for line in f:
        if line.startswith("#"):
            continue
        path, size, digest = line.rstrip("\n").split("\t")
        want[(os.path.basename(path), int(size), digest)] += 1
got = collections.Counter()
names = set()
for d, _, files in os.walk(root):
    for n in files:
        with open(os.path.join(d, n), "rb") as f:
            data = f.read()
        got[(n, len(data), hashlib.sha256(data).hexdigest())] += 1
        names.add(n)
exact = sum((want & got).values())
wanted = sum(want.values())
wrong = sum(1 for (n, _, _) in (want - got) if n in names)
extra = sum((got - want).values())
verdict = "ok" if exact == wanted and not extra else \
          "DIFF(missing %d, differing %d, extra %d)" % (wanted - exact - wrong, wrong, extra)
print("%d/%d %s" % (exact, wanted, verdict))
PY
}

row() { rows+=("$(printf '%s|' "$@")"); }
fmt() {  # "SECONDS MB" → two columns; anything else fills the first
  case $1 in
    timeout* | failed* | skipped) echo "$1|-" ;;
    *) read -r s m <<< "$1"; echo "$s|$m" ;;
  esac
}
check_status() { case $1 in ok*) ;; *) failed=1 ;; esac; }
# target K P FACTOR: whether Kestrune ("SECONDS MB") met the issue's targets: at most FACTOR
# times the peer's time (when P is a measurement; a peer that timed out was slower still) and
# a peak RSS of at most RSS_TARGET MB.
RSS_TARGET=${RSS_TARGET:-256}
target() {
  local ks km ps out
  case $1 in timeout* | failed* | skipped) echo "-"; return ;; esac
  read -r ks km <<< "$1"
  case $2 in
    timeout*) out="time yes (peer timed out)" ;;
    failed* | skipped | -) out="" ;;
    *) read -r ps _ <<< "$2"
       if awk "BEGIN { exit !($ks <= $3 * $ps) }"; then out="time yes"; else out="time NO"; fi
       [ "$3" = 1 ] || out="$out (<= ${3}x)" ;;
  esac
  if [ "$km" -le "$RSS_TARGET" ]; then out="${out:+$out, }RSS yes"; else out="${out:+$out, }RSS NO"; fi
  echo "$out"
}

# ---- 1. deleted-file listings ----

scan_pair() {  # scan_pair IMAGE LABEL FILES [MANIFEST]
  local img=$1 label=$2 files=$3 manifest=${4:-} k t c=""
  echo "== $label: deleted-file listing" >&2
  cat "$img" > /dev/null  # both tools start from a warm page cache
  k=$(best "k-$label" kestrune "$cli" scan "$img" --deleted --json)
  t=$(best "fls-$label" peer fls -r -d "$img")
  local flsout=$runs/fls-$label.out
  case $t in timeout* | failed*) flsout=- ;; esac
  case $k in
    timeout* | failed*) c="not compared" ;;
    *) read -r kc tc c <<< "$(compare_lists "$runs/k-$label.out" "$flsout" $manifest)"
       check_status "$c"; c="Kestrune $kc, fls $tc: $c" ;;
  esac
  case $k in failed*) failed=1 ;; esac
  row "scan --deleted" "$label" "$files" "$(fmt "$k")" "fls -r -d" "$(fmt "$t")" "$(target "$k" "$t" 1)" "$c"
}

for n in $SIZES; do
  fat_image "$n" || { failed=1; continue; }
  scan_pair "$img" "fat32_$n" "$n" "$img.manifest"
done
if [ "$NTFS_RECORDS" -gt 0 ]; then
  if ntfs_image; then
    scan_pair "$img" "ntfs_$NTFS_RECORDS" "$NTFS_RECORDS rec"
  else
    row "scan --deleted" "ntfs_$NTFS_RECORDS" "$NTFS_RECORDS rec" "skipped|-" "fls -r -d" "skipped|-" \
        "-" "no image (root, /dev/fuse, ntfs-3g)"
  fi
fi

# ---- 2. recovery ----

if [ "$RECOVER_FILES" -gt 0 ] && fat_image "$RECOVER_FILES"; then
  label=fat32_$RECOVER_FILES
  echo "== $label: recovery of the deleted files" >&2
  cat "$img" > /dev/null
  DEST=$runs/recovered-kestrune
  k=$(best "k-recover-$label" kestrune "$cli" recover "$img" --deleted --to "$DEST")
  ck="not checked"
  case $k in timeout* | failed*) ;; *) ck=$(check_recovered "$DEST" "$img.manifest"); check_status "${ck#* }" ;; esac
  case $k in failed*) failed=1 ;; esac
  DEST=$runs/recovered-tsk
  t=$(best "tsk-recover-$label" peer tsk_recover "$img" "$DEST")
  ct="not checked"
  case $t in timeout* | failed*) ;; *) ct=$(check_recovered "$DEST" "$img.manifest") ;; esac
  unset DEST
  deleted=$(grep -vc '^#' "$img.manifest")
  row "recover --deleted" "$label" "$deleted del" "$(fmt "$k")" "tsk_recover" "$(fmt "$t")" \
      "$(target "$k" "$t" 2 | sed 's/, RSS.*//')" "Kestrune $ck; tsk_recover $ct"
fi

# ---- 3. the complete scan of the largest volume ----

largest=$(for n in $SIZES; do echo "$n"; done | sort -n | tail -1)
if [ "$FULL" = 1 ] && [ -n "$largest" ] && fat_image "$largest"; then
  label=fat32_$largest
  echo "== $label: complete scan" >&2
  cat "$img" > /dev/null
  k=$(RUNS=1 FULL_RUN=1 best "k-full-$label" kestrune "$cli" scan "$img" --json)
  c="-"
  case $k in
    timeout* | failed*) case $k in failed*) failed=1 ;; esac ;;
    *) c="$(grep -c '"entrySector"' "$runs/k-full-$label.out") files found (once)" ;;
  esac
  row "scan (complete)" "$label" "$largest" "$(fmt "$k")" "-" "-|-" "$(target "$k" - 1)" "$c"
fi

# ---- the table ----

echo
echo "kestrune-cli: $cli (source tree at $commit when the run began)"
echo "best of $RUNS runs (one when a run takes over $LONG s); time in seconds (wall),"
echo "peak RSS in MB (the highest of the runs); target: the issue's (listing no slower than fls,"
echo "recovery at most twice tsk_recover, peak RSS at most $RSS_TARGET MB)"
{
  echo "test|image|files|Kestrune s|Kestrune MB|peer|peer s|peer MB|target|check|"
  echo "----|-----|-----|----------|-----------|----|------|-------|------|-----|"
  printf '%s\n' "${rows[@]}"
} | column -t -s '|'
exit $failed
