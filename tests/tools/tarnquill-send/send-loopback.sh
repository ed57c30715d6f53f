#!/usr/bin/env bash
# `tarnquill-send send --to` against the reference receiver on loopback, with the pairing key in
# a real gnome-keyring of a private D-Bus session: the books arrive byte for byte and the summary
# is the last line; "." sends the folder it is run in; a receiver holding another key, a refused
# port and a host not found each say so; a decline has its own exit status.
#   send-loopback.sh TARNQUILL-SEND TARNQUILL-RECEIVE MAKE-SAMPLE-LIBRARY
set -euo pipefail
send="$1"
receive="$2"
make_library="$3"
W="$(mktemp -d /tmp/send-loopback-XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$W"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; for f in "$W"/*.err; do echo "--- $f"; cat "$f"; done; exit 1; }

if [ -z "${SEND_LOOPBACK_SESSION:-}" ]; then
  if ! command -v gnome-keyring-daemon >/dev/null || ! command -v dbus-run-session >/dev/null; then
    echo "skipped: no gnome-keyring or dbus"
    exit 77
  fi
  mkdir -p "$W/data" "$W/run" && chmod 700 "$W/run"
  # A network namespace of the test's own where one can be made: only its loopback is up, so a
  # name lookup fails at once instead of asking the machine's name server.
  isolate=()
  if unshare -n true 2>/dev/null; then
    isolate=(unshare -n)
  elif unshare -rn true 2>/dev/null; then
    isolate=(unshare -rn)
  fi
  status=0
  # shellcheck disable=SC2016 # the inner script expands its own arguments
  env -u DISPLAY SEND_LOOPBACK_SESSION=1 SEND_LOOPBACK_ISOLATED="${isolate[*]}" XDG_DATA_HOME="$W/data" \
    XDG_RUNTIME_DIR="$W/run" HOME="$W" "${isolate[@]}" bash -c '
      [ -z "$SEND_LOOPBACK_ISOLATED" ] || ip link set lo up
      exec dbus-run-session -- bash -c "
        printf %s test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
        exec \"\$0\" \"\$@\"" "$0" "$@"' "$0" "$@" 2>"$W/session.err" || status=$?
  [ "$status" = 0 ] || cat "$W/session.err"
  exit "$status"
fi

books="$W/Books"
"$make_library" "$books" >/dev/null
count="$(cd "$books" && find . -type f \( -name '*.epub' -o -name '*.pdf' \) ! -name '.*' | wc -l)"
code="$("$send" pair --show-code | tail -n 1)"
other="$(head -c 32 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=\n')"

# receiver NAME CODE [OPTIONS…]: starts one on loopback; sets PORT and LIBRARY.
receiver() {
  local name="$1" key="$2"
  shift 2
  LIBRARY="$W/$name"
  mkdir -p "$LIBRARY"
  # Made here: the receiver's own redirection may come after the first look at it.
  : >"$W/$name.events"
  "$receive" serve --library "$LIBRARY" --code "$key" --address 127.0.0.1 --port 0 "$@" \
    >"$W/$name.events" 2>"$W/$name.err" &
  pids+=($!)
  PORT=
  # Up to a minute, which only a receiver that hangs takes.
  for _ in $(seq 600); do
    PORT="$(sed -n 's/.*"event":"listening","port":\([0-9]*\).*/\1/p' "$W/$name.events" | head -n 1)"
    [ -n "$PORT" ] && return
    sleep 0.1
  done
  fail "receiver $name did not start"
}

run_send() { # OUT ARGS…; status in STATUS
  local out="$1"
  shift
  set +e
  "$send" send "$@" </dev/null >"$W/$out.out" 2>"$W/$out.err"
  STATUS=$?
  set -e
}

# failed_with NAME TEXT: the failure in the program's words on standard error, nothing on standard
# output.
failed_with() {
  grep -qxF "tarnquill-send: $2" "$W/$1.err" || fail "$1: $(cat "$W/$1.err")"
  [ ! -s "$W/$1.out" ] || fail "$1: standard output has: $(cat "$W/$1.out")"
}

receiver paired "$code"
run_send first "$books" --to "127.0.0.1:$PORT"
[ "$STATUS" = 0 ] || fail "send ended with $STATUS: $(cat "$W/first.out")"
[ "$(tail -n 1 "$W/first.out")" = "Added: $count · Already in library: 0 · Skipped: 1" ] \
  || fail "summary: $(cat "$W/first.out")"
while IFS= read -r book; do
  cmp -s "$books/$book" "$LIBRARY/Books/$book" || fail "$book did not arrive intact"
done < <(cd "$books" && find . -type f \( -name '*.epub' -o -name '*.pdf' \) ! -name '.*')
grep -q "Sending book $count of $count" "$W/first.err" || fail "no progress lines"
echo "ok: $count books byte for byte, summary shown"

