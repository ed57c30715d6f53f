#!/usr/bin/env bash
# `tarnquill-send package` with its temporary folder on a full disk: the out-of-space text,
# exit status 1, and no private package folder left behind. The small disk is a tmpfs in a
# mount namespace of this test's own; without root or namespaces the test is skipped (77).
#   package-full-disk.sh TARNQUILL-SEND
set -euo pipefail
send="$1"
W="$(mktemp -d /tmp/package-full-disk-XXXXXX)"
trap 'rm -rf "$W"' EXIT
mkdir -p "$W/tmp" "$W/home" "$W/out" "$W/Library"
for i in 1 2 3; do head -c 100000 /dev/urandom > "$W/Library/Book $i.epub"; done

if [ "$(id -u)" != 0 ] || ! unshare -m true 2>/dev/null; then
  echo "skipped: needs root and mount namespaces"
  exit 77
fi
set +e
# shellcheck disable=SC2016 # the inner script expands its own arguments
unshare -m sh -c '
  mount --make-rprivate / && mount -t tmpfs -o size=128k tmpfs "$1/tmp" || exit 77
  TMPDIR="$1/tmp" HOME="$1/home" "$2" package "$1/Library" --output "$1/out" >"$1/stdout" 2>"$1/stderr"
  status=$?
  ls -A "$1/tmp" > "$1/left"
  exit $status' sh "$W" "$send"
status=$?
set -e
[ "$status" = 77 ] && { echo "skipped: tmpfs cannot be mounted"; exit 77; }
expected="There isn’t enough space on your Mac to prepare the transfer. Free up some space and try again."
fail() { echo "FAIL: $*"; echo "stderr:"; cat "$W/stderr"; exit 1; }
[ "$status" = 1 ] || fail "exit status $status, expected 1"
# Progress lines may come first; the failure is the last line.
[ "$(tail -n 1 "$W/stderr")" = "$expected" ] || fail "unexpected message"
[ ! -s "$W/stdout" ] || fail "something was printed on standard output"
[ ! -s "$W/left" ] || fail "left behind in the temporary folder: $(cat "$W/left")"
[ -z "$(ls -A "$W/out")" ] || fail "something was written into the output folder"
echo "ok: full temporary disk reported, nothing left behind"
