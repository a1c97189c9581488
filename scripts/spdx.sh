#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The licence line at the top of every source file of Kestrune:
#   bash scripts/spdx.sh --check [FILE...]   lists the files without it (exit 1 if there are any)
#   bash scripts/spdx.sh --add [FILE...]     writes it into the files without it
#   bash scripts/spdx.sh --list              every file with its kind, or why it has no line
# Without FILEs: every file git knows in the tree, and new files git does not ignore.
#
# The line is "SPDX-License-Identifier: GPL-3.0-or-later" in the file's own comment syntax,
# on the first line, or on the line after what must stay first:
#   //     C and C++ (.cpp .h .c .cc .hpp)
#   #      shell (.sh .bash, programs starting "#!"), Python, CMake (CMakeLists.txt .cmake),
#          desktop entries, sanitizer suppressions (.supp), YAML (.clang-format), .gitignore,
#          other .conf files;
#          after a "#!" line and a Python coding line
#   ;      ini files (.ini): read as the program reads them, a line before the first section
#   <!--   XML (.xml .ui .svg .qrc .policy.in .xml.in, .conf files that are XML), after the
#          <?xml ...?> declaration; Markdown (.md)
#   .\"    manual pages (.1 … .8)
# A file that carries another licence says so with its own identifier: the AppStream metainfo
# is CC0-1.0, as its metadata_license says.
# No line, and not checked (each a kind of file that has no comments or is not Kestrune's):
#   pictures and compressed data (.png .jpg .jpeg .gif .ico .xz .gz .zip), JSON, LICENSE,
#   .format-base (a commit id), the Debian changelog and copyright file (formats of their own;
#   the copyright file names the licences), the sample card's manifest, fuzz regression inputs
#   and corpora, fixture data under tests/fixtures (inputs that are read byte for byte; the
#   DFXML schemas there are the public-domain and W3C/DCMI files the copyright file names),
#   and DFXML documents (.dfxml).
# A file of any other kind is reported by --check as unknown, so that a new kind is decided on.
set -euo pipefail
cd "$(dirname "$0")/.."

readonly ID=GPL-3.0-or-later

