#!/usr/bin/env bash
# tarnquill-send scan on the sample library, on one of its books and on a missing path.
#   scan-command.sh TARNQUILL_SEND MAKE_SAMPLE_LIBRARY
set -euo pipefail
send="$1"
make_library="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$make_library" "$work/Library" >/dev/null
lib="$(realpath "$work/Library")"

fail() { echo "FAIL: $*" >&2; exit 1; }

out="$("$send" scan "$work/Library")" || fail "folder scan exited $?"
size() { stat -c %s "$lib/$1"; }
expected="{\"url\":\"$lib\",\"directory\":\"$lib\",\"isSingleBook\":false,\"files\":["
expected+="{\"path\":[\"Café Stories.epub\"],\"byteCount\":$(size 'Café Stories.epub')},"
expected+="{\"path\":[\"Classics\",\"Pride and Prejudice.epub\"],\"byteCount\":$(size 'Classics/Pride and Prejudice.epub')},"
expected+="{\"path\":[\"Classics\",\"Short Fiction\",\"The Gift of the Magi.epub\"],\"byteCount\":$(size 'Classics/Short Fiction/The Gift of the Magi.epub')},"
expected+="{\"path\":[\"Classics\",\"Война и мир.epub\"],\"byteCount\":$(size 'Classics/Война и мир.epub')},"
expected+="{\"path\":[\"Заметки\",\"Reading list.pdf\"],\"byteCount\":$(size 'Заметки/Reading list.pdf')},"
expected+="{\"path\":[\"Заметки\",\"Über das Lesen.pdf\"],\"byteCount\":$(size 'Заметки/Über das Lesen.pdf')}],"
expected+="\"directories\":[[\"Classics\"],[\"Classics\",\"Short Fiction\"],[\"Заметки\"]],\"unsupportedCount\":1,"
sizes="$(find "$lib" -name '[!.]*.epub' -printf '%s+' -o -name '*.pdf' -printf '%s+')"
total=$((${sizes}0))
expected+="\"totalBytes\":$total}"
[ "$out" = "$expected" ] || fail "folder scan printed
$out
expected
$expected"

# Every book of the library passes the single-book content checks.
while IFS= read -r -d '' book; do
  "$send" scan "$book" >/dev/null || fail "single book $book exited $?"
done < <(find "$lib" \( -name '*.epub' -o -name '*.pdf' \) -not -name '.*' -print0)

one="$("$send" scan "$lib/Заметки/Reading list.pdf")"
[ "$one" = "{\"url\":\"$lib/Заметки/Reading list.pdf\",\"directory\":\"$lib/Заметки\",\"isSingleBook\":true,\"files\":[{\"path\":[\"Reading list.pdf\"],\"byteCount\":$(size 'Заметки/Reading list.pdf')}],\"directories\":[],\"unsupportedCount\":0,\"totalBytes\":$(size 'Заметки/Reading list.pdf')}" ] \
  || fail "single book printed $one"

status=0
err="$("$send" scan "$work/missing.epub" 2>&1 >/dev/null)" || status=$?
[ "$status" -eq 1 ] || fail "missing path exited $status"
[ "$err" = "tarnquill-send: The selected item wasn’t found.
Item: $work/missing.epub" ] || fail "missing path said $err"

status=0
err="$("$send" scan "$lib/README.txt" 2>&1 >/dev/null)" || status=$?
if [ "$status" -ne 1 ] || [ "$err" != "tarnquill-send: Select one EPUB, PDF, or folder of books." ]; then fail "text file: $status $err"; fi
echo "scan command: ok"
