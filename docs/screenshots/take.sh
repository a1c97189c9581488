#!/usr/bin/env bash
# Takes the desktop program's screenshots into this folder: every page and progress window at
# 1× and 2× scale, in a light and a dark palette, under Xvfb.
#   bash docs/screenshots/take.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: take.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
tool="$build/tests/app/kestrune-screenshots"
fixtures="$build/fixtures"
bash "$here/../../tests/app/make_app_fixtures.sh" "$fixtures" >/dev/null
# The previews: the result page with a photo, a PDF and a document in its pane, and the
# preview window, over the preview card.
preview_tool="$build/tests/preview-shots/kestrune-preview-shots"
bash "$here/../../tests/preview/make_preview_fixtures.sh" "$fixtures/preview" >/dev/null
export KESTRUNE_FIXTURES="$fixtures" QT_QPA_PLATFORM=xcb
for scale in 1 2; do
  for palette in light dark; do
    QT_SCALE_FACTOR=$scale xvfb-run -a -s "-screen 0 2600x1700x24" \
      "$tool" "$here" "$palette" "${palette}-${scale}x"
    if [ -x "$preview_tool" ]; then
      QT_SCALE_FACTOR=$scale xvfb-run -a -s "-screen 0 2600x1700x24" \
        "$preview_tool" "$here" "$palette" "${palette}-${scale}x"
    fi
  done
done
ls "$here"/*.png | wc -l
