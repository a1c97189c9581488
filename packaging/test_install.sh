#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# test_install.sh BUILD_DIR VERSION: installs the build into a scratch prefix and checks what a
# user of the installed programs meets: every file in its standard place, both programs' --version,
# the data folder found from the installed program, valid desktop entry, metainfo and file types,
# manual pages that name every command, option and exit code of kestrune-cli, and a completion
# that offers them.
set -euo pipefail
build=${1:?usage: test_install.sh BUILD_DIR VERSION}
version=${2:?usage: test_install.sh BUILD_DIR VERSION}
src=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

prefix=$tmp/usr
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log"
share=$prefix/share
cli=$prefix/bin/kestrune-cli
gui=$prefix/bin/kestrune

# Every installed file in its place.
expected=(bin/kestrune-cli share/kestrune/Languages/English.ini share/kestrune/config.ini
  share/man/man1/kestrune-cli.1.gz share/bash-completion/completions/kestrune-cli
  share/metainfo/org.kestrune.kestrune.metainfo.xml share/mime/packages/kestrune.xml
  share/doc/kestrune/copyright share/doc/kestrune/changelog.gz)
if [ -e "$build/kestrune" ]; then
  expected+=(bin/kestrune share/applications/kestrune.desktop share/man/man1/kestrune.1.gz
    share/icons/hicolor/scalable/apps/kestrune.svg share/polkit-1/actions/org.kestrune.policy)
  for size in 16 22 24 32 48 64 128 256; do
    expected+=("share/icons/hicolor/${size}x${size}/apps/kestrune.png")
  done
fi
for f in "${expected[@]}"; do
  [ -s "$prefix/$f" ] || fail "$f is not installed"
done

# The PNG icons have the size of their folder (width and height from the IHDR chunk).
for png in "$share"/icons/hicolor/*x*/apps/kestrune.png; do
  [ -e "$png" ] || continue
  size=$(basename "$(dirname "$(dirname "$png")")")
  read -r w h < <(od -An -tu1 -j16 -N8 "$png" |
    awk '{ print $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8 }')
  [ "${w}x${h}" = "$size" ] || fail "$png is ${w}x${h}, not $size"
done

# --version, answered without a display.
export XDG_CONFIG_HOME=$tmp/config XDG_DATA_HOME=$tmp/data XDG_RUNTIME_DIR=$tmp/runtime
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
got=$("$cli" --version)
[ "$got" = "kestrune-cli $version" ] || fail "kestrune-cli --version printed '$got'"
if [ -x "$gui" ]; then
  got=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$gui" --version)
  [ "$got" = "kestrune $version" ] || fail "kestrune --version printed '$got'"
  # The installed program reads its texts from <prefix>/share/kestrune: an unknown option is
  # answered with the language file's text.
  set +e
  got=$(QT_QPA_PLATFORM=offscreen "$gui" --no-such-option 2>&1 >/dev/null)
  rc=$?
  set -e
  [ "$rc" = 2 ] || fail "kestrune --no-such-option ended with $rc, not 2"
  [[ $got == "Unknown option --no-such-option. Usage: kestrune [IMAGE...]" ]] ||
    fail "kestrune --no-such-option said '$got'"
fi

# Desktop entry, metainfo, file types.
if [ -e "$share/applications/kestrune.desktop" ]; then
  desktop-file-validate "$share/applications/kestrune.desktop" || fail "desktop entry"
  grep -q '^MimeType=.*application/x-raw-disk-image;.*application/x-ewf;' \
    "$share/applications/kestrune.desktop" || fail "the desktop entry offers no disk image types"
fi
metainfo=$share/metainfo/org.kestrune.kestrune.metainfo.xml
notes=$(appstreamcli validate --pedantic --no-net --explain "$metainfo") || fail "metainfo: $notes"
grep -Eq '^[EWIP]: ' <<<"$notes" && fail "appstreamcli notes on the metainfo: $notes"
# The licences: the program's in the metainfo and in the machine-readable copyright file.
grep -q '<project_license>GPL-3.0-or-later</project_license>' "$metainfo" ||
  fail "the metainfo names no project_license GPL-3.0-or-later"
grep -Eq '<metadata_license>(FSFAP|CC0-1.0)</metadata_license>' "$metainfo" ||
  fail "the metainfo's metadata_license is neither FSFAP nor CC0-1.0"
head -n 1 "$share/doc/kestrune/copyright" |
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "the copyright file is not machine-readable"
grep -qx 'License: GPL-3.0-or-later' "$share/doc/kestrune/copyright" ||
  fail "the copyright file does not name GPL-3.0-or-later"
grep -q "<release version=\"$version\"" "$share/metainfo/org.kestrune.kestrune.metainfo.xml" ||
  fail "the metainfo does not name release $version"
