#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The complete scan of page-cached images timed next to `cat IMAGE > /dev/null` and PhotoRec on
# the same image, in one run: an image of random bytes (no file system, nothing to find) and a
# card-like image packed with real files of every walked format, each followed by random
# slack (built by carving_image.sh, kept in /tmp for the next run).
# Usage: bench/formatted_sweep.sh BUILD_DIR [SIZE_GIB] [OTHER_BUILD_DIR]
# With OTHER_BUILD_DIR, that build's scan is timed beside (before and after a change).
# The scan sets its threads by the processors it may use: run the script under `taskset -c 0,1`
# to see it on a smaller machine.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
gib=${2:-1}
other=${3:+$(cd "$3" && pwd)}
random=/tmp/kestrune-bench-random-${gib}g.img
[ -f "$random" ] || head -c "${gib}G" /dev/urandom > "$random"
real=/tmp/kestrune-bench-real-${gib}g
[ -f "$real/image.img" ] || bash "$here/carving_image.sh" "$real" 40 $((gib * 1024))
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Wall seconds of one run of a command.
wall() {
  local t0 t1
  t0=$(date +%s.%N); "$@" >/dev/null 2>&1 || true; t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}
best() {  # best-of-3 wall seconds of a command
  local b=999 t
  for _ in 1 2 3; do
    t=$(wall "$@")
    b=$(echo "$t < $b" | bc -l | grep -q 1 && echo "$t" || echo "$b")
  done
  printf '%.3f' "$b"
}
# "best median" of a list of seconds.
stats() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {printf "%.3f %.3f", a[1], a[int((NR+1)/2)]}'; }
kscan() { rm -rf "$work/data"; XDG_DATA_HOME="$work/data" "$1/kestrune-cli" scan "$2" --fresh; }
prec() { rm -rf "$work/p"; mkdir -p "$work/p"; (cd "$work" && photorec /log /d "$work/p/f" /cmd "$1" partition_none,fileopt,everything,enable,search); }
ratio() { echo "$1 / $2" | bc -l | xargs printf '%.2f'; }
# The machine's speed drifts from run to run (other work on the host, memory it backs anew):
# cat and the scans take turns, ROUNDS times, and both the best and the median are shown.
rounds=${ROUNDS:-7}
for img in "$random" "$real/image.img"; do
  cat "$img" > /dev/null  # into the page cache
  cs=() ks=() os=()
  for _ in $(seq "$rounds"); do
    cs+=("$(wall cat "$img")")
    ks+=("$(wall kscan "$build" "$img")")
    if [ -n "$other" ]; then os+=("$(wall kscan "$other" "$img")"); fi
  done
  read -r cb cm <<<"$(stats "${cs[@]}")"
  read -r kb km <<<"$(stats "${ks[@]}")"
  if [ "$img" = "$random" ]; then echo "image: $img (${gib} GiB of random bytes, page-cached)"
  else echo "image: $img ($(wc -l < "$real/manifest.tsv") real files with random slack, $(($(stat -c %s "$img") >> 20)) MiB, page-cached)"; fi
  echo "$rounds rounds, best / median:"
  echo "cat:      $cb s / $cm s"
  echo "kestrune: $kb s / $km s  ($(ratio "$kb" "$cb") x cat best, $(ratio "$km" "$cm") x cat median)"
  if [ -n "$other" ]; then
    read -r ob om <<<"$(stats "${os[@]}")"
    echo "other:    $ob s / $om s  ($(ratio "$ob" "$cb") x cat best, $(ratio "$om" "$cm") x cat median)  [$other]"
  fi
  if command -v photorec >/dev/null; then
    p=$(best prec "$img")
    echo "photorec: $p s best of 3  (kestrune is $(ratio "$p" "$kb") x faster)"
  fi
done
