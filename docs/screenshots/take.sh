#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Takes the desktop program's screenshots into this folder: every page and progress window at
# 1× and 2× scale, in a light and a dark palette, and the first pages in German and Chinese,
# under Xvfb with a window manager (openbox), over cards made by real tools.
#   bash docs/screenshots/take.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: take.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
tool="$build/tests/app/kestrune-screenshots"
fixtures="$build/fixtures"
# A small window manager, so that windows are placed, activated and focused as on a desktop.
if ! command -v openbox >/dev/null; then
  SUDO=$([ "$(id -u)" = 0 ] && echo "" || echo sudo)
  $SUDO apt-get install -y --no-install-recommends openbox >/dev/null
fi
bash "$here/../../tests/app/make_app_fixtures.sh" "$fixtures" >/dev/null
# The previews: the result page with a photo, a PDF and a document in its pane, and the
# preview window, over the preview card.
preview_tool="$build/tests/preview-shots/kestrune-preview-shots"
bash "$here/../../tests/preview/make_preview_fixtures.sh" "$fixtures/preview" >/dev/null
export KESTRUNE_FIXTURES="$fixtures" QT_QPA_PLATFORM=xcb
# Runs one taker under its own X server with openbox in it.
shoot() {  # scale command...
  local scale=$1
  shift
  QT_SCALE_FACTOR=$scale xvfb-run -a -s "-screen 0 2600x1800x24" \
    bash -c 'openbox >/dev/null 2>&1 & wm=$!; sleep 1; "$@"; rc=$?; kill $wm 2>/dev/null; exit $rc' \
    shoot "$@"
}
for scale in 1 2; do
  for palette in light dark; do
    shoot "$scale" "$tool" "$here" "$palette" "${palette}-${scale}x"
    for language in German Chinese; do
      shoot "$scale" "$tool" "$here" "$palette" "${palette}-${scale}x" "$language"
    done
    if [ -x "$preview_tool" ]; then
      shoot "$scale" "$preview_tool" "$here" "$palette" "${palette}-${scale}x"
    fi
  done
done
ls "$here"/*.png | wc -l
