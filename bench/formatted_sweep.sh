#!/usr/bin/env bash
# The complete scan of a page-cached image of random bytes (no file system, nothing to find)
# timed next to `cat IMAGE > /dev/null` and PhotoRec on the same image, in one run.
# Usage: bench/formatted_sweep.sh BUILD_DIR [SIZE_GIB]   (the image is kept in /tmp)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
gib=${2:-2}
img=/tmp/kestrune-bench-random-${gib}g.img
[ -f "$img" ] || head -c "${gib}G" /dev/urandom > "$img"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat "$img" > /dev/null  # into the page cache
best() {  # best-of-3 wall seconds of a command
  local b=999
  for _ in 1 2 3; do
    local t0 t1
    t0=$(date +%s.%N); "$@" >/dev/null 2>&1 || true; t1=$(date +%s.%N)
    b=$(echo "$t1 - $t0 < $b" | bc -l | grep -q 1 && echo "$t1 - $t0" | bc -l || echo "$b")
  done
  printf '%.3f' "$b"
}
kscan() { rm -rf "$work/data"; XDG_DATA_HOME="$work/data" "$build/kestrune-cli" scan "$img" --fresh; }
prec() { rm -rf "$work/p"; mkdir -p "$work/p"; (cd "$work" && photorec /log /d "$work/p/f" /cmd "$img" partition_none,fileopt,everything,enable,search); }
c=$(best cat "$img")
k=$(best kscan)
echo "image: $img (${gib} GiB of random bytes, page-cached)"
echo "cat:      $c s"
echo "kestrune: $k s  ($(echo "$k / $c" | bc -l | xargs printf '%.2f') x cat)"
if command -v photorec >/dev/null; then
  p=$(best prec)
  echo "photorec: $p s  (kestrune is $(echo "$p / $k" | bc -l | xargs printf '%.1f') x faster)"
fi
