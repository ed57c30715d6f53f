#!/usr/bin/env bash
# `tarnquill-receive serve` out of descriptors and with a reader of its events that stops reading:
# an honest `tarnquill-send send --to` still goes through, and the server keeps running.
#   serve-under-load.sh TARNQUILL-SEND TARNQUILL-RECEIVE PAIRED-CLIENTS MAKE-SAMPLE-LIBRARY
# 1. Under a hard limit of 64 descriptors, 80 paired connections that stay silent: the oldest
#    make room, and a send completes while the others still hold theirs.
# 2. The limit lowered under the running server until accepting fails: it pauses and drops the
#    oldest, goes on, and a send completes afterwards.
# 3. Standard output into a pipe nobody reads while a send makes well over 64 KiB of events: the
#    send completes; read later, every event is there in order. With a small queue, what could
#    not be held is counted in a "dropped" event and the last event still arrives.
# 4. A reader that never reads: a stop signal still ends the server, after a bounded wait.
set -euo pipefail
send="$1"
receive="$2"
clients="$3"
make_library="$4"
W="$(mktemp -d /tmp/serve-under-load-XXXXXX)"
pids=()
cleanup() {
  exec 7>&- 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$W"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; for f in "$W"/*.err; do echo "--- $f"; tail -n 20 "$f"; done; exit 1; }

if [ -z "${SERVE_UNDER_LOAD_SESSION:-}" ]; then
  if ! command -v gnome-keyring-daemon >/dev/null || ! command -v dbus-run-session >/dev/null \
    || ! command -v prlimit >/dev/null; then
    echo "skipped: no gnome-keyring, dbus or prlimit"
    exit 77
  fi
  mkdir -p "$W/data" "$W/run" && chmod 700 "$W/run"
  status=0
  # shellcheck disable=SC2016 # the inner script expands its own arguments
  env -u DISPLAY SERVE_UNDER_LOAD_SESSION=1 XDG_DATA_HOME="$W/data" XDG_RUNTIME_DIR="$W/run" HOME="$W" \
    dbus-run-session -- bash -c '
      printf %s test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
      exec "$0" "$@"' "$0" "$@" 2>"$W/session.err" || status=$?
  [ "$status" = 0 ] || cat "$W/session.err"
  exit "$status"
fi

"$make_library" "$W/Books" >/dev/null
count="$(cd "$W/Books" && find . -type f \( -name '*.epub' -o -name '*.pdf' \) ! -name '.*' | wc -l)"
summary="Added: $count · Already in library: 0 · Skipped: 1"
# Enough books with long names for well over 64 KiB of "book" events.
many=600
mkdir -p "$W/Many"
for i in $(seq -w "$many"); do
  cp "$W/Books/Заметки/Reading list.pdf" "$W/Many/$i $(printf 'a long title of a book %.0s' {1..6}).pdf"
done
code="$("$send" pair --show-code | tail -n 1)"
printf %s "$code=" | tr '_-' '/+' | base64 -d >"$W/key" 2>/dev/null || true
[ "$(stat -c %s "$W/key")" = 32 ] || fail "no key from the pairing code $code"

# start NAME [COMMAND…] -- [SERVE OPTIONS…]: a receiver on loopback, run through COMMAND (for
# example prlimit), events in $W/NAME.events; sets PORT, LIBRARY and SERVER.
start() {
  local name="$1" wrapper=()
  shift
  while [ "$1" != "--" ]; do wrapper+=("$1"); shift; done
  shift
  LIBRARY="$W/library-$name"
  "${wrapper[@]}" "$receive" serve --library "$LIBRARY" --key-file "$W/key" --address 127.0.0.1 "$@" \
    >"$W/$name.events" 2>"$W/$name.err" &
  SERVER=$!
  pids+=("$SERVER")
  listening_port "$W/$name.events"
}

listening_port() { # EVENTS: sets PORT from the "listening" line
  PORT=
  for _ in $(seq 100); do
    PORT="$(sed -n 's/.*"event":"listening","port":\([0-9]*\).*/\1/p' "$1" | head -n 1)"
    [ -n "$PORT" ] && return
    sleep 0.1
  done
  fail "the receiver did not start: $(cat "$1")"
}

run_send() { # OUT ARGS…; status in STATUS
  local out="$1"
  shift
  set +e
  timeout 60 "$send" send "$@" </dev/null >"$W/$out.out" 2>"$W/$out.err"
  STATUS=$?
  set -e
}

# silent N: N paired connections from one process that say nothing until fd 7 is closed.
silent() {
  rm -f "$W/hold"
  mkfifo "$W/hold"
  "$clients" "$PORT" "$W/key" "$1" <"$W/hold" >"$W/clients.out" 2>"$W/clients.err" &
  pids+=($!)
  exec 7>"$W/hold"
  for _ in $(seq 300); do
    grep -q '^paired' "$W/clients.out" && return
    sleep 0.1
  done
  fail "the paired connections did not start"
}
release() { exec 7>&-; }

running() { kill -0 "$SERVER" 2>/dev/null; }

stop_server() { # EXPECTED-STATUS
  kill -TERM "$SERVER"
  local status=0
  wait "$SERVER" || status=$?
  [ "$status" = "$1" ] || fail "the server ended with $status"
}

# --- 1: more paired connections than descriptors -----------------------------------------------
# sends_beside NAME: a send while the silent connections hold on, and the server still runs.
sends_beside() {
  run_send "$1" "$W/Books" --to "127.0.0.1:$PORT"
  [ "$STATUS" = 0 ] || fail "the send beside 80 silent connections ended with $STATUS: $(cat "$W/$1.out")"
  [ "$(tail -n 1 "$W/$1.out")" = "$summary" ] || fail "summary: $(cat "$W/$1.out")"
  [ "$(cd "$LIBRARY/Books" && find . -type f | wc -l)" = "$count" ] || fail "not every book arrived"
  running || fail "the server ended after the send"
}

# The paired connections that wait are bounded; the oldest silent one makes room.
start limited prlimit --nofile=64:64 --
silent 80
running || fail "the server ended under 80 paired connections: $(cat "$W/limited.err")"
grep -q '"message":"dropped to make room: at most 16 paired connections may wait for their turn' \
  "$W/limited.events" || fail "no silent paired connection made room"
sends_beside limited
release
stop_server 0
# With room for them all, the descriptors run short first: the oldest make room.
start headroom prlimit --nofile=64:64 -- --waiting-connections 1000
silent 80
running || fail "the server ended under 80 paired connections: $(cat "$W/headroom.err")"
grep -q '"message":"dropped to make room: 16 descriptors are kept free for the library"' "$W/headroom.events" \
  || fail "no connection was dropped to keep descriptors free"
sends_beside headroom
release
stop_server 0
echo "ok: a send goes through beside more silent paired connections than descriptors"

# --- 2: the limit lowered under the running server ---------------------------------------------
start lowered -- --waiting-connections 1000
prlimit --pid "$SERVER" --nofile=48:48
silent 80
running || fail "the server ended when no descriptor was left: $(cat "$W/lowered.err")"
grep -q '"message":"dropped to make room: no descriptor was left for a new connection"' "$W/lowered.events" \
  || fail "accepting never ran out of descriptors"
release
run_send lowered "$W/Books" --to "127.0.0.1:$PORT"
[ "$STATUS" = 0 ] || fail "the send after running out ended with $STATUS: $(cat "$W/lowered.out")"
[ "$(tail -n 1 "$W/lowered.out")" = "$summary" ] || fail "summary: $(cat "$W/lowered.out")"
stop_server 0
echo "ok: running out of descriptors pauses accepting and the server goes on"

# --- 3: a reader that stops reading --------------------------------------------------------------
# stalled NAME [SERVE OPTIONS…]: a receiver whose events go into a pipe that is read up to the
# "listening" line and then no further; the reading end stays open on fd 9.
stalled() {
  local name="$1"
  shift
  rm -f "$W/$name.pipe"
  mkfifo "$W/$name.pipe"
  exec 8<>"$W/$name.pipe"
  LIBRARY="$W/library-$name"
  "$receive" serve --library "$LIBRARY" --key-file "$W/key" --address 127.0.0.1 "$@" \
    >"$W/$name.pipe" 2>"$W/$name.err" &
  SERVER=$!
  pids+=("$SERVER")
  exec 9<"$W/$name.pipe" 8<&-
  local line
  read -r -t 10 line <&9 || fail "no first event from $name"
  printf '%s\n' "$line" >"$W/$name.events"
  listening_port "$W/$name.events"
}

# Reads what is left of the events, then stops the server.
drain_and_stop() { # NAME
  cat <&9 >>"$W/$1.events" &
  local reader=$!
  stop_server 0
  wait "$reader"
  exec 9<&-
}

stalled unread
run_send unread "$W/Many" --to "127.0.0.1:$PORT"
[ "$STATUS" = 0 ] || fail "the send to a receiver whose events are not read ended with $STATUS: $(cat "$W/unread.out")"
[ "$(tail -n 1 "$W/unread.out")" = "Added: $many · Already in library: 0 · Skipped: 0" ] \
  || fail "summary: $(cat "$W/unread.out")"
drain_and_stop unread
[ "$(stat -c %s "$W/unread.events")" -gt 65536 ] || fail "fewer than 64 KiB of events"
# Every event, in order: the connection, the offer, each book by its index, the totals, the stop.
expected="$(printf 'listening\nconnection\noffer\n'; for i in $(seq 0 $((many - 1))); do echo "book $i"; done
  printf 'finished\nstopped\n')"
