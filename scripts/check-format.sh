#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Holds new code to .clang-format without reformatting the tree: checks the C++ files that
# differ from a base commit (what the branch committed since it left main, and what is not
# committed yet), and in them only the lines that changed.
#   bash scripts/check-format.sh                 # against the merge base with origin/main (or main)
#   bash scripts/check-format.sh --base HEAD~3   # against another commit
#   bash scripts/check-format.sh --whole         # the whole of every changed file
#   bash scripts/check-format.sh --files a.cpp b.h   # these files, whole
#   bash scripts/check-format.sh --fix           # reformat what it would report, in place
# Exit status: 0 formatted, 1 something to format (shown as a diff), 2 wrong use.
# The layout is clang-format 14's, Debian 12's (CLANG_FORMAT names another binary); other
# versions break some lines differently.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }

base="" whole=0 fix=0 listed=0
files=()
while [ $# -gt 0 ]; do
  case "$1" in
    --base) [ $# -ge 2 ] || usage; base=$2; shift 2 ;;
    --whole) whole=1; shift ;;
    --fix) fix=1; shift ;;
    --files) listed=1; shift; files+=("$@"); break ;;
    -h|--help) usage ;;
    *) echo "check-format: unknown argument '$1'" >&2; usage ;;
  esac
done

format=${CLANG_FORMAT:-clang-format}
if ! command -v "$format" >/dev/null; then
  echo "check-format: $format is not installed (apt-get install clang-format)" >&2
  exit 2
fi

is_cxx() { case "$1" in *.cpp|*.h) return 0 ;; *) return 1 ;; esac; }

# The files to check, and for each the lines ("--lines=A:B" options; none: the whole file).
declare -A lines=()
if [ "$listed" = 1 ]; then
  [ ${#files[@]} -gt 0 ] || usage
  for f in "${files[@]}"; do
    [ -f "$f" ] || { echo "check-format: no file '$f'" >&2; exit 2; }
    lines[$f]=""
  done
else
  if [ -z "$base" ]; then
    base=$(git merge-base HEAD origin/main 2>/dev/null || git merge-base HEAD main 2>/dev/null) || {
      echo "check-format: no origin/main or main to start from; name a commit with --base" >&2
      exit 2
    }
  fi
  git rev-parse --verify --quiet "$base^{commit}" >/dev/null ||
    { echo "check-format: '$base' is no commit" >&2; exit 2; }
  while IFS= read -r -d '' f; do
    is_cxx "$f" || continue
    if [ "$whole" = 1 ]; then
      lines[$f]=""
      continue
    fi
    # The new side of every hunk ("@@ -a,b +c,d @@"); a hunk that only deletes has no lines.
    ranges=$(git diff -U0 --no-color "$base" -- "$f" | awk '
      /^@@/ {
        k = split($3, n, ",")
        start = substr(n[1], 2); count = (k > 1) ? n[2] : 1
        if (count > 0) printf " --lines=%d:%d", start, start + count - 1
      }')
    [ -n "$ranges" ] && lines[$f]=$ranges
  done < <(git diff -z --name-only --diff-filter=ACMR "$base" --)
  # New files nobody has added yet are new code throughout.
  while IFS= read -r -d '' f; do
    is_cxx "$f" && lines[$f]=""
  done < <(git ls-files -z --others --exclude-standard)
fi

checked=0 unformatted=0
mapfile -t sorted < <(printf '%s\n' "${!lines[@]}" | sort)
for f in "${sorted[@]}"; do
  [ -n "$f" ] || continue
  read -r -a opts <<<"${lines[$f]}"
  checked=$((checked + 1))
  if [ "$fix" = 1 ]; then
    "$format" --style=file -i "${opts[@]}" "$f"
    continue
  fi
  if ! out=$(diff -u --label "$f" --label "$f (formatted)" "$f" <("$format" --style=file "${opts[@]}" "$f")); then
    printf '%s\n' "$out"
    unformatted=$((unformatted + 1))
  fi
done

where=${base:+changed since $(git rev-parse --short "$base")}
if [ "$fix" = 1 ]; then
  echo "check-format: formatted $checked file(s) ${where:-listed}" >&2
  exit 0
fi
if [ "$unformatted" -gt 0 ]; then
  echo "check-format: $unformatted of $checked file(s) ${where:-listed} need formatting" \
       "(the same command with --fix reformats them)" >&2
  exit 1
fi
echo "check-format: $checked file(s) ${where:-listed}: formatted" >&2
