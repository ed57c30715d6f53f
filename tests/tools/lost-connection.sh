#!/usr/bin/env bash
# `tarnquill-send send --to` to a receiver on loopback that goes away in the middle of the
# transfer, with the pairing key in a real gnome-keyring of a private D-Bus session. A reset during
# the book, right after the acceptance (where the go-ahead is written) and while the totals are
# awaited says the connection was interrupted; a stream closed while the totals are awaited, with
# the closing alert or without, says the connection was lost. Never the text about preparing the
# transfer, and the exit status is that of a failure.
#   lost-connection.sh TARNQUILL-SEND LOST-CONNECTION-PEER
set -euo pipefail
send="$1"
peer="$2"
W="$(mktemp -d /tmp/lost-connection-XXXXXX)"
peer_pid=
cleanup() {
  if [ -n "$peer_pid" ]; then kill "$peer_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$W"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; for f in "$W"/*.err; do [ -s "$f" ] && { echo "--- $f"; cat "$f"; }; done; exit 1; }

if [ -z "${LOST_CONNECTION_SESSION:-}" ]; then
  if ! command -v gnome-keyring-daemon >/dev/null || ! command -v dbus-run-session >/dev/null; then
    echo "skipped: no gnome-keyring or dbus"
    exit 77
  fi
  mkdir -p "$W/data" "$W/run" && chmod 700 "$W/run"
  status=0
  # shellcheck disable=SC2016 # the inner script expands its own arguments
  env -u DISPLAY LOST_CONNECTION_SESSION=1 XDG_DATA_HOME="$W/data" XDG_RUNTIME_DIR="$W/run" HOME="$W" \
    dbus-run-session -- bash -c '
      printf %s test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
      exec "$0" "$@"' "$0" "$@" 2>"$W/session.err" || status=$?
  [ "$status" = 0 ] || cat "$W/session.err"
  exit "$status"
fi

# One book of 64 MiB, more than the sockets of both ends hold, and one never asked for.
book_bytes=$((64 << 20))
mkdir -p "$W/Books"
truncate -s "$book_bytes" "$W/Books/Big.epub"
printf 'a second book\n' >"$W/Books/Small.epub"

code="$("$send" pair --show-code | tail -n 1)"
key="$(printf '%s=' "$code" | tr '_-' '/+' | base64 -d | od -An -v -tx1 | tr -d ' \n')"
[ "${#key}" = 64 ] || fail "no pairing key from the keyring: $code"

interrupted="The connection was interrupted. Try sending again."
lost="The connection to the device was lost. Send the folder again."

# attempt MOMENT EXPECTED RUN: one send to a peer that goes away at MOMENT.
attempt() {
  local moment="$1" expected="$2" run="$3" port="" status=0
  local name="$moment-$run"
  # The file is there before the peer starts: the job's own redirection may come after the first
  # look. Up to a minute for the peer to listen: a loaded machine is only slower.
  : >"$W/$name.port"
  "$peer" "$moment" "$key" "$book_bytes" >"$W/$name.port" 2>"$W/$name-peer.err" &
  peer_pid=$!
  for _ in $(seq 6000); do
    port="$(head -n 1 "$W/$name.port")"
    [ -n "$port" ] && break
    kill -0 "$peer_pid" 2>/dev/null || break
    sleep 0.01
  done
  [ -n "$port" ] || fail "$name: the peer did not start"
  "$send" send "$W/Books" --to "127.0.0.1:$port" </dev/null >"$W/$name.out" 2>"$W/$name.err" || status=$?
  wait "$peer_pid" || fail "$name: the peer failed: $(cat "$W/$name-peer.err")"
  peer_pid=
  [ "$status" = 1 ] || fail "$name: status $status, not 1: $(cat "$W/$name.err")"
  # The failure on standard error in the program's words; nothing claimed on standard output.
  grep -qxF "tarnquill-send: $expected" "$W/$name.err" || fail "$name: \"$(cat "$W/$name.err")\", not \"$expected\""
  [ ! -s "$W/$name.out" ] || fail "$name: standard output has: $(cat "$W/$name.out")"
}

# The go-ahead's moment depends on which end is quicker; a few runs make sure.
for run in 1 2 3; do attempt go-ahead "$interrupted" "$run"; done
echo "ok: a reset right after the acceptance is an interrupted connection"
attempt book "$interrupted" 1
echo "ok: a reset during the book is an interrupted connection"
attempt reply "$interrupted" 1
echo "ok: a reset while the totals are awaited is an interrupted connection"
attempt close-notify "$lost" 1
attempt end "$lost" 1
echo "ok: a stream that ends while the totals are awaited is a lost connection"
echo "PASS"
