#!/usr/bin/env bash
# `tarnquill-send watch --to` with real inotify and the reference receiver on loopback, the pairing
# key in a real gnome-keyring: started before the receiver, it tells once that nothing answers and
# sends when the receiver comes; a book copied in two writes goes once, whole; with the receiver
# stopped, a new book waits for it to come back; each transfer is one line, in the history too;
# SIGTERM ends it with status 0. The times are the test's own, short ones.
#   watch.sh TARNQUILL-SEND TARNQUILL-RECEIVE MAKE-SAMPLE-LIBRARY
# The texts compared hold the typographic quotes users see.
# shellcheck disable=SC1111
set -euo pipefail
send="$1"
receive="$2"
make_library="$3"
W="$(mktemp -d /tmp/watch-XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$W"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for f in "$W"/*.out "$W"/*.err; do [ -e "$f" ] && { echo "--- $f"; cat "$f"; }; done
  exit 1
}

if [ -z "${WATCH_SESSION:-}" ]; then
  if ! command -v gnome-keyring-daemon >/dev/null || ! command -v dbus-run-session >/dev/null; then
    echo "skipped: no gnome-keyring or dbus"
    exit 77
  fi
  mkdir -p "$W/data" "$W/run" "$W/state" && chmod 700 "$W/run"
  status=0
  # shellcheck disable=SC2016 # the inner script expands its own arguments
  env -u DISPLAY WATCH_SESSION=1 XDG_DATA_HOME="$W/data" XDG_STATE_HOME="$W/state" XDG_RUNTIME_DIR="$W/run" \
    HOME="$W" dbus-run-session -- bash -c '
      printf %s test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
      exec "$0" "$@"' "$0" "$@" 2>"$W/session.err" || status=$?
  [ "$status" = 0 ] || cat "$W/session.err"
  exit "$status"
fi

books="$W/Books"
"$make_library" "$books" >/dev/null
count="$(cd "$books" && find . -type f \( -name '*.epub' -o -name '*.pdf' \) ! -name '.*' | wc -l)"
code="$("$send" pair --show-code | tail -n 1)"
library="$W/library"
mkdir -p "$library"

# receiver [PORT]: starts the receiver on loopback (on PORT, or any free port); sets PORT.
receiver() {
  : >"$W/receiver.events"
  "$receive" serve --library "$library" --code "$code" --address 127.0.0.1 --port "${1:-0}" \
    >"$W/receiver.events" 2>>"$W/receiver.err" &
  RECEIVER=$!
  pids+=("$RECEIVER")
  PORT=
  for _ in $(seq 300); do
    PORT="$(sed -n 's/.*"event":"listening","port":\([0-9]*\).*/\1/p' "$W/receiver.events" | head -n 1)"
    [ -n "$PORT" ] && return
    sleep 0.1
  done
  fail "the receiver did not start"
}
stop_receiver() {
  kill "$RECEIVER"
  wait "$RECEIVER" 2>/dev/null || true
}
# lines N: waits until the watch has printed N lines (30 s at most).
lines() {
  for _ in $(seq 300); do
    [ "$(wc -l <"$W/watch.out")" -ge "$1" ] && return
    sleep 0.1
  done
  fail "watch printed $(wc -l <"$W/watch.out") lines, not $1"
}
line() { sed -n "${1}p" "$W/watch.out" | cut -d ' ' -f 4-; }

# A port to come back to: a receiver's, which then goes.
receiver
port="$PORT"
stop_receiver

"$send" watch "$books" --to "127.0.0.1:$port" --retry-ms 50 --retry-limit-ms 200 --settle-ms 300 \
  >"$W/watch.out" 2>"$W/watch.err" &
watch_pid=$!
pids+=("$watch_pid")

lines 1
expected="“Books”: failed. Nothing at 127.0.0.1:$port accepts the connection. Check the address and the port, and that Tarnquill is open on the device."
[ "$(line 1)" = "$expected" ] || fail "the first line: $(line 1)"
# Several retries later, still one line.
sleep 1
[ "$(wc -l <"$W/watch.out")" = 1 ] || fail "a device that does not answer is told more than once"
echo "ok: nothing answers, told once"

receiver "$port"
lines 2
[ "$(line 2)" = "“Books” to “Tarnquill”: Added: $count · Already in library: 0 · Skipped: 1" ] ||
  fail "the first transfer: $(line 2)"
while IFS= read -r book; do
  cmp -s "$books/$book" "$library/Books/$book" || fail "$book did not arrive intact"
done < <(cd "$books" && find . -type f \( -name '*.epub' -o -name '*.pdf' \) ! -name '.*')
echo "ok: the receiver started late gets the folder"

# A book copied in two writes, a pause between them shorter than the settle time, into a new
# folder: one transfer, with the whole book.
source="$books/Classics/Pride and Prejudice.epub"
size="$(stat -c %s "$source")"
mkdir "$books/New"
head -c $((size / 2)) "$source" >"$books/New/Copy.epub"
sleep 0.1
tail -c +$((size / 2 + 1)) "$source" >>"$books/New/Copy.epub"
lines 3
[ "$(line 3)" = "“Books” to “Tarnquill”: Added: 1 · Already in library: $count · Skipped: 1" ] ||
  fail "after the copy: $(line 3)"
cmp -s "$source" "$library/Books/New/Copy.epub" || fail "the copied book did not arrive whole"
sleep 0.6
[ "$(wc -l <"$W/watch.out")" = 3 ] || fail "the copy was sent more than once"
echo "ok: a book copied in two writes goes once, whole, from a new folder"

# The receiver goes; a book added meanwhile waits for it to come back.
stop_receiver
cp "$books/Café Stories.epub" "$books/New/Second.epub"
lines 4
[ "$(line 4)" = "$expected" ] || fail "with the receiver gone: $(line 4)"
receiver "$port"
lines 5
[ "$(line 5)" = "“Books” to “Tarnquill”: Added: 1 · Already in library: $((count + 1)) · Skipped: 1" ] ||
  fail "the receiver back: $(line 5)"
cmp -s "$books/Café Stories.epub" "$library/Books/New/Second.epub" || fail "the book added meanwhile"
echo "ok: the receiver stopped and started again gets what it missed"

# Every line is in the history.
"$send" history >"$W/history.out"
[ "$(cut -d ' ' -f 4- "$W/history.out")" = "$(cut -d ' ' -f 4- "$W/watch.out")" ] || fail "history differs from the log"
"$send" history --json >"$W/history.json"
/usr/bin/python3 - "$W/history.json" "$count" <<'PY' || fail "history --json"
import json, sys
records = [json.loads(line) for line in open(sys.argv[1])]
count = int(sys.argv[2])
assert [r["outcome"] for r in records] == ["failed", "sent", "sent", "failed", "sent"], records
assert records[1]["totals"]["added"] == count and records[1]["device"] == "Tarnquill", records[1]
assert records[0]["device"] is None and records[0]["route"] == "localNetwork" and records[0]["root"] == "Books"
assert "accepts the connection" in records[0]["failure"], records[0]
PY
echo "ok: each transfer is in the history"

kill -TERM "$watch_pid"
status=0
wait "$watch_pid" || status=$?
[ "$status" = 0 ] || fail "SIGTERM: status $status"
[ ! -s "$W/watch.err" ] || fail "watch wrote to standard error"
echo "PASS"
