#!/usr/bin/env bash
# `tarnquill-send package` saves so that the package survives a crash right after: the package
# file is flushed to disk before it gets its name in the output folder, and the output folder is
# flushed after, both when the package is moved there (the same file system) and when it is copied
# (a tmpfs of this test's own mount namespace; that case needs root). Watched with strace; without
# it, or where it may not trace, the test is skipped (77).
#   package-lasts.sh TARNQUILL-SEND
set -euo pipefail
send="$1"
command -v strace >/dev/null || { echo "skipped: no strace"; exit 77; }
strace -f -o /dev/null true 2>/dev/null || { echo "skipped: strace may not trace here"; exit 77; }
# LeakSanitizer cannot run under ptrace; the sanitizers' other checks still do.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
W="$(mktemp -d /tmp/package-lasts-XXXXXX)"
trap 'rm -rf "$W"' EXIT
mkdir -p "$W/Library" "$W/home" "$W/tmp"
for i in 1 2; do head -c 50000 /dev/urandom > "$W/Library/Book $i.epub"; done

# check NAME OUT: OUT held the package (listed in $W/NAME.list), and the trace $W/NAME.trace of
# the save shows a file flushed before the package got its name in OUT, and OUT flushed after.
check() {
  local name="$1" out="$2" trace="$W/$1.trace"
  grep -qx "Library.vellistotransfer" "$W/$name.list" || { echo "FAIL: $name: no package in $out"; exit 1; }
  awk -v out="$out" '
    # Named by its full path, or by its name under a descriptor of the folder.
    /(rename|link)/ && / = 0$/ && (index($0, "\"" out "/Library.vellistotransfer\"") \
      || index($0, "<" out ">, \"Library.vellistotransfer\"")) { named = NR }
    /fsync\(/ && !named && (index($0, ".vellistotransfer>") || index($0, ".part>")) { fileSynced = 1 }
    /fsync\(/ && named && index($0, "<" out ">") { folderSynced = 1 }
    END {
      if (!named) print "never named in " out
      if (!fileSynced) print "the package was not flushed before it was named"
      if (!folderSynced) print "the output folder was not flushed after"
      exit !(named && fileSynced && folderSynced)
    }' "$trace" || { echo "FAIL: $name"; exit 1; }
  echo "ok: $name"
}

mkdir -p "$W/moved"
TMPDIR="$W/tmp" HOME="$W/home" XDG_DATA_HOME="$W/home/data" strace -f -y -o "$W/moved.trace" \
  -e trace=openat,fsync,fdatasync,rename,renameat,renameat2,link,linkat \
  "$send" package "$W/Library" --output "$W/moved" >/dev/null
ls -A "$W/moved" > "$W/moved.list"
check moved "$W/moved"

if [ "$(id -u)" = 0 ] && unshare -m true 2>/dev/null; then
  mkdir -p "$W/copied"
  # shellcheck disable=SC2016 # the inner script expands its own arguments
  unshare -m sh -c '
    mount --make-rprivate / && mount -t tmpfs -o size=4m tmpfs "$1/copied" || exit 77
    TMPDIR="$1/tmp" HOME="$1/home" XDG_DATA_HOME="$1/home/data" strace -f -y -o "$1/copied.trace" \
      -e trace=openat,fsync,fdatasync,rename,renameat,renameat2,link,linkat \
      "$2" package "$1/Library" --output "$1/copied" >/dev/null || exit 1
    ls -A "$1/copied" > "$1/copied.list"' sh "$W" "$send" && status=0 || status=$?
  case "$status" in
    0) check copied "$W/copied" ;;
    77) echo "skipped: copied (no tmpfs)" ;;
    *) echo "FAIL: copied: the package command failed"; exit 1 ;;
  esac
else
  echo "skipped: copied (needs root and mount namespaces)"
fi
