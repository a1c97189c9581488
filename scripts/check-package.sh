#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Tries Kestrune as a new user would, on fresh Debian 12 (minbase) machines made by debootstrap:
#   1. The README's commands, run as written and in order in a fresh chroot with a copy of
#      this tree: the demo, `cmake --install build --prefix /usr/local` (both programs then
#      answer --version), the build of the "Building" section, `bash scripts/package.sh`
#      (lintian-clean, or it fails) and `apt-get install ./build/kestrune_*.deb`. Each command
#      must still be in README.md.
#   2. The package that made, installed with apt into a second fresh chroot with its
#      dependencies only (no recommends), checked there: lintian clean of errors, warnings and
#      the notes on hardening, stripping and spelling; the copyright file machine-readable and
#      naming GPL-3.0-or-later; the metainfo's project and metadata licences; the Recommends
#      and Suggests; --version, the manual pages, the desktop entry and metainfo validated
#      (pedantic); a deleted photo recovered from a FAT card image by an ordinary user; the
#      desktop program started under Xvfb from the installed files (screenshots in
#      build/check-package/).
#   bash scripts/check-package.sh          # as root on Debian 12: both
#   bash scripts/check-package.sh DEB      # as root: step 2 only, for the package given
# Installs what it uses (debootstrap, dosfstools, mtools) and needs the Debian mirror
# (MIRROR=URL for another); slow, so it is not part of the tests. CHROOT_BASE=DIR keeps a
# pristine debootstrap there and copies it for each chroot instead of bootstrapping anew.
# README_TESTS=1 also runs the README's test command (scripts/run-tests.sh) in the first chroot.
# JOBS sets the job count of the builds (all processors unless given).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
[ "$(id -u)" = 0 ] || { echo "check-package.sh needs root (debootstrap, chroot)" >&2; exit 2; }
deb=${1:-}
if [ -n "$deb" ]; then
  [ -f "$deb" ] || { echo "check-package.sh: no package $deb" >&2; exit 2; }
  deb=$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")
fi
bash scripts/install-deps.sh check-package
for tool in debootstrap mkfs.fat mcopy mdel chroot mountpoint; do
  command -v "$tool" >/dev/null || { echo "check-package.sh: $tool is not installed" >&2; exit 1; }
