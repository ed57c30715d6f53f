#!/usr/bin/env bash
# Renders every screen of the window offscreen in one language, at the default and the narrowest
# width: the renderer fails when a text does not fit; then no screen may show a key that has a
# translation in that language. The language is chosen by LANGUAGE, which gettext reads only
# where the messages locale is not C.
#   screens.sh SCREENS_PROGRAM LANGUAGE PO_FOLDER CATALOGUES_PY
set -euo pipefail
program="$1"
language="$2"
po="$3"
check="$4"
work="$(mktemp -d -t tarnquill-screens-test.XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home/Books/Poems" "$work/run" "$work/out"
chmod 700 "$work/run"
: >"$work/home/Books/Novel.epub"
: >"$work/home/Books/Atlas.pdf"
for width in 532 420; do
  HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_CACHE_HOME="$work/cache" LC_ALL=C.UTF-8 \
    QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software \
    "$program" --language "$language" --width "$width" "$work/out" "$width-" >/dev/null
done
python3 "$check" shown "$language" "$po" "$work"/out/*.txt
