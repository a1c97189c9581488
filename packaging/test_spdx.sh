#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# test_spdx.sh: scripts/spdx.sh in a scratch repository — --add writes the licence line in each
# kind's comment syntax and in its place (after a "#!" line, an XML declaration, a byte-order
# mark), keeps the rest of the file and its mode, is idempotent, leaves exempt files alone;
# --check lists what lacks the line and kinds it does not know.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

repo=$tmp/repo
mkdir -p "$repo/scripts" "$repo/src" "$repo/tests/fixtures" "$repo/packaging" "$repo/docs"
cp "$src/scripts/spdx.sh" "$repo/scripts/"
cd "$repo"
git init -q .
L=SPDX-License-Identifier
printf 'int main() {}\n' >src/a.cpp
printf '#!/bin/sh\necho hi\n' >src/run.sh
chmod 755 src/run.sh
printf '#!/usr/bin/env python3\n# -*- coding: utf-8 -*-\nprint(1)\n' >src/tool.py
printf 'set(x 1)\n' >src/CMakeLists.txt
printf '\xef\xbb\xbf[Messages]\nMSG0001=Hi\n' >src/English.ini
printf '<?xml version="1.0"?>\n<ui/>\n' >src/Main.ui
printf '<svg xmlns="http://www.w3.org/2000/svg"/>\n' >src/icon.svg
printf '.TH X 1\n.SH NAME\n' >src/x.1
printf '[Desktop Entry]\nType=Application\n' >src/x.desktop
printf '<?xml version="1.0"?>\n<component/>\n' >packaging/x.metainfo.xml.in
printf '#!/bin/sh' >src/oneline.sh # no newline at its end
printf '\x00\x01' >tests/fixtures/card.bin
printf '{}\n' >src/data.json
printf '\x89PNG' >docs/shot.png
git add -A
cp -a src src.before

# name|expected file after --add (printf format)
cases=(
  "src/a.cpp|// $L: GPL-3.0-or-later\nint main() {}\n"
  "src/run.sh|#!/bin/sh\n# $L: GPL-3.0-or-later\necho hi\n"
  "src/tool.py|#!/usr/bin/env python3\n# -*- coding: utf-8 -*-\n# $L: GPL-3.0-or-later\nprint(1)\n"
  "src/CMakeLists.txt|# $L: GPL-3.0-or-later\nset(x 1)\n"
  "src/English.ini|\xef\xbb\xbf; $L: GPL-3.0-or-later\n[Messages]\nMSG0001=Hi\n"
  "src/Main.ui|<?xml version=\"1.0\"?>\n<!-- $L: GPL-3.0-or-later -->\n<ui/>\n"
  "src/icon.svg|<!-- $L: GPL-3.0-or-later -->\n<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n"
  "src/x.1|.\\\\\" $L: GPL-3.0-or-later\n.TH X 1\n.SH NAME\n"
  "src/x.desktop|# $L: GPL-3.0-or-later\n[Desktop Entry]\nType=Application\n"
  "packaging/x.metainfo.xml.in|<?xml version=\"1.0\"?>\n<!-- $L: CC0-1.0 -->\n<component/>\n"
  "src/oneline.sh|#!/bin/sh\n# $L: GPL-3.0-or-later\n"
  "tests/fixtures/card.bin|\x00\x01"
  "src/data.json|{}\n"
  "docs/shot.png|\x89PNG"
)

listed=$(bash scripts/spdx.sh --check 2>/dev/null) && fail "--check passed on files without the line"
for want in src/a.cpp src/run.sh src/English.ini src/Main.ui src/x.1 packaging/x.metainfo.xml.in; do
  grep -qx "$want" <<<"$listed" || fail "--check does not list $want"
done
for exempt in tests/fixtures/card.bin src/data.json docs/shot.png scripts/spdx.sh; do
  grep -qx "$exempt" <<<"$listed" && fail "--check lists $exempt"
done

bash scripts/spdx.sh --add >/dev/null || fail "--add failed"
for c in "${cases[@]}"; do
  f=${c%%|*}
  # shellcheck disable=SC2059
  printf "${c#*|}" >"$tmp/want"
  cmp -s "$f" "$tmp/want" || fail "$f after --add: $(od -c "$f" | head -5)"
done
[ "$(stat -c %a src/run.sh)" = 755 ] || fail "--add changed the mode of src/run.sh"
bash scripts/spdx.sh --check >/dev/null || fail "--check fails after --add"
cp -a src src.once
bash scripts/spdx.sh --add >/dev/null
diff -r src src.once >/dev/null || fail "a second --add changed files"

# A line in the wrong syntax, or not at the top, is not the line.
printf '# %s: GPL-3.0-or-later\nint x;\n' "$L" >src/wrong.cpp
printf 'int x;\n// %s: GPL-3.0-or-later\n' "$L" >src/late.cpp
listed=$(bash scripts/spdx.sh --check 2>/dev/null) && fail "--check passed on misplaced lines"
grep -qx src/wrong.cpp <<<"$listed" || fail "a '#' line in C++ passed"
grep -qx src/late.cpp <<<"$listed" || fail "a line below the code passed"
rm src/wrong.cpp src/late.cpp

# A kind nobody decided on fails the check.
printf 'x\n' >src/notes.weird
err=$(bash scripts/spdx.sh --check 2>&1 >/dev/null) && fail "--check passed on an unknown kind"
grep -q 'src/notes.weird: a kind of file spdx.sh does not know' <<<"$err" ||
  fail "unknown kind not named: $err"

if [ "$failures" -ne 0 ]; then
  echo "$failures spdx check(s) failed" >&2
  exit 1
fi
echo "spdx checks passed"