mkdir -p "$tmp/mime/packages"
cp /usr/share/mime/packages/freedesktop.org.xml "$share/mime/packages/kestrune.xml" "$tmp/mime/packages/"
update-mime-database "$tmp/mime" || fail "update-mime-database"
grep -q '^application/x-ewf:\*\.E01$' "$tmp/mime/globs" || fail "*.E01 is not application/x-ewf"
grep -q '^application/x-raw-disk-image:\*\.img$' "$tmp/mime/globs" || fail "*.img is not a raw disk image"
if [ -e "$share/polkit-1/actions/org.kestrune.policy" ]; then
  xmllint --noout "$share/polkit-1/actions/org.kestrune.policy" || fail "polkit policy"
  grep -q "exec.path\">$prefix/bin/kestrune<\|exec.path\">/usr/bin/kestrune<\|exec.path\">.*/bin/kestrune<" \
    "$share/polkit-1/actions/org.kestrune.policy" || fail "polkit policy names no program"
fi

# Manual pages: they render without warnings, and kestrune-cli(1) names every command and
# option the program knows and every exit code it returns.
for page in "$share"/man/man1/*.1.gz; do
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null || true)
  [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
done
manpage=$(zcat "$share/man/man1/kestrune-cli.1.gz" | sed 's/\\-/-/g; s/\\f[BIRP]//g')
completion=$share/bash-completion/completions/kestrune-cli
commands=$("$cli" --help | awk '/^Subcommands:/ { on = 1; next } on && /^  [a-z]/ { print $1 }')
[ -n "$commands" ] || fail "kestrune-cli --help lists no commands"
for c in $commands; do
  grep -q "^\.B $c\b" <<<"$manpage" || fail "kestrune-cli(1) does not describe the command $c"
  grep -q "commands=\".*\b$c\b" "$completion" || fail "the completion does not offer $c"
  for o in $("$cli" "$c" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
    grep -q -- "$o\b" <<<"$manpage" || fail "kestrune-cli(1) does not name $c $o"
    [ "$o" = --help ] && continue
    offered=$(bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
                       _kestrune_cli; printf "%s\n" "${COMPREPLY[@]}"' _ "$completion" \
      kestrune-cli "$c" --)
    grep -qx -- "$o" <<<"$offered" || fail "the completion does not offer $c $o"
  done
done
codes=$(grep -rhoE 'constexpr int kExit[A-Za-z]+ = [0-9]+' "$src/src/cli" | awk '{ print $NF }' | sort -un)
[ -n "$codes" ] || fail "no exit codes found in src/cli"
status=$(sed -n '/^\.SH EXIT STATUS/,/^\.SH /p' <<<"$manpage")
for code in $codes; do
  grep -qx "\.B $code" <<<"$status" || fail "kestrune-cli(1) does not explain exit code $code"
done

# The completion: kinds of files after --types, partition numbers of an image from
# `kestrune-cli list IMAGE`, and the target numbers `kestrune-cli list` shows.
complete_words() {
  PATH=$prefix/bin:$PATH bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    _kestrune_cli; printf "%s\n" "${COMPREPLY[@]}"' _ "$completion" "$@" | LC_ALL=C sort | tr '\n' ' '
}
[ "$(complete_words kestrune-cli "")" = "--help --version image info list recover scan " ] ||
  fail "commands offered: $(complete_words kestrune-cli "")"
[ "$(complete_words kestrune-cli scan x.img --types photo,a)" = "photo,archive photo,audio " ] ||
  fail "kinds offered after photo,a: $(complete_words kestrune-cli scan x.img --types photo,a)"
truncate -s 8M "$tmp/disk.img"
printf 'label: dos\nstart=2048, size=4096, type=c\nstart=8192, size=4096, type=7\n' |
  sfdisk -q "$tmp/disk.img" >/dev/null
[ "$(complete_words kestrune-cli image "$tmp/disk.img" out.img --partition "")" = "1 2 " ] ||
  fail "partitions offered: $(complete_words kestrune-cli image "$tmp/disk.img" out.img --partition "")"
# The numbers in a listing as `list` prints it (a card with a partition and a gap) ...
mkdir -p "$tmp/stub"
cat >"$tmp/stub/kestrune-cli" <<'STUB'
#!/bin/sh
cat <<'LISTING'
Removable Disk 2: /dev/sdb Card Reader, 7.40 GB, table dos
    3: sdb1       CARD             FAT32   7.40 GB    not mounted
   14: sdb        (unallocated)    -       1.00 MB    sectors 0-2047
LISTING
STUB
chmod +x "$tmp/stub/kestrune-cli"
got=$(cd "$tmp" && PATH=$tmp/stub:$PATH bash -c 'source "$1"; COMP_WORDS=(kestrune-cli scan 1); COMP_CWORD=2
  _kestrune_cli; printf "%s\n" "${COMPREPLY[@]}"' _ "$completion" | LC_ALL=C sort | tr '\n' ' ')
[ "$got" = "14 " ] || fail "numbers offered for '1' in a listing: '$got'"
# ... and the numbers on this machine: those of `list`, as its JSON has them.
want=$("$cli" list --json | python3 -c '
import json, sys
print(" ".join(sorted(str(t["number"]) for d in json.load(sys.stdin)["disks"] for t in d["targets"])))')
got=$(PATH=$prefix/bin:$PATH bash -c 'source "$1"; _kestrune_cli_numbers' _ "$completion" | LC_ALL=C sort | tr '\n' ' ')
[ "$got" = "${want:+$want }" ] || fail "target numbers offered: '$got', listed: '$want'"

if [ "$failures" -ne 0 ]; then
  echo "$failures installation check(s) failed" >&2
  exit 1
fi
echo "installation checks passed"
