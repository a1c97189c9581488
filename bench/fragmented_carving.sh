#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Recovery of files in pieces: Kestrune's complete scan next to PhotoRec, plain and with its
# brute force, on the images of make_fragmented.py (raw images of real files cut at clusters of
# 512 and 4096 bytes: two pieces with random data, other files or other JPEGs between, out of
# order, three to five pieces, JPEGs intertwined, a piece missing; and camera cards made by
# mkfs.fat and mtools, quick-formatted or with the photos deleted after the holes filled).
# Prints a Markdown table per image (byte-exact files, files of which only a true prefix came
# back, junk, wall time), whether Kestrune's "incomplete"/"rebuilt" flags were right, a summary,
# and the scan time of each image next to the unfragmented image of the same size.
# Usage: bench/fragmented_carving.sh [BUILD_DIR] [--full] [--cap SECONDS] [--keep DIR] [--only GLOB]
#   BUILD_DIR  the build holding kestrune-cli ($KESTRUNE_BUILD, else ./build)
#   --full     more files per raw image (30 JPEGs and 10 other files instead of 8 and 3)
#   --cap S    time cap of each PhotoRec run and Kestrune scan, 4x S for Kestrune's recover
#              (default 30 s; a capped run keeps what it wrote and is marked in the tables)
#   --keep DIR keep the images and recovered files in DIR
#   --only G   only the images whose name matches the shell pattern G (e.g. 'card_*')
#   --no-photorec  Kestrune only
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${KESTRUNE_BUILD:-build}
full="" cap=30 keep="" only="*" photorec=1
while [ $# -gt 0 ]; do
  case "$1" in
    --full) full=--full ;;
    --cap) cap=$2; shift ;;
    --keep) keep=$2; shift ;;
    --only) only=$2; shift ;;
    --no-photorec) photorec=0 ;;
    -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
    *) build=$1 ;;
  esac
  shift
done
build=$(cd "$build" && pwd)
cli="$build/kestrune-cli"
[ -x "$cli" ] || { echo "no $cli (build it first)" >&2; exit 1; }
if [ "$photorec" = 1 ] && ! command -v photorec >/dev/null; then
  echo "photorec is not installed (apt-get install testdisk); Kestrune only" >&2; photorec=0
