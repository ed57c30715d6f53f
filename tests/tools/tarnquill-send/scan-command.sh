#!/usr/bin/env bash
# tarnquill-send scan on the sample library, on one of its books and on a missing path; the
# single-book check in its own module, loaded for a single book only, and a clear failure where
# that module is missing.
# BOOK_CHECK_PROBE loads the module as the window does, from a program rather than a module.
#   scan-command.sh TARNQUILL_SEND MAKE_SAMPLE_LIBRARY BOOK_CHECK_MODULE BOOK_CHECK_PROBE
set -euo pipefail
send="$1"
make_library="$2"
book_check="$3"
probe="$4"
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

# A scan loads only what it uses: none of the keyring's, the network's or D-Bus's libraries, and
# for a folder not the book check, whose qpdf and libzip only a single book needs.
loaded_by() { LD_DEBUG=files "$@" 2>&1 >/dev/null | sed -n 's/.*file=\([^ ]*\).*/\1/p' | sed 's|.*/||' | sort -u; }
loaded="$(loaded_by "$send" scan "$work/Library")"
for unused in libsecret libglib libgio libavahi libdbus libqrencode libplist libssl libqpdf libzip libgnutls \
  "$(basename "$book_check")"; do
  if grep -qF "$unused" <<<"$loaded"; then fail "the scan of a folder loaded $unused"; fi
done

# A single PDF and a single EPUB are checked through the module, sound books and broken ones.
mismatch="tarnquill-send: The contents don’t match the book’s file type. Choose an original EPUB or PDF."
printf '%%PDF-1.4\n%%%%EOF\n' >"$work/broken.pdf"
head -c 100 "$lib/Café Stories.epub" >"$work/broken.epub"
for book in "$lib/Заметки/Reading list.pdf" "$lib/Café Stories.epub" "$work/broken.pdf" "$work/broken.epub"; do
  grep -qxF "$(basename "$book_check")" <<<"$(loaded_by "$send" scan "$book")" ||
    fail "the scan of $book did not load the book check"
  status=0
  err="$("$send" scan "$book" 2>&1 >/dev/null)" || status=$?
  expected_status=0 expected_err=""
  case "$book" in "$work"/broken.*) expected_status=1 expected_err="$mismatch" ;; esac
  if [ "$status" -ne "$expected_status" ] || [ "$err" != "$expected_err" ]; then fail "$book: $status $err"; fi
done
for book in "$lib/Заметки/Reading list.pdf" "$lib/Café Stories.epub" "$work/broken.pdf" "$work/broken.epub"; do
  expected=ok
  case "$book" in "$work"/broken.*) expected="${mismatch#tarnquill-send: }" ;; esac
  out="$("$probe" "$book")" || true
  [ "$out" = "$expected" ] || fail "the probe said for $book: $out"
done
if command -v qpdf >/dev/null; then
  qpdf --encrypt "" owner 256 -- "$lib/Заметки/Reading list.pdf" "$work/encrypted.pdf"
  status=0
  err="$("$send" scan "$work/encrypted.pdf" 2>&1 >/dev/null)" || status=$?
  if [ "$status" -ne 1 ] || [ "$err" != "tarnquill-send: This PDF is encrypted. Choose an unencrypted copy." ]; then
    fail "encrypted PDF: $status $err"
  fi
fi

# An install that lacks the module still scans folders, and refuses a single book clearly rather
# than passing it unchecked.
modules="$(dirname "$book_check")"
broken="$work/broken-install"
from_program="$(realpath --relative-to="$(dirname "$send")" "$modules")"
mkdir -p "$broken/bin" "$broken/bin/$from_program"
cp "$send" "$probe" "$broken/bin/"
for module in "$modules"/*.so; do
  [ "$module" = "$book_check" ] || cp "$module" "$broken/bin/$from_program/"
done
"$broken/bin/tarnquill-send" scan "$work/Library" >/dev/null || fail "the broken install did not scan a folder"
for book in "$lib/Заметки/Reading list.pdf" "$lib/Café Stories.epub"; do
  status=0
  err="$("$broken/bin/tarnquill-send" scan "$book" 2>&1 >/dev/null)" || status=$?
  [ "$status" -eq 1 ] || fail "without its book check, $book exited $status"
  case "$err" in
    "tarnquill-send: Couldn’t check the book: a part of Tarnquill Sender is missing or damaged ("*"$(basename "$book_check")"*"). Reinstall Tarnquill Sender.") ;;
    *) fail "without its book check, $book said: $err" ;;
  esac
  out="$("$broken/bin/$(basename "$probe")" "$book")" && fail "without its book check, the probe passed $book"
  case "$out" in
    "Couldn’t check the book: a part of Tarnquill Sender is missing or damaged ("*) ;;
    *) fail "without its book check, the probe said for $book: $out" ;;
  esac
done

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
