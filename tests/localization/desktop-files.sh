#!/usr/bin/env bash
# The desktop entry, the AppStream metadata and the MIME type of package files as built: English,
# with Russian merged in from the catalogue, and valid for the tools that read them where those
# are installed.
#   desktop-files.sh BUILD_SHARE_FOLDER
set -euo pipefail
share="$1"
desktop="$share/applications/com.quenmoor.vellisto.TarnquillSender.desktop"
metainfo="$share/metainfo/com.quenmoor.vellisto.TarnquillSender.metainfo.xml"
mime="$share/mime/packages/com.quenmoor.vellisto.transfer.xml"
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
# No type at all: an entry that claims one can become its default opener (GLib and xdg-utils take
# the first of mimeinfo.cache where no defaults list exists). Books and folders are sent through
# the file-manager entries.
if grep -q '^MimeType=' "$desktop"; then
  echo "$desktop claims MIME types: $(grep '^MimeType=' "$desktop")" >&2
  status=1
fi
grep -qF '<comment>Tarnquill Sender package</comment>' "$mime" ||
  { echo "$mime lacks the English comment" >&2; status=1; }
grep -qF '<comment xml:lang="ru">Пакет Tarnquill Sender</comment>' "$mime" ||
  { echo "$mime lacks the Russian comment" >&2; status=1; }
grep -qF '<summary>Send e-books to Tarnquill on your iPhone or iPad</summary>' "$metainfo" ||
  { echo "$metainfo lacks the English summary" >&2; status=1; }
grep -qF '<summary xml:lang="ru">Отправка электронных книг в Tarnquill на iPhone или iPad</summary>' "$metainfo" ||
  { echo "$metainfo lacks the Russian summary" >&2; status=1; }
[ "$(grep -c '<p xml:lang="ru">' "$metainfo")" -eq 2 ] ||
  { echo "$metainfo lacks the Russian description" >&2; status=1; }
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$desktop" || status=1
fi
# Notes (I:, P:) are fine; an error or a warning is not.
if command -v appstreamcli >/dev/null; then
  report="$(appstreamcli validate --no-net --pedantic "$metainfo" 2>&1 || true)"
  if grep -Eq '^(E|W):' <<<"$report"; then
    echo "$report" >&2
    status=1
  fi
fi
if command -v update-mime-database >/dev/null; then
  scratch="$(mktemp -d)"
  mkdir -p "$scratch/packages"
  cp "$mime" "$scratch/packages/"
  update-mime-database "$scratch" >/dev/null 2>&1 || status=1
  grep -qx 'application/x-vellisto-transfer' "$scratch/types" ||
    { echo "update-mime-database does not register application/x-vellisto-transfer" >&2; status=1; }
  rm -rf "$scratch"
fi
exit "$status"