usage() {
  sed -n '3,6p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

# kind FILE: the comment syntax ("//", "#", ";", "xml", "md", "man"), "exempt:REASON" or
# "unknown".
kind() {
  local f=$1 base=${1##*/}
  case "$f" in
    tests/fixtures/dfxml/*.xsd) echo "exempt:the DFXML schemas' own licences"; return ;;
    tests/fixtures/*.sh | tests/fixtures/*.py | tests/fixtures/*.cpp | tests/fixtures/*.h) ;;
    tests/fixtures/*/*.md) echo "exempt:documents of third-party fixture files"; return ;;
    tests/fixtures/*) echo "exempt:fixture data"; return ;;
    fuzz/regressions/* | fuzz/pending/* | fuzz/corpus/* | fuzz/dict/*) echo "exempt:fuzz inputs"; return ;;
  esac
  case "$base" in
    LICENSE | COPYING) echo "exempt:the licence text"; return ;;
    .format-base) echo "exempt:a commit id"; return ;;
    changelog) [ "$f" = packaging/changelog ] && { echo "exempt:Debian changelog format"; return; } ;;
    copyright) [ "$f" = packaging/copyright ] && { echo "exempt:names the licences itself"; return; } ;;
    CMakeLists.txt | .clang-format | .gitignore) echo "#"; return ;;
  esac
  case "$base" in
    *.cpp | *.h | *.c | *.cc | *.hpp) echo "//" ;;
    *.sh | *.bash | *.py | *.cmake | *.supp | *.desktop) echo "#" ;;
    *.conf) if head -c 1 "$f" | grep -q '<'; then echo xml; else echo "#"; fi ;;
    *.ini) echo ";" ;;
    *.xml | *.ui | *.svg | *.qrc | *.xsd | *.xml.in | *.policy.in) echo "xml" ;;
    *.md) echo "md" ;;
    *.[1-8]) echo "man" ;;
    *.png | *.jpg | *.jpeg | *.gif | *.ico | *.xz | *.gz | *.zip | *.bz2)
      echo "exempt:picture or compressed data" ;;
    *.json) echo "exempt:JSON has no comments" ;;
    *.dfxml) echo "exempt:DFXML document (report data)" ;;
    *.manifest) echo "exempt:data listing of the sample card" ;;
    *)
      # A program without an extension (".ci/run") by its "#!" line.
      if [ -f "$f" ] && head -c 2 "$f" | grep -q '^#!'; then echo "#"; else echo unknown; fi
      ;;
  esac
}

# The identifier a file must carry (the metainfo is the metadata's own licence).
wanted_id() {
  case "$1" in
    *.metainfo.xml | *.metainfo.xml.in) echo CC0-1.0 ;;
    *) echo "$ID" ;;
  esac
}

# line KIND ID: the comment line.
line() {
  case "$1" in
    "//") echo "// SPDX-License-Identifier: $2" ;;
    "#") echo "# SPDX-License-Identifier: $2" ;;
    ";") echo "; SPDX-License-Identifier: $2" ;;
    xml | md) echo "<!-- SPDX-License-Identifier: $2 -->" ;;
    man) echo ".\\\" SPDX-License-Identifier: $2" ;;
  esac
}

# preamble KIND FILE: how many lines must stay above the licence line.
preamble() {
  local k=$1 f=$2 n=0
  local first second
  first=$(sed -n 1p "$f")
  second=$(sed -n 2p "$f")
  case "$k" in
    "#")
      if [[ $first == '#!'* ]]; then
        n=1
        [[ $second =~ ^#.*coding[:=] ]] && n=2
      elif [[ $first =~ ^#.*coding[:=] ]]; then
        n=1
      fi
      ;;
    xml) [[ $first == '<?xml'* ]] && n=1 ;;
  esac
  echo "$n"
}

# has_line FILE: the licence line sits right after the preamble (a UTF-8 byte-order mark
# before it is allowed).
has_line() {
  local f=$1 k n want got
  k=$(kind "$f")
  n=$(preamble "$k" "$f")
  want=$(line "$k" "$(wanted_id "$f")")
  got=$(sed -n "$((n + 1))p" "$f" | sed $'1s/^\xEF\xBB\xBF//; s/\r$//')
  [ "$got" = "$want" ]
}

add_line() {
  local f=$1 k n want tmp
  k=$(kind "$f")
  n=$(preamble "$k" "$f")
  want=$(line "$k" "$(wanted_id "$f")")
  tmp=$(mktemp "$f.spdx.XXXXXX")
  if [ "$n" -gt 0 ]; then
    # The preamble ends in a newline even where the file did not.
    { head -n "$n" "$f" | sed '$a\'; printf '%s\n' "$want"; tail -n +"$((n + 1))" "$f"; } >"$tmp"
  elif [ "$(head -c 3 "$f" | od -An -tx1 | tr -d ' \n')" = efbbbf ]; then
    # A UTF-8 byte-order mark stays first.
    { head -c 3 "$f"; printf '%s\n' "$want"; tail -c +4 "$f"; } >"$tmp"
  else
    { printf '%s\n' "$want"; cat "$f"; } >"$tmp"
  fi
  chmod --reference="$f" "$tmp"
  mv "$tmp" "$f"
}

mode=${1:-}
[ $# -gt 0 ] && shift
case "$mode" in --check | --add | --list) ;; *) usage ;; esac

if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files --cached --others --exclude-standard | LC_ALL=C sort -u)
fi

missing=0 unknown=0
for f in "${files[@]}"; do
  [ -f "$f" ] || continue # deleted in the work tree, or a submodule
  k=$(kind "$f")
  if [ "$mode" = --list ]; then
    case "$k" in
      exempt:*) printf '%-8s %s (%s)\n' exempt "$f" "${k#exempt:}" ;;
      *) printf '%-8s %s\n' "$k" "$f" ;;
    esac
    continue
  fi
  case "$k" in
    exempt:*) continue ;;
    unknown)
      echo "$f: a kind of file spdx.sh does not know (add it to scripts/spdx.sh)" >&2
      unknown=$((unknown + 1))
      continue
      ;;
  esac
  has_line "$f" && continue
  if [ "$mode" = --add ]; then
    # A file whose top carries another SPDX line is left for a person to decide.
    if sed -n '1,3p' "$f" | grep -q 'SPDX-License-Identifier:'; then
      echo "$f: has another SPDX line at the top, left as it is" >&2
      unknown=$((unknown + 1))
      continue
    fi
    add_line "$f"
    echo "added: $f"
  else
    echo "$f"
    missing=$((missing + 1))
  fi
done

if [ "$mode" = --check ]; then
  if [ "$missing" -gt 0 ] || [ "$unknown" -gt 0 ]; then
    echo "spdx.sh: $missing file(s) without \"SPDX-License-Identifier\" at the top, $unknown of an unknown kind (bash scripts/spdx.sh --add)" >&2
    exit 1
  fi
  echo "spdx.sh: every source file carries its SPDX-License-Identifier"
fi
[ "$unknown" -eq 0 ]