fi
if [ -n "$keep" ]; then work=$(mkdir -p "$keep" && cd "$keep" && pwd); rm -rf "${work:?}"/*; else
  work=$(mktemp -d); trap 'rm -rf "$work"' EXIT; fi
types=photo,audio,video,document,archive,other
# A copy of the program (and the files it reads beside it), so that a rebuild during the run
# cannot mix two versions in one table.
mkdir -p "$work/cli"
cp "$cli" "$work/cli/"
for extra in Languages config.ini; do [ -e "$build/$extra" ] && cp -r "$build/$extra" "$work/cli/"; done
cli="$work/cli/kestrune-cli"

python3 "$here/make_fragmented.py" "$work/img" $full
now() { date +%s.%N; }
since() { echo "$(now) - $1" | bc -l | xargs printf '%.2f'; }
# The scan alone, under the cap as well (a scan that runs into it is marked).
kscan() {
  local rc=0
  XDG_DATA_HOME="$work/data" timeout "$cap" "$cli" scan "$1" --fresh --types "$types" >/dev/null 2>&1 || rc=$?
  [ "$rc" != 124 ]
}
# PhotoRec in a folder of its own (it keeps its session file in the working folder), under the
# cap; prints "SECONDS<TAB>capped" or "SECONDS<TAB>".
prec() {  # prec IMAGE OUT_DIR OPTIONS
  local t0 rc=0
  rm -rf "$2"; mkdir -p "$2/run" "$2/out"
  t0=$(now)
  (cd "$2/run" && timeout "$cap" photorec /log /d "$2/out/f" /cmd "$1" "$3" >/dev/null 2>&1) || rc=$?
  printf '%s\t%s\n' "$(since "$t0")" "$([ "$rc" = 124 ] && echo capped)"
}

summary="$work/summary.jsonl"
times="$work/times.tsv"
: > "$summary"; : > "$times"
echo "# Fragmented carving: $build/kestrune-cli ($("$cli" --version 2>/dev/null || echo kestrune-cli), $(date -r "$build/kestrune-cli" '+built %F %T')), PhotoRec cap ${cap} s"
for manifest in "$work"/img/*.json; do
  name=$(basename "$manifest" .json)
  # shellcheck disable=SC2254
  case "$name" in $only) ;; *) continue ;; esac
  img="$work/img/$name.img"
  out="$work/out/$name"
  mkdir -p "$out"
  rm -rf "$work/data"
  t0=$(now) krc=0
  XDG_DATA_HOME="$work/data" timeout "$((cap * 4))" "$cli" recover "$img" --to "$out/k" --fresh --types "$types" \
    >"$out/k.log" 2>&1 || krc=$?
  kwall=$(since "$t0")
  [ "$krc" = 0 ] || echo "kestrune-cli recover $name: exit $krc$([ "$krc" = 124 ] && echo " (stopped at $((cap * 4)) s, 4x the cap)")" >&2
  XDG_DATA_HOME="$work/data" "$cli" scan "$img" --json --types "$types" >"$out/k.json" 2>"$out/k.err" ||
    echo "kestrune-cli scan --json $name: exit $?" >&2
  printf 'Kestrune\t%s\t%s\t%s\t%s\n' "$out/k" "$kwall" "$([ "$krc" = 124 ] && echo capped)" "$out/k.json" \
    > "$out/results.tsv"
  # The scan alone, best of three (of one when it takes over 10 s): the time the lead compares
  # with the unfragmented image of the same size.
  best=999 scapped=""
  for _ in 1 2 3; do
    t0=$(now); kscan "$img" || scapped=capped; t=$(since "$t0")
    best=$(echo "if ($t < $best) $t else $best" | bc -l)
    if [ -n "$scapped" ] || [ "$(echo "$t > 10" | bc -l)" = 1 ]; then break; fi
  done
  printf '%s\t%s\t%s\t%s\n' "$name" "$(stat -c %s "$img")" "$best" "$scapped" >> "$times"
  if [ "$photorec" = 1 ]; then
    IFS=$'\t' read -r pt pc < <(prec "$img" "$out/p" partition_none,fileopt,everything,enable,search)
    printf 'PhotoRec\t%s\t%s\t%s\t\n' "$out/p/out" "$pt" "$pc" >> "$out/results.tsv"
    IFS=$'\t' read -r bt bcap < <(prec "$img" "$out/b" partition_none,options,paranoid_bf,fileopt,everything,enable,search)
    printf 'PhotoRec brute force\t%s\t%s\t%s\t\n' "$out/b/out" "$bt" "$bcap" >> "$out/results.tsv"
  fi
  python3 "$here/score_fragmented.py" "$manifest" "$out/results.tsv" --summary "$summary"
  [ -n "$keep" ] || rm -rf "$out"
done

python3 - "$summary" "$times" <<'PYEOF'
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
if rows:
    tools = [r["tool"] for r in rows[0]["results"]]
    print("\n## Summary: byte-exact / prefix only / junk, of the lost files\n")
    print("| image | lost (in pieces) | " + " | ".join(tools) + " |")
    print("|---|---|" + "---|" * len(tools))
    tot = {t: [0, 0, 0] for t in tools}
    n = 0
    for r in rows:
        cells = []
        for x in r["results"]:
            cells.append("%d / %d / %d%s" % (x["exact"], x["prefix"], x["junk"], " (capped)" if x["capped"] else ""))
            for i, k in enumerate(("exact", "prefix", "junk")):
                tot.setdefault(x["tool"], [0, 0, 0])[i] += x[k]
        n += r["expected"]
        print("| %s | %d (%d) | %s |" % (r["image"], r["expected"], r["fragmented"], " | ".join(cells)))
    print("| **all** | %d | %s |" % (n, " | ".join("%d / %d / %d" % tuple(tot[t]) for t in tools)))
times = [l.rstrip("\n").split("\t") for l in open(sys.argv[2])]
if times:
    by = {r[0]: (int(r[1]), float(r[2]), len(r) > 3 and r[3] == "capped") for r in times}
    print("\n## Complete-scan time (Kestrune, best of 3) next to the unfragmented image of the same size\n")
    print("| image | MiB | scan s | unfragmented image | its scan s | ratio |")
    print("|---|---|---|---|---|---|")
    mark = lambda n: " (capped)" if by[n][2] else ""
    for n, (size, t, _) in sorted(by.items()):
        ctrl = ("card_fat16_control" if n.startswith("card_fat16") else
                None if n.startswith("card_") else "control_" + n.rsplit("_", 1)[1])
        if ctrl in by and ctrl != n and by[ctrl][0] == size:
            print("| %s | %.0f | %.2f%s | %s | %.2f | %.1fx%s |" % (n, size / 1048576, t, mark(n), ctrl, by[ctrl][1],
                                                                   t / max(by[ctrl][1], 0.01), " or more" if by[n][2] else ""))
        else:
            print("| %s | %.0f | %.2f%s | - | - | - |" % (n, size / 1048576, t, mark(n)))
PYEOF
