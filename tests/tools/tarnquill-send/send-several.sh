#!/usr/bin/env bash
# `tarnquill-send send` to several reference receivers at once on loopback, the pairing key in a
# real gnome-keyring of a private D-Bus session: each receiver gets the books byte for byte and a
# summary line of its own; a receiver that declines, or one that has stopped, ends alone while the
# others are sent to, and the exit status is 0 only when every device took the transfer.
#   send-several.sh TARNQUILL-SEND TARNQUILL-RECEIVE MAKE-SAMPLE-LIBRARY
set -euo pipefail
send="$1"
receive="$2"
make_library="$3"
W="$(mktemp -d /tmp/send-several-XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$W"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; for f in "$W"/*.err "$W"/*.out; do echo "--- $f"; cat "$f"; done; exit 1; }

if [ -z "${SEND_SEVERAL_SESSION:-}" ]; then
  if ! command -v gnome-keyring-daemon >/dev/null || ! command -v dbus-run-session >/dev/null; then
    echo "skipped: no gnome-keyring or dbus"
    exit 77
  fi
  mkdir -p "$W/data" "$W/run" && chmod 700 "$W/run"
  status=0
  # shellcheck disable=SC2016 # the inner script expands its own arguments
  env -u DISPLAY SEND_SEVERAL_SESSION=1 XDG_DATA_HOME="$W/data" XDG_RUNTIME_DIR="$W/run" HOME="$W" \
    dbus-run-session -- bash -c '
      printf %s test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
      exec "$0" "$@"' "$0" "$@" 2>"$W/session.err" || status=$?
  [ "$status" = 0 ] || cat "$W/session.err"
  exit "$status"
fi

books="$W/Books"
"$make_library" "$books" >/dev/null
count="$(cd "$books" && find . -type f \( -name '*.epub' -o -name '*.pdf' \) ! -name '.*' | wc -l)"
code="$("$send" pair --show-code | tail -n 1)"

# receiver NAME [OPTIONS…]: starts one on loopback; sets PORT and LIBRARY.
receiver() {
  local name="$1"
  shift
  LIBRARY="$W/$name"
  mkdir -p "$LIBRARY"
  : >"$W/$name.events"
  "$receive" serve --library "$LIBRARY" --code "$code" --address 127.0.0.1 --port 0 "$@" \
    >"$W/$name.events" 2>"$W/$name.err" &
  pids+=($!)
  PORT=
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

same_books() { # LIBRARY
  while IFS= read -r book; do
    cmp -s "$books/$book" "$1/Books/$book" || fail "$book did not arrive intact in $1"
  done < <(cd "$books" && find . -type f \( -name '*.epub' -o -name '*.pdf' \) ! -name '.*')
}

summary="Added: $count · Already in library: 0 · Skipped: 1"
receiver first
first="127.0.0.1:$PORT"
first_library="$LIBRARY"
receiver second
second="127.0.0.1:$PORT"
same_books_second="$LIBRARY"

run_send both "$books" --to "$first" --to "$second"
[ "$STATUS" = 0 ] || fail "two receivers: status $STATUS"
printf '%s\n' "$first: $summary" "$second: $summary" "Sent to 2 of 2 devices." >"$W/both.expected"
cmp -s "$W/both.out" "$W/both.expected" || fail "two receivers' lines: $(cat "$W/both.out")"
same_books "$first_library"
same_books "$same_books_second"
echo "ok: two receivers each get every book and a line of their own"

# Each device's end is a record of its own in the history.
"$send" history --json >"$W/history.out"
[ "$(wc -l <"$W/history.out")" = 2 ] || fail "history after two receivers: $(cat "$W/history.out")"
for device in "$first" "$second"; do
  grep -q "\"device\":\"$device\".*\"outcome\":\"sent\"" "$W/history.out" || fail "no record for $device: $(cat "$W/history.out")"
done
echo "ok: one history record per device"

# --json: every event of a device names it; the last one, of the whole, does not.
run_send json "$books" --to "$first" --to "$second" --json
[ "$STATUS" = 0 ] || fail "--json: status $STATUS"
[ ! -s "$W/json.err" ] || fail "--json wrote on standard error"
for device in "$first" "$second"; do
  grep -q "^{\"event\":\"accepted\",\"device\":\"$device\"}\$" "$W/json.out" || fail "--json: no accepted of $device"
  grep -q "^{\"event\":\"finished\",\"device\":\"$device\",\"added\":0,.*\"existing\":$count," "$W/json.out" \
    || fail "--json: no finished of $device"
  grep -q "^{\"event\":\"progress\",\"device\":\"$device\"," "$W/json.out" || fail "--json: no progress of $device"
done
[ "$(grep -vc '"device"' "$W/json.out")" = 1 ] || fail "--json: events without a device: $(grep -v '"device"' "$W/json.out")"
[ "$(tail -n 1 "$W/json.out")" = '{"event":"finished","sent":2,"declined":0,"failed":0,"summary":"Sent to 2 of 2 devices."}' ] \
  || fail "--json: last event $(tail -n 1 "$W/json.out")"
echo "ok: --json names the device of each event"

# --quiet: the lines of how each ended, nothing on standard error.
run_send quiet "$books" --to "$first" --to "$second" --quiet
[ "$STATUS" = 0 ] || fail "--quiet: status $STATUS"
[ ! -s "$W/quiet.err" ] || fail "--quiet wrote on standard error: $(cat "$W/quiet.err")"
[ "$(wc -l <"$W/quiet.out")" = 3 ] || fail "--quiet: $(cat "$W/quiet.out")"
echo "ok: --quiet shows no progress"

# A decline ends that device alone; the other takes only what it lacks.
receiver declining --decline
declining="127.0.0.1:$PORT"
run_send declined "$books" --to "$declining" --to "$first"
[ "$STATUS" = 3 ] || fail "one declining: status $STATUS"
printf '%s\n' "$declining: The device declined the transfer." \
  "$first: Added: 0 · Already in library: $count · Skipped: 1" "Sent to 1 of 2 devices." >"$W/declined.expected"
cmp -s "$W/declined.out" "$W/declined.expected" || fail "one declining: $(cat "$W/declined.out")"
[ -z "$(ls -A "$LIBRARY")" ] || fail "the declining receiver stored something"
echo "ok: a decline ends alone, with exit status 3"

# A receiver that has stopped: nothing accepts the connection there.
receiver stopped
stopped="127.0.0.1:$PORT"
kill "${pids[-1]}"
wait "${pids[-1]}" 2>/dev/null || true
receiver fresh
fresh="127.0.0.1:$PORT"
fresh_library="$LIBRARY"
run_send stopped "$books" --to "$fresh" --to "$stopped"
[ "$STATUS" = 1 ] || fail "one stopped: status $STATUS"
printf '%s\n' "$fresh: $summary" \
  "$stopped: Nothing at $stopped accepts the connection. Check the address and the port, and that Tarnquill is open on the device." \
  "Sent to 1 of 2 devices." >"$W/stopped.expected"
cmp -s "$W/stopped.out" "$W/stopped.expected" || fail "one stopped: $(cat "$W/stopped.out")"
same_books "$fresh_library"
grep -q "^$fresh: Sending book $count of $count\$" "$W/stopped.err" || fail "no progress lines of the device"
grep -qx "tarnquill-send: $stopped: Nothing at $stopped accepts the connection. Check the address and the port, and that Tarnquill is open on the device." \
  "$W/stopped.err" || fail "the stopped receiver's failure is not on standard error"
echo "ok: a stopped receiver fails alone, with exit status 1"

# Options that cannot go together.
run_send usage "$books" --all --to "$first"
[ "$STATUS" = 2 ] || fail "--all with --to: status $STATUS"
grep -q -- "--all cannot be given with --to or --device" "$W/usage.err" || fail "--all with --to: $(cat "$W/usage.err")"
echo "PASS"
