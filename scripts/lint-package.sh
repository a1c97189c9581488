#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# lint-package.sh DEB: lintian over the package, every tag shown. Fails on an error or a
# warning, and on the notes (informational tags) that Kestrune keeps clear of: programs linked
# without bindnow or other hardening, sections a stripped program does not need, misspellings
# in the programs, and a copyright file that is not machine-readable.
set -euo pipefail
deb=${1:?usage: lint-package.sh DEB}
command -v lintian >/dev/null || {
  echo "lint-package.sh: lintian is not installed (apt-get install lintian)" >&2
  exit 1
}
notes='hardening-no-[a-z-]*|binary-has-unneeded-section|spelling-error-in-[a-z-]*|unstripped-binary-or-object|copyright-[a-z-]*|no-copyright-file|description-[a-z-]*|homepage-[a-z-]*'
out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
lintian --display-info --tag-display-limit 0 --fail-on error,warning "$deb" >"$out" 2>&1 ||
  status=$?
# lintian says that it runs as root; that is not about the package.
grep -v 'running with root privileges is not recommended' "$out" || true
if grep -Eq "^I: [^:]+: ($notes)( |$)" "$out"; then
  echo "lint-package.sh: lintian notes that must not be there:" >&2
  grep -E "^I: [^:]+: ($notes)( |$)" "$out" >&2
  status=1
fi
if [ "$status" -ne 0 ]; then
  echo "lint-package.sh: $deb is not lintian-clean" >&2
  exit 1
fi
echo "lintian: $deb is clean of errors, warnings and the named notes"
