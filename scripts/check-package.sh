#!/usr/bin/env bash
# Installs build/kestrune_<version>_<arch>.deb with apt into a fresh Debian 12 (minbase) chroot
# and uses it as a user would: kestrune-cli --version, man kestrune-cli, the desktop entry and
# metainfo validated there, a scan and recovery of a small card image, and the desktop program
# started under Xvfb from the installed files (screenshot in build/check-package/). Needs root,
# debootstrap and the Debian mirror; slow, so it is not part of the tests.
#   bash scripts/check-package.sh [DEB]
# CHROOT_BASE=DIR keeps a pristine debootstrap there and copies it for each run instead of
# bootstrapping anew.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
deb=${1:-$(ls -t build/kestrune_*.deb 2>/dev/null | head -1)}
[ -f "$deb" ] || { echo "no package: run scripts/package.sh first" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "check-package.sh needs root (debootstrap, chroot)" >&2; exit 2; }
mirror=${MIRROR:-http://deb.debian.org/debian}
out=$root/build/check-package
mkdir -p "$out"
work=$(mktemp -d /tmp/kestrune-check.XXXXXX)
chroot_dir=$work/root
cleanup() {
  for m in dev/pts dev proc sys; do
    mountpoint -q "$chroot_dir/$m" 2>/dev/null && umount -l "$chroot_dir/$m"
  done
  rm -rf "$work"
}
trap cleanup EXIT

step() { printf '\n== %s\n' "$*"; }

step "A fresh Debian 12 (minbase)"
if [ -n "${CHROOT_BASE:-}" ]; then
  if [ ! -x "$CHROOT_BASE/bin/bash" ]; then
    debootstrap --variant=minbase bookworm "$CHROOT_BASE" "$mirror" >"$out/debootstrap.log"
  fi
  cp -a "$CHROOT_BASE" "$chroot_dir"
else
  debootstrap --variant=minbase bookworm "$chroot_dir" "$mirror" >"$out/debootstrap.log"
fi
mount -t proc proc "$chroot_dir/proc"
mount --rbind /sys "$chroot_dir/sys"
mount --bind /dev "$chroot_dir/dev"
mount --bind /dev/pts "$chroot_dir/dev/pts"
cp /etc/resolv.conf "$chroot_dir/etc/resolv.conf" 2>/dev/null || true
# No services start inside the chroot.
printf '#!/bin/sh\nexit 101\n' >"$chroot_dir/usr/sbin/policy-rc.d"
chmod +x "$chroot_dir/usr/sbin/policy-rc.d"
in_root() { chroot "$chroot_dir" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
  LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive HOME=/root "$@"; }
as_user() { chroot "$chroot_dir" /usr/bin/env -i PATH=/usr/bin:/bin LANG=C.UTF-8 HOME=/home/tester \
  USER=tester setpriv --reuid=tester --regid=tester --init-groups "$@"; }

step "apt-get install ./$(basename "$deb") (its dependencies only, no recommends)"
cp "$deb" "$chroot_dir/tmp/"
in_root apt-get update -qq
in_root apt-get install -y --no-install-recommends "./tmp/$(basename "$deb")" >"$out/apt.log"
tail -n 3 "$out/apt.log"
in_root dpkg -L kestrune | grep -E 'bin/|\.desktop|metainfo|man1|completions|hicolor/(scalable|48x48)|polkit|mime/packages|share/kestrune/[^/]*$'
# The tools the checks below use (not needed by Kestrune itself).
in_root apt-get install -y --no-install-recommends man-db desktop-file-utils appstream xvfb \
  xauth x11-utils x11-apps xdotool >"$out/apt-tools.log"
in_root useradd -m tester

step "kestrune-cli --version"
as_user kestrune-cli --version
as_user kestrune --version

step "man kestrune-cli"
as_user env MANWIDTH=80 man kestrune-cli >"$out/kestrune-cli.man.txt"
sed -n '1,12p' "$out/kestrune-cli.man.txt"
as_user env MANWIDTH=80 man -w kestrune

step "desktop-file-validate, appstreamcli validate"
in_root desktop-file-validate /usr/share/applications/kestrune.desktop && echo "desktop entry: valid"
in_root appstreamcli validate --no-net /usr/share/metainfo/org.kestrune.kestrune.metainfo.xml

step "A deleted photo back from a FAT card image, as a user"
card=$work/card.img
mkfs.fat -C -F 16 -s 1 -n CHECKCARD "$card" 8192 >/dev/null
cp "$root/skin/icons/kestrune.svg" "$work/drawing.svg"
mcopy -i "$card" "$work/drawing.svg" ::/drawing.svg
mdel -i "$card" ::/drawing.svg
cp "$card" "$chroot_dir/home/tester/card.img"
chroot "$chroot_dir" chown tester:tester /home/tester/card.img
as_user kestrune-cli scan /home/tester/card.img --deleted
as_user kestrune-cli recover /home/tester/card.img --deleted --to /home/tester/rescued
as_user find /home/tester/rescued -type f

step "The desktop program under Xvfb, with the card image as an argument"
# -displayfd picks a free display (the X sockets are shared with the machine).
in_root sh -c 'Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>/tmp/xvfb.display \
  >/tmp/xvfb.log 2>&1 & echo $! >/tmp/xvfb.pid'
for _ in $(seq 1 20); do [ -s "$chroot_dir/tmp/xvfb.display" ] && break; sleep 0.5; done
display=:$(cat "$chroot_dir/tmp/xvfb.display")
xvfb_pid=$(cat "$chroot_dir/tmp/xvfb.pid")
as_user sh -c "DISPLAY=$display XDG_RUNTIME_DIR=/tmp/tester-run; mkdir -p -m 700 \$XDG_RUNTIME_DIR;
  export DISPLAY XDG_RUNTIME_DIR; kestrune /home/tester/card.img >/tmp/kestrune.log 2>&1 &
  echo \$! >/tmp/kestrune.pid"
started=0
for _ in $(seq 1 30); do
  if in_root env DISPLAY="$display" xwininfo -root -tree 2>/dev/null | grep -q '"Kestrune"'; then
    started=1
    break
  fi
  sleep 1
done
pid=$(cat "$chroot_dir/tmp/kestrune.pid")
sleep 2
in_root env DISPLAY="$display" xwd -root -silent >"$out/desktop.xwd" || true
if [ -x /usr/bin/convert ] && [ -s "$out/desktop.xwd" ]; then
  /usr/bin/convert "$out/desktop.xwd" "$out/desktop.png" && rm -f "$out/desktop.xwd"
fi
# Start (the focused button; space presses it) leads to the disk page, where the image is listed.
window=$(in_root env DISPLAY="$display" xdotool search --name "^Kestrune$" | head -n 1)
in_root env DISPLAY="$display" xdotool windowfocus --sync "$window" key space || true
sleep 2
in_root env DISPLAY="$display" xwd -root -silent >"$out/disk-page.xwd" || true
if [ -x /usr/bin/convert ] && [ -s "$out/disk-page.xwd" ]; then
  /usr/bin/convert "$out/disk-page.xwd" "$out/disk-page.png" && rm -f "$out/disk-page.xwd"
fi
alive=0
kill -0 "$pid" 2>/dev/null && alive=1
# The end of a desktop session: the program is asked to quit.
kill -TERM "$pid" 2>/dev/null || true
for _ in $(seq 1 10); do kill -0 "$pid" 2>/dev/null || break; sleep 0.5; done
kill -TERM "$xvfb_pid" 2>/dev/null || true
echo "window shown: $started, still running after start: $alive"
echo "program output:"; sed 's/^/  /' "$chroot_dir/tmp/kestrune.log"
ls -l "$out"/desktop.* "$out"/disk-page.* 2>/dev/null || true
if [ "$started" != 1 ] || [ "$alive" != 1 ]; then
  echo "FAIL: the desktop program did not start from the installed files" >&2
  exit 1
fi
step "All checks passed in ${SECONDS} s"
