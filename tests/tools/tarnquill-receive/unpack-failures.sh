#!/usr/bin/env bash
# `tarnquill-receive unpack` where the library's disk is full or the user may not write or read:
# the program's name and the product's text (for a package it cannot open, the file and the
# system's reason), exit status 1 and no hidden part left in the library.
# The cases:
#   - the library on a full disk;
#   - a library the user may not write into (run as nobody);
#   - a package the user may not read (run as nobody).
# The small disk is a tmpfs in a mount namespace of this test's own; without root or namespaces
# the test is skipped (77).
#   unpack-failures.sh TARNQUILL-SEND TARNQUILL-RECEIVE
set -euo pipefail
send="$1"
receive="$2"
W="$(mktemp -d /tmp/unpack-failures-XXXXXX)"
trap 'rm -rf "$W"' EXIT
chmod 755 "$W" # for the cases run as nobody

if [ "$(id -u)" != 0 ] || ! unshare -m true 2>/dev/null; then
  echo "skipped: needs root and mount namespaces"
  exit 77
fi
mkdir -p "$W/Books" "$W/home" "$W/tmp"
for i in 1 2 3; do head -c 100000 /dev/urandom > "$W/Books/Book $i.epub"; done
HOME="$W/home" TMPDIR="$W/tmp" "$send" package "$W/Books" --output "$W" >/dev/null 2>&1
package="$W/Books.vellistotransfer"
chmod 644 "$package"
cp "$package" "$W/private.vellistotransfer"
chmod 600 "$W/private.vellistotransfer"

space="There isn’t enough space on this computer to prepare the transfer. Free up some space and try again."
access="Tarnquill Sender couldn’t access your selection. Check its permissions in your file manager and try again."

# run_case NAME PACKAGE EXPECTED FULL [AS-NOBODY]: unpacks PACKAGE into $W/NAME/library, which is
# a full 128 KiB disk when FULL is set.
run_case() {
  local name="$1" from="$2" expected="$3" full="$4" nobody="${5:-}" C="$W/$1"
  mkdir -p "$C/library" "$C/home"
  [ -z "$nobody" ] || chown nobody:nogroup "$C/home"
  set +e
  # shellcheck disable=SC2016 # the inner script expands its own arguments
  unshare -m sh -c '
    mount --make-rprivate / || exit 77
    if [ -n "$4" ]; then mount -t tmpfs -o size=128k tmpfs "$1/library" || exit 77; fi
    as=""
    if [ -n "$5" ]; then as="setpriv --reuid=65534 --regid=65534 --clear-groups"; fi
    HOME="$1/home" $as "$2" unpack "$3" --library "$1/library" >"$1/stdout" 2>"$1/stderr"
    status=$?
    find "$1/library" -name "*.part" > "$1/left"
    exit $status' sh "$C" "$receive" "$from" "$full" "$nobody"
  local status=$?
  set -e
  [ "$status" = 77 ] && { echo "skipped: tmpfs cannot be mounted"; exit 77; }
  fail() { echo "FAIL: $name: $*"; echo "stderr:"; cat "$C/stderr"; exit 1; }
  [ "$status" = 1 ] || fail "exit status $status, expected 1"
  [ "$(cat "$C/stderr")" = "$expected" ] || fail "unexpected message"
  # An import that stopped part way says first what it kept: one summary line, nothing else.
  if [ -s "$C/stdout" ]; then
    if [ "$(wc -l < "$C/stdout")" != 1 ] || ! grep -q '^Added: ' "$C/stdout"; then
      fail "standard output holds more than the summary line: $(cat "$C/stdout")"
    fi
  fi
  [ ! -s "$C/left" ] || fail "left in the library: $(cat "$C/left")"
  echo "ok: $name"
}

run_case "full library disk" "$package" "tarnquill-receive: $space" full
run_case "library not writable" "$package" "tarnquill-receive: $access" "" nobody
run_case "package not readable" "$W/private.vellistotransfer" "tarnquill-receive: Couldn’t open the package file: Permission denied.
Item: $W/private.vellistotransfer" "" nobody