# "." from inside the folder of books sends that folder, under its own name.
receiver dot "$code"
pushd "$books" >/dev/null
run_send dot . --to "127.0.0.1:$PORT"
popd >/dev/null
[ "$STATUS" = 0 ] || fail "send . ended with $STATUS: $(cat "$W/dot.out")"
[ "$(tail -n 1 "$W/dot.out")" = "Added: $count · Already in library: 0 · Skipped: 1" ] \
  || fail "send . summary: $(cat "$W/dot.out")"
[ -d "$LIBRARY/Books" ] || fail "send . did not store the folder as Books: $(ls "$LIBRARY")"
echo "ok: send . sends the folder it is run in"

# --json: one JSON object a line on standard output, in the order of the conversation, whatever
# the language; --quiet: nothing on standard error.
receiver json "$code"
LANGUAGE=ru LC_ALL=ru_RU.UTF-8 run_send json "$books" --to "127.0.0.1:$PORT" --json --quiet
[ "$STATUS" = 0 ] || fail "send --json ended with $STATUS: $(cat "$W/json.err")"
[ ! -s "$W/json.err" ] || fail "send --json --quiet wrote on standard error: $(cat "$W/json.err")"
/usr/bin/python3 - "$W/json.out" "$count" <<'CHECK' || fail "the events of send --json: $(cat "$W/json.out")"
import json, sys
events = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8")]
count = int(sys.argv[2])
kinds = [e["event"] for e in events]
assert kinds[:3] == ["found", "offered", "accepted"], kinds
assert events[0]["address"] == "127.0.0.1" and events[0]["paired"] is True, events[0]
assert kinds[-1] == "finished" and events[-1]["added"] == count and events[-1]["skipped"] == 1, events[-1]
assert events[-1]["summary"] == "Added: %d · Already in library: 0 · Skipped: 1" % count, events[-1]
requested = [e["index"] for e in events if e["event"] == "requested"]
sent = [e["index"] for e in events if e["event"] == "sent"]
assert requested == sent == list(range(count)), (requested, sent)
# each book is sent after it was requested and before the next one is
books = [(e["event"], e["index"]) for e in events if e["event"] in ("requested", "sent")]
assert books == [(k, i) for i in range(count) for k in ("requested", "sent")], books
progress = [e for e in events if e["event"] == "progress"]
assert progress and progress[-1]["bytes"] == progress[-1]["totalBytes"] > 0, progress
CHECK
echo "ok: send --json prints the conversation as JSON lines; --quiet says nothing else"

# With --to, a connection that does not start says why.
receiver unpaired "$other"
run_send unpaired "$books" --to "127.0.0.1:$PORT"
[ "$STATUS" = 1 ] || fail "a receiver with another key: status $STATUS"
failed_with unpaired "The device at 127.0.0.1:$PORT isn’t paired with this computer. Pair it in Tarnquill, then try again."
[ -z "$(ls -A "$LIBRARY")" ] || fail "the unpaired receiver stored something"
echo "ok: a receiver with another key is not paired"

# A port nobody listens on: the receiver that held it has gone.
receiver gone "$code"
kill "${pids[-1]}"
wait "${pids[-1]}" 2>/dev/null || true
run_send refused "$books" --to "127.0.0.1:$PORT"
[ "$STATUS" = 1 ] || fail "a refused port: status $STATUS"
failed_with refused "Nothing at 127.0.0.1:$PORT accepts the connection. Check the address and the port, and that Tarnquill is open on the device."
echo "ok: a refused port says so"

if [ -n "${SEND_LOOPBACK_ISOLATED:-}" ]; then
  run_send unknown "$books" --to "tarnquill-nowhere.invalid:4000"
  [ "$STATUS" = 1 ] || fail "an unknown host: status $STATUS"
  failed_with unknown "Couldn’t find the host of tarnquill-nowhere.invalid:4000. Check its name, or give the device’s IP address."
  echo "ok: a host that is not found says so"
else
  echo "skipped: an unknown host (no network namespace of the test's own)"
fi

# Nothing to send: before any connection, a missing path is not found.
run_send missing "$W/no such folder" --to "127.0.0.1:$PORT"
[ "$STATUS" = 1 ] || fail "a missing path: status $STATUS"
failed_with missing "The selected item wasn’t found."
grep -A1 -xF "tarnquill-send: The selected item wasn’t found." "$W/missing.err" | tail -n 1 \
  | grep -qxF "Item: $W/no such folder" || fail "a missing path named: $(cat "$W/missing.err")"
echo "ok: a missing path is not found"

receiver declining "$code" --decline
run_send declined "$books" --to "127.0.0.1:$PORT"
[ "$STATUS" = 3 ] || fail "a decline: status $STATUS"
[ "$(cat "$W/declined.out")" = "The device declined the transfer." ] || fail "decline: $(cat "$W/declined.out")"
[ -z "$(ls -A "$LIBRARY")" ] || fail "the declining receiver stored something"
echo "ok: a decline finishes with its text and status 3"

run_send usage "$books" --to "no-port"
[ "$STATUS" = 2 ] || fail "a bad --to: status $STATUS"
echo "PASS"