got="$(python3 -c '
import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    e = json.loads(line)
    print(e["event"] + (" %d" % e["index"] if e["event"] == "book" else ""))' "$W/unread.events")"
[ "$got" = "$expected" ] || fail "the events are not all there in order: $(diff <(echo "$expected") <(echo "$got") | head)"
echo "ok: a reader that stops reading holds up no transfer, and gets every event later"

stalled small --event-queue-bytes 4096
run_send small "$W/Many" --to "127.0.0.1:$PORT"
[ "$STATUS" = 0 ] || fail "the send with a small event queue ended with $STATUS: $(cat "$W/small.out")"
drain_and_stop small
python3 - "$W/small.events" "$many" <<'PY' || fail "the lost events are not accounted for"
import json, sys
events = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8")]
names = [e["event"] for e in events]
dropped = sum(e["count"] for e in events if e["event"] == "dropped")
# listening, connection, offer, the books, finished and stopped: each written or counted.
expected = 5 + int(sys.argv[2])
assert dropped > 0, "nothing was dropped"
assert len(events) - names.count("dropped") + dropped == expected, (len(events), dropped, expected)
assert names[-1] == "stopped", names[-3:]
PY
echo "ok: what a full queue cannot hold is counted, and the last event still arrives"

# --- 4: a reader that never reads ---------------------------------------------------------------
stalled never --event-flush-ms 200
run_send never "$W/Many" --to "127.0.0.1:$PORT"
[ "$STATUS" = 0 ] || fail "the send with no reader ended with $STATUS: $(cat "$W/never.out")"
kill -TERM "$SERVER"
for _ in $(seq 100); do running || break; sleep 0.1; done
running && fail "the server did not end within 10 s of the stop signal while nobody read its events"
status=0
wait "$SERVER" || status=$?
[ "$status" = 0 ] || fail "the server ended with $status"
exec 9<&-
echo "PASS"