done
mirror=${MIRROR:-http://deb.debian.org/debian}
jobs=${JOBS:-$(nproc)}
out=$root/build/check-package
mkdir -p "$out"
rm -f "$out"/desktop.* "$out"/disk-page.*
work=$(mktemp -d /var/tmp/kestrune-check.XXXXXX)
chroots=()
umount_chroot() {
  local dir=$1 m
  for m in dev/pts dev proc sys; do
    mountpoint -q "$dir/$m" 2>/dev/null && umount -l "$dir/$m"
  done
  return 0
}
# remove_tree DIR: removes a chroot or the work folder once nothing is mounted below it, and
# never crosses into another file system.
remove_tree() {
  if grep -qF " $1/" /proc/self/mounts; then
    echo "check-package.sh: still mounted below $1, left in place" >&2
    return 1
  fi
  rm -rf --one-file-system "$1"
}
cleanup() {
  local dir
  for dir in "${chroots[@]}"; do umount_chroot "$dir"; done
  remove_tree "$work"
}
trap cleanup EXIT

step() { printf '\n== %s\n' "$*"; }
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# new_chroot DIR: a fresh Debian 12 minbase in DIR, with /proc, /sys and /dev, and no services.
base=${CHROOT_BASE:-$work/base}
new_chroot() {
  local dir=$1
  if [ ! -x "$base/bin/bash" ]; then
    debootstrap --variant=minbase bookworm "$base" "$mirror" >"$out/debootstrap.log" 2>&1 ||
      fail "debootstrap from $mirror failed (see $out/debootstrap.log)"
  fi
  cp -a "$base" "$dir"
  chroots+=("$dir")
  mount -t proc proc "$dir/proc"
  mount --rbind /sys "$dir/sys"
  mount --make-rslave "$dir/sys"
  mount --bind /dev "$dir/dev"
  mount --bind /dev/pts "$dir/dev/pts"
  cp /etc/resolv.conf "$dir/etc/resolv.conf" 2>/dev/null || true
  printf '#!/bin/sh\nexit 101\n' >"$dir/usr/sbin/policy-rc.d"
  chmod +x "$dir/usr/sbin/policy-rc.d"
}
in_root() {
  local dir=$1
  shift
  chroot "$dir" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive HOME=/root JOBS="$jobs" "$@"
}
as_user() {
  local dir=$1
  shift
  chroot "$dir" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 \
    HOME=/home/tester USER=tester setpriv --reuid=tester --regid=tester --init-groups "$@"
}

# ---------------------------------------------------------------------------------------------
# 1. The README on a fresh machine.
if [ -z "$deb" ]; then
  step "A fresh Debian 12 (minbase) with a copy of this tree in /root/kestrune"
  readme_root=$work/readme
  new_chroot "$readme_root"
  mkdir -p "$readme_root/root/kestrune"
  # The files a checkout holds (and new ones git does not ignore), nothing that was built.
  git ls-files -z --cached --others --exclude-standard |
    tar --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -C "$readme_root/root/kestrune" -xf -

  # readme_command CMD: CMD must be in the README as it stands; it runs as root in the tree.
  readme_command() {
    grep -qF -- "$1" README.md || fail "the README no longer says: $1"
    step "README: $1"
    local log
    log=$out/readme-$(printf '%s' "$1" | tr -c 'a-zA-Z0-9' '-' | tr -s '-' | cut -c1-60).log
    # A question (apt's "Do you want to continue?") is answered yes, as the user would.
    if ! in_root "$readme_root" bash -c "cd /root/kestrune && $1" >"$log" 2>&1 < <(yes); then
      tail -n 30 "$log" >&2
      fail "the README's command failed on a fresh machine: $1 (see $log)"
    fi
    tail -n 4 "$log"
  }
  readme_command "bash scripts/demo.sh"
  readme_command "cmake --install build --prefix /usr/local"
  for program in kestrune-cli kestrune; do
    got=$(in_root "$readme_root" "/usr/local/bin/$program" --version) ||
      fail "the installed $program does not start"
    [ "$got" = "$program $(sed -n 's/^project(Kestrune VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)" ] ||
      fail "/usr/local/bin/$program --version printed '$got'"
    echo "$got"
  done
  # Building: the runtime packages are enough for the build with tests and benchmarks.
  readme_command "cmake -S . -B build -DKESTRUNE_WERROR=ON && cmake --build build -j 4"
  if [ "${README_TESTS:-0}" = 1 ]; then
    readme_command "bash scripts/install-deps.sh test"
    readme_command "cmake -S . -B build-asan -DKESTRUNE_SANITIZE=ON && cmake --build build-asan -j 4"
    readme_command "cd build && ctest --output-on-failure -j 4"
    readme_command "bash scripts/run-tests.sh"
  else
    echo "(the README's tests, the ASan build and scripts/run-tests.sh, are left out: README_TESTS=1 runs them)"
  fi
  readme_command "bash scripts/package.sh"
  readme_command "apt-get install ./build/kestrune_*.deb"
  in_root "$readme_root" kestrune-cli --version
  echo "(the README's bash scripts/check-package.sh is this script)"
  deb=$(ls -t "$readme_root"/root/kestrune/build/kestrune_*.deb | head -n 1)
  cp "$deb" "$out/"
  deb=$out/$(basename "$deb")
  umount_chroot "$readme_root"
  remove_tree "$readme_root"
fi

# ---------------------------------------------------------------------------------------------
# 2. The package, as a user installs it.
step "A fresh Debian 12 (minbase) for $(basename "$deb")"
chroot_dir=$work/root
new_chroot "$chroot_dir"

step "Licence, Recommends and Suggests of $(basename "$deb")"
field() { dpkg-deb -f "$deb" "$1"; }
for want in "Homepage:https://" "Maintainer:<dev@kestrune.org>"; do
  field "${want%%:*}" | grep -qF "${want#*:}" || fail "${want%%:*} is '$(field "${want%%:*}")'"
done
echo "Maintainer: $(field Maintainer); Homepage: $(field Homepage)"
depends=$(field Depends)
dups=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//' | sort | uniq -d)
[ -z "$dups" ] || fail "Depends names $dups more than once"
recommends=$(field Recommends)
suggests=$(field Suggests)
for want in pkexec udisks2 qt6-image-formats-plugins "fonts-noto-cjk | fonts-wqy-microhei" \
  "mpv | xdg-utils" bash-completion; do
  tr ',' '\n' <<<"$recommends" | sed 's/^ *//' | grep -qxF "$want" ||
    fail "Recommends does not name '$want': $recommends"
done
for want in libreoffice-writer libreoffice-calc libreoffice-impress; do
  grep -qw "$want" <<<"$suggests" || fail "Suggests does not name $want: $suggests"
done
echo "Recommends: $recommends"
echo "Suggests: $suggests"

step "apt-get install ./$(basename "$deb") (its dependencies only, no recommends)"
cp "$deb" "$chroot_dir/tmp/"
in_root "$chroot_dir" apt-get update -qq
in_root "$chroot_dir" apt-get install -y --no-install-recommends "./tmp/$(basename "$deb")" \
  >"$out/apt.log"
tail -n 3 "$out/apt.log"
in_root "$chroot_dir" dpkg -L kestrune | grep -E 'bin/|\.desktop|metainfo|man1|completions|hicolor/(scalable|48x48)|polkit|mime/packages|doc/kestrune/|share/kestrune/[^/]*$'
# The tools the checks below use (not needed by Kestrune itself).
in_root "$chroot_dir" apt-get install -y --no-install-recommends lintian man-db \
  desktop-file-utils appstream xvfb xauth x11-utils x11-apps xdotool >"$out/apt-tools.log"
in_root "$chroot_dir" useradd -m tester

step "lintian, as an ordinary user"
cp "$deb" "$chroot_dir/home/tester/"
cp scripts/lint-package.sh "$chroot_dir/home/tester/"
as_user "$chroot_dir" bash /home/tester/lint-package.sh "/home/tester/$(basename "$deb")" ||
  fail "lintian"

step "The licence: copyright file and metainfo"
copyright=$chroot_dir/usr/share/doc/kestrune/copyright
head -n 1 "$copyright" |
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "the copyright file is not machine-readable (DEP-5)"
awk '/^Files: \*$/ { on = 1; next } on && /^$/ { exit } on && /^License:/ { print $2 }' "$copyright" |
  grep -qx 'GPL-3.0-or-later' || fail "the copyright file's Files: * is not GPL-3.0-or-later"
grep -q '^License: GPL-3.0-or-later$' "$copyright" && grep -q '/usr/share/common-licenses/GPL-3' "$copyright" ||
  fail "the copyright file has no GPL-3.0-or-later licence paragraph"
grep -qi 'all-rights-reserved' "$copyright" && fail "the copyright file still says all-rights-reserved"
echo "copyright: DEP-5, Files: * GPL-3.0-or-later"
metainfo=$chroot_dir/usr/share/metainfo/org.kestrune.kestrune.metainfo.xml
[ -f "$metainfo" ] || fail "no metainfo at /usr/share/metainfo/org.kestrune.kestrune.metainfo.xml"
grep -q '<project_license>GPL-3.0-or-later</project_license>' "$metainfo" ||
  fail "the metainfo's project_license is not GPL-3.0-or-later"
grep -Eq '<metadata_license>(FSFAP|CC0-1.0)</metadata_license>' "$metainfo" ||
  fail "the metainfo's metadata_license is neither FSFAP nor CC0-1.0"
grep -q '<screenshot' "$metainfo" || fail "the metainfo shows no screenshots"
echo "metainfo: $(grep -o '<project_license>[^<]*' "$metainfo" | cut -d'>' -f2), metadata $(grep -o '<metadata_license>[^<]*' "$metainfo" | cut -d'>' -f2)"

step "kestrune-cli --version"
as_user "$chroot_dir" kestrune-cli --version
as_user "$chroot_dir" kestrune --version

step "man kestrune-cli"
as_user "$chroot_dir" env MANWIDTH=80 man kestrune-cli >"$out/kestrune-cli.man.txt"
sed -n '1,12p' "$out/kestrune-cli.man.txt"
grep -q 'EnCase' "$out/kestrune-cli.man.txt" || fail "kestrune-cli(1) does not mention EnCase images"
as_user "$chroot_dir" env MANWIDTH=80 man -w kestrune

step "desktop-file-validate, appstreamcli validate --pedantic"
in_root "$chroot_dir" desktop-file-validate /usr/share/applications/kestrune.desktop &&
  echo "desktop entry: valid"
grep -q '^Keywords=.*undelete;.*recover;.*photo;.*card;' \
  "$chroot_dir/usr/share/applications/kestrune.desktop" || fail "the desktop entry's keywords"
in_root "$chroot_dir" appstreamcli validate --pedantic --no-net --explain \
  /usr/share/metainfo/org.kestrune.kestrune.metainfo.xml | tee "$out/appstream.txt"
grep -Eq '^[EWIP]: ' "$out/appstream.txt" && fail "appstreamcli has notes on the metainfo"

step "A deleted photo back from a FAT card image, as a user"
card=$work/card.img
mkfs.fat -C -F 16 -s 1 -n CHECKCARD "$card" 8192 >/dev/null
cp "$root/skin/icons/kestrune.svg" "$work/drawing.svg"
mcopy -i "$card" "$work/drawing.svg" ::/drawing.svg
mdel -i "$card" ::/drawing.svg
cp "$card" "$chroot_dir/home/tester/card.img"
chroot "$chroot_dir" chown tester:tester /home/tester/card.img
as_user "$chroot_dir" kestrune-cli scan /home/tester/card.img --deleted
as_user "$chroot_dir" kestrune-cli recover /home/tester/card.img --deleted --to /home/tester/rescued
as_user "$chroot_dir" find /home/tester/rescued -type f

step "The desktop program under Xvfb, with the card image as an argument"
# -displayfd picks a free display (the X sockets are shared with the machine).
in_root "$chroot_dir" sh -c 'Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>/tmp/xvfb.display \
  >/tmp/xvfb.log 2>&1 & echo $! >/tmp/xvfb.pid'
for _ in $(seq 1 20); do [ -s "$chroot_dir/tmp/xvfb.display" ] && break; sleep 0.5; done
display=:$(cat "$chroot_dir/tmp/xvfb.display")
xvfb_pid=$(cat "$chroot_dir/tmp/xvfb.pid")
as_user "$chroot_dir" sh -c "DISPLAY=$display XDG_RUNTIME_DIR=/tmp/tester-run; mkdir -p -m 700 \$XDG_RUNTIME_DIR;
  export DISPLAY XDG_RUNTIME_DIR; kestrune /home/tester/card.img >/tmp/kestrune.log 2>&1 &
  echo \$! >/tmp/kestrune.pid"
started=0
for _ in $(seq 1 30); do
  if in_root "$chroot_dir" env DISPLAY="$display" xwininfo -root -tree 2>/dev/null | grep -q '"[^"]*Kestrune[^"]*"'; then
    started=1
    break
  fi
  sleep 1
done
pid=$(cat "$chroot_dir/tmp/kestrune.pid")
sleep 2
shot() {
  in_root "$chroot_dir" env DISPLAY="$display" xwd -root -silent >"$out/$1.xwd" || true
  if [ -x /usr/bin/convert ] && [ -s "$out/$1.xwd" ]; then
    /usr/bin/convert "$out/$1.xwd" "$out/$1.png" && rm -f "$out/$1.xwd"
  fi
}
shot desktop
# Start (the focused button; space presses it) leads to the disk page, where the image is listed.
window=$(in_root "$chroot_dir" env DISPLAY="$display" xdotool search --onlyvisible --name "Kestrune" | head -n 1)
in_root "$chroot_dir" env DISPLAY="$display" xdotool windowfocus --sync "$window" key space || true
sleep 2
shot disk-page
# The screen changed: Start led away from the start page.
paged=0
shots=("$out"/desktop.* "$out"/disk-page.*)
[ ${#shots[@]} = 2 ] && ! cmp -s "${shots[0]}" "${shots[1]}" && paged=1
alive=0
kill -0 "$pid" 2>/dev/null && alive=1
# The end of a desktop session: the program is asked to quit.
kill -TERM "$pid" 2>/dev/null || true
for _ in $(seq 1 10); do kill -0 "$pid" 2>/dev/null || break; sleep 0.5; done
kill -TERM "$xvfb_pid" 2>/dev/null || true
echo "window shown: $started, still running after start: $alive, Start led on: $paged"
echo "program output:"
sed 's/^/  /' "$chroot_dir/tmp/kestrune.log"
ls -l "$out"/desktop.* "$out"/disk-page.* 2>/dev/null || true
if [ "$started" != 1 ] || [ "$alive" != 1 ]; then
  fail "the desktop program did not start from the installed files"
fi
[ "$paged" = 1 ] || fail "Start (pressed with the keyboard) did not lead to the disk page"
step "All checks passed in ${SECONDS} s"
