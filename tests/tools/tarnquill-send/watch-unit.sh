#!/usr/bin/env bash
# The systemd user unit of `tarnquill-send watch`, as built, pointed at the built program: an
# instance for a folder whose path needs escaping passes `systemd-analyze verify` without a
# word of complaint, and the instance's escaped name unescapes to the folder again.
#   watch-unit.sh UNIT TARNQUILL-SEND
set -euo pipefail
unit="$1"
send="$2"
if ! command -v systemd-analyze >/dev/null || ! command -v systemd-escape >/dev/null; then
  echo "skipped: no systemd-analyze"
  exit 77
fi
W="$(mktemp -d /tmp/watch-unit-XXXXXX)"
trap 'rm -rf "$W"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

mkdir -p "$W/units" "$W/run" "$W/My Books-2024" && chmod 700 "$W/run"
grep -q '^ExecStart=/.*/tarnquill-send watch ' "$unit" || fail "ExecStart: $(grep ExecStart "$unit")"
sed "s|^ExecStart=[^ ]*|ExecStart=$send|" "$unit" >"$W/units/tarnquill-send-watch@.service"
folder="$W/My Books-2024"
instance="tarnquill-send-watch@$(systemd-escape --path "$folder").service"
[ "$(systemd-escape --unescape --path "${instance#tarnquill-send-watch@}" | sed 's/\.service$//')" = "$folder" ] ||
  fail "the instance does not name the folder"
ln -s tarnquill-send-watch@.service "$W/units/$instance"
status=0
XDG_RUNTIME_DIR="$W/run" systemd-analyze verify --user --man=no "$W/units/$instance" >"$W/verify.out" 2>&1 ||
  status=$?
cat "$W/verify.out"
[ "$status" = 0 ] || fail "systemd-analyze verify: status $status"
# A warning (an unknown key, say) leaves the status at 0; it counts here.
[ ! -s "$W/verify.out" ] || fail "systemd-analyze verify has something to say"
echo PASS
