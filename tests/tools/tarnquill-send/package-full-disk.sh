#!/usr/bin/env bash
# `tarnquill-send package` where the disk is full or the user may not write: the product's text
# (never the system's), exit status 1, and nothing left behind in the temporary folder or in the
# output folder. The cases:
#   - the temporary folder on a full disk;
#   - the output folder on a full disk of another file system, so the package is copied into it;
#   - an output folder the user may not write into (run as nobody).
# The small disk is a tmpfs in a mount namespace of this test's own; without root or namespaces
# the test is skipped (77).
#   package-full-disk.sh TARNQUILL-SEND
set -euo pipefail
send="$1"
W="$(mktemp -d /tmp/package-full-disk-XXXXXX)"
trap 'rm -rf "$W"' EXIT
chmod 755 "$W" # for the case run as nobody
mkdir -p "$W/Library"
for i in 1 2 3; do head -c 100000 /dev/urandom > "$W/Library/Book $i.epub"; done

if [ "$(id -u)" != 0 ] || ! unshare -m true 2>/dev/null; then
  echo "skipped: needs root and mount namespaces"
  exit 77
fi
space="There isn’t enough space on this computer to prepare the transfer. Free up some space and try again."
access="Tarnquill Sender couldn’t access your selection. Check its permissions in your file manager and try again."

# run_case NAME FULL EXPECTED [AS-NOBODY]: packages the library with TMPDIR=$W/NAME/tmp into
# $W/NAME/out, the folder FULL ("tmp" or "out", or "" for none) being a full 128 KiB disk.
run_case() {
  local name="$1" full="$2" expected="$3" nobody="${4:-}" C="$W/$1"
  mkdir -p "$C/tmp" "$C/home" "$C/out"
  if [ -n "$nobody" ]; then
    chown nobody:nogroup "$C/tmp" "$C/home"
    chmod 755 "$C"
  fi
  set +e
  # shellcheck disable=SC2016 # the inner script expands its own arguments
  unshare -m sh -c '
    mount --make-rprivate / || exit 77
    if [ -n "$3" ]; then mount -t tmpfs -o size=128k tmpfs "$1/$3" || exit 77; fi
    as=""
    if [ -n "$4" ]; then as="setpriv --reuid=65534 --regid=65534 --clear-groups"; fi
    TMPDIR="$1/tmp" HOME="$1/home" $as "$2" package "$5" --output "$1/out" >"$1/stdout" 2>"$1/stderr"
    status=$?
    ls -A "$1/tmp" > "$1/left"
    ls -A "$1/out" > "$1/written"
    exit $status' sh "$C" "$send" "$full" "$nobody" "$W/Library"
  local status=$?
  set -e
  [ "$status" = 77 ] && { echo "skipped: tmpfs cannot be mounted"; exit 77; }
  fail() { echo "FAIL: $name: $*"; echo "stderr:"; cat "$C/stderr"; exit 1; }
  [ "$status" = 1 ] || fail "exit status $status, expected 1"
  # Progress lines may come first; the failure is the last line.
  [ "$(tail -n 1 "$C/stderr")" = "$expected" ] || fail "unexpected message"
  [ ! -s "$C/stdout" ] || fail "something was printed on standard output"
  [ ! -s "$C/left" ] || fail "left behind in the temporary folder: $(cat "$C/left")"
  [ ! -s "$C/written" ] || fail "left in the output folder: $(cat "$C/written")"
  echo "ok: $name"
}

run_case "full temporary disk" tmp "tarnquill-send: $space"
run_case "full output disk" out "tarnquill-send: $space"
run_case "output folder not writable" "" "tarnquill-send: $access" nobody
