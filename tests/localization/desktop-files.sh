#!/usr/bin/env bash
# The desktop entry and the AppStream metadata as built: English, with Russian merged in from the
# catalogue, and valid for the tools that read them where those are installed.
#   desktop-files.sh BUILD_SHARE_FOLDER
set -euo pipefail
share="$1"
desktop="$share/applications/com.quenmoor.vellisto.TarnquillSender.desktop"
metainfo="$share/metainfo/com.quenmoor.vellisto.TarnquillSender.metainfo.xml"
status=0
expect() { # FILE TEXT
  grep -qxF -- "$2" "$1" || { echo "$1 lacks the line: $2" >&2; status=1; }
}
expect "$desktop" "Name=Tarnquill Sender"
expect "$desktop" "GenericName=E-book Sender"
expect "$desktop" "GenericName[ru]=Отправка электронных книг"
expect "$desktop" "Comment=Send a folder or a single book to Tarnquill on your iPhone or iPad"
expect "$desktop" "Comment[ru]=Отправка папки или отдельной книги в Tarnquill на iPhone или iPad"
expect "$desktop" "Keywords=ebook;epub;pdf;books;send;pair;"
grep -q '^Keywords\[ru\]=.*книги;' "$desktop" || { echo "$desktop lacks Russian keywords" >&2; status=1; }
expect "$desktop" "Exec=tarnquill-sender %F"
grep -qF '<summary>Send e-books to Tarnquill on your iPhone or iPad</summary>' "$metainfo" ||
  { echo "$metainfo lacks the English summary" >&2; status=1; }
grep -qF '<summary xml:lang="ru">Отправка электронных книг в Tarnquill на iPhone или iPad</summary>' "$metainfo" ||
  { echo "$metainfo lacks the Russian summary" >&2; status=1; }
[ "$(grep -c '<p xml:lang="ru">' "$metainfo")" -eq 2 ] ||
  { echo "$metainfo lacks the Russian description" >&2; status=1; }
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$desktop" || status=1
fi
if command -v appstreamcli >/dev/null; then
  appstreamcli validate --no-net --pedantic "$metainfo" >/dev/null 2>&1 ||
    { appstreamcli validate --no-net "$metainfo" >&2 || status=1; }
fi
exit "$status"
