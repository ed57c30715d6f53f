#!/usr/bin/env bash
# The local-network route end to end, on a real network path: the sender on the desk's side,
# reference receivers on a phone's and a tablet's side, each announcing itself through its own
# avahi-daemon, and the pairing key in a real gnome-keyring.
#   local-network-send.sh TARNQUILL-SEND TARNQUILL-RECEIVE AVAHI-PROBE
# 1. The phone (reached over two networks) holds the key, the tablet another one: only the
#    phone is paired; the sample library arrives on it byte for byte and the summary is shown.
#    Sending again finds every book already there.
# 2. Two paired receivers: the sender lists both, "CI Phone 2" before "CI Phone 10", and the
#    one picked gets the books. With a third that declines, --device sends to it alone.
#    The phone's avahi-daemon restarts: its receiver is announced again by itself, and a send
#    to it goes through.
# 3. No avahi-daemon reachable: the sender says so plainly.
# 4. The desk's avahi-daemon goes away while the sender is browsing: it says so plainly too,
#    at once, rather than that no device was found.
set -euo pipefail
send="$1"
receive="$2"
probe="$3"
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=netns.sh
. "$here/netns.sh"

netns_begin
netns_side desk
netns_side phone
netns_side tablet
netns_link desk phone # the phone is on two networks of the desk
netns_avahi desk
desk_avahi_pid="$NETNS_LAST_PID"
netns_avahi phone
phone_avahi_pid="$NETNS_LAST_PID"
netns_avahi tablet
netns_keyring
type=_vellisto-books._tcp

books="$W/Books"
"$here/../../scripts/make-sample-library" "$books" >/dev/null
# One book of several pieces, large enough for progress in between.
python3 - "$books/Café Stories.epub" "$books/Big Book.epub" <<'PY'
import os, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as source, zipfile.ZipFile(sys.argv[2], "w") as target:
    for entry in source.infolist():
        target.writestr(entry, source.read(entry.filename))
    target.writestr(zipfile.ZipInfo("OEBPS/images/plate.bin"), os.urandom(5 * 1024 * 1024 + 123))
PY
book_list="$(cd "$books" && find . -type f \( -name '*.epub' -o -name '*.pdf' \) ! -name '.*' | sort)"
book_count="$(printf '%s\n' "$book_list" | wc -l)"

code="$(in_side desk "${KEYRING_ENV[@]}" "$send" pair --show-code | tail -n 1)"
[[ "$code" =~ ^[A-Za-z0-9_-]{43}$ ]] || netns_fail "no pairing code from the keyring: $code"
other_code="$(head -c 32 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=\n')"

# receiver SIDE NAME CODE PORT: a reference receiver with a library of its own; waits until the
# desk sees it announced. Sets RECEIVER_PID and RECEIVER_LIBRARY. Further arguments go to the
# receiver.
receiver() {
  local side="$1" name="$2" key="$3" port="$4"
  shift 4
  RECEIVER_LIBRARY="$W/library-$side-$port"
  netns_bg "$side" "$W/receiver-$side-$port.log" "$receive" serve --library "$RECEIVER_LIBRARY" \
    --code "$key" --port "$port" --advertise "$name" "$@"
  RECEIVER_PID="$NETNS_LAST_PID"
  netns_bg desk "$W/seen-$port.log" "$probe" browse "$type" 20
  local watcher="$NETNS_LAST_PID"
  wait_for_line "$W/seen-$port.log" "^$name	" 20 || netns_fail "the desk does not see $name"
  kill "$watcher" 2>/dev/null || true
  wait "$watcher" 2>/dev/null || true
}

# same_books LIBRARY: every book of the sample is in LIBRARY/Books byte for byte, and nothing else.
same_books() {
  local library="$1/Books" book
  while IFS= read -r book; do
    cmp -s "$books/$book" "$library/$book" || netns_fail "$book did not arrive intact in $library"
  done <<<"$book_list"
  local arrived
  arrived="$(cd "$library" && find . -type f | wc -l)"
  [ "$arrived" -eq "$book_count" ] || netns_fail "$library holds $arrived files, not $book_count"
}

# listed LOG NAME: whether the last result set that avahi-probe browse wrote to LOG holds NAME.
listed() {
  awk '/^results /{block=""} {block=block $0 "\n"} END{printf "%s", block}' "$1" | grep -q "^$2	"
}

# sender OUT ERR [ARGS…]: runs tarnquill-send send on the desk; its status in SENDER_STATUS.
sender() {
  local out="$1" err="$2"
  shift 2
  set +e
  in_side desk "${KEYRING_ENV[@]}" "$send" send "$@" >"$out" 2>"$err"
  SENDER_STATUS=$?
  set -e
}

# --- 1: one paired receiver among two, reached over two networks ----------------------------------
receiver phone "CI Phone" "$code" 47101
# Seen once per network; the sender must still count it once.
netns_bg desk "$W/seen-twice.log" "$probe" browse "$type" 20
for iface in vd0 vd2; do
  wait_for_line "$W/seen-twice.log" "^CI Phone	$type	local	$(netns_ifindex desk $iface)	" 20 \
    || netns_fail "the phone is not seen on $iface"
done
kill "$NETNS_LAST_PID" 2>/dev/null || true
phone_pid="$RECEIVER_PID"
phone_library="$RECEIVER_LIBRARY"
receiver tablet "CI Tablet" "$other_code" 47102
tablet_pid="$RECEIVER_PID"
tablet_library="$RECEIVER_LIBRARY"

sender "$W/send1.out" "$W/send1.err" "$books" </dev/null
[ "$SENDER_STATUS" -eq 0 ] || netns_fail "the first send ended with $SENDER_STATUS: $(cat "$W/send1.out")"
grep -q "Several paired devices" "$W/send1.err" && netns_fail "the tablet with another key counted as paired"
summary="$(tail -n 1 "$W/send1.out")"
[ "$summary" = "Added: $book_count · Already in library: 0 · Skipped: 1" ] \
  || netns_fail "first summary: $summary"
same_books "$phone_library"
[ -z "$(ls -A "$tablet_library" 2>/dev/null)" ] || netns_fail "the unpaired tablet received something"
grep -q '"event":"offer"' "$W/receiver-tablet-47102.log" && netns_fail "the unpaired tablet was offered the books"

sender "$W/send2.out" "$W/send2.err" "$books" </dev/null
[ "$SENDER_STATUS" -eq 0 ] || netns_fail "the second send ended with $SENDER_STATUS"
summary="$(tail -n 1 "$W/send2.out")"
[ "$summary" = "Added: 0 · Already in library: $book_count · Skipped: 1" ] \
  || netns_fail "second summary: $summary"
echo "ok: one paired receiver: $book_count books byte for byte, summary shown, another key refused"

# The devices command lists both, each with its address and whether this installation is paired
# with it; its JSON is the same in every language.
set +e
in_side desk "${KEYRING_ENV[@]}" LANGUAGE=ru LC_ALL=ru_RU.UTF-8 "$send" devices --json >"$W/devices.out" 2>"$W/devices.err"
status=$?
set -e
[ "$status" -eq 0 ] || netns_fail "devices ended with $status: $(cat "$W/devices.err")"
/usr/bin/python3 - "$W/devices.out" <<'PY' || netns_fail "devices --json: $(cat "$W/devices.out")"
import json, sys
devices = {d["name"]: d for d in map(json.loads, open(sys.argv[1], encoding="utf-8"))}
assert devices["CI Phone"]["paired"] is True and devices["CI Phone"]["port"] == 47101, devices
assert devices["CI Tablet"]["paired"] is False and devices["CI Tablet"]["port"] == 47102, devices
assert all(d["address"] for d in devices.values()), devices
PY
in_side desk "${KEYRING_ENV[@]}" "$send" devices >"$W/devices.txt" 2>"$W/devices.err" || netns_fail "devices: $(cat "$W/devices.err")"
grep -qP '^CI Phone\t\S+:47101\tpaired$' "$W/devices.txt" || netns_fail "devices: $(cat "$W/devices.txt")"
grep -qP '^CI Tablet\t\S+:47102\tnot paired$' "$W/devices.txt" || netns_fail "devices: $(cat "$W/devices.txt")"
echo "ok: devices lists the paired phone and the tablet with another key"

# --- 2: two paired receivers -----------------------------------------------------------------------
kill "$phone_pid" "$tablet_pid"
wait "$phone_pid" "$tablet_pid" 2>/dev/null || true
receiver phone "CI Phone 10" "$code" 47103
ten_library="$RECEIVER_LIBRARY"
receiver tablet "CI Phone 2" "$code" 47104
two_library="$RECEIVER_LIBRARY"

sender "$W/send3.out" "$W/send3.err" "$books" <<<"1"
[ "$SENDER_STATUS" -eq 0 ] || netns_fail "the send with a pick ended with $SENDER_STATUS: $(cat "$W/send3.out")"
grep -A2 "Several paired devices answered:" "$W/send3.err" | tr -d '\r' >"$W/list"
printf '%s\n' "Several paired devices answered:" "  1. CI Phone 2" "  2. CI Phone 10" | diff - "$W/list" >/dev/null \
  || netns_fail "the device list: $(cat "$W/list")"
same_books "$two_library"
[ -z "$(ls -A "$ten_library" 2>/dev/null)" ] || netns_fail "the device not picked received something"
# Nobody to answer, or an answer that is none of them: the list, a hint, and the final line.
for answer in none 3; do
  if [ "$answer" = none ]; then
    sender "$W/send4.out" "$W/send4.err" "$books" </dev/null
  else
    sender "$W/send4.out" "$W/send4.err" "$books" <<<"$answer"
  fi
  [ "$SENDER_STATUS" -eq 1 ] || netns_fail "no pick ($answer): status $SENDER_STATUS"
  grep -qxF "tarnquill-send: No device chosen; nothing was sent." "$W/send4.err" \
    || netns_fail "no pick ($answer): $(cat "$W/send4.err")"
  grep -q "^  2. CI Phone 10" "$W/send4.err" || netns_fail "no pick ($answer): no list: $(cat "$W/send4.err")"
  grep -q -- "--device NAME" "$W/send4.err" || netns_fail "no pick ($answer): no hint: $(cat "$W/send4.err")"
done
[ -z "$(ls -A "$ten_library" 2>/dev/null)" ] || netns_fail "a send without a pick sent something"
echo "ok: two paired receivers listed in order; the picked one received the books; no pick, nothing sent"

# A device named on the command line is the only one looked at; its user declines.
receiver tablet "CI Decliner" "$code" 47105 --decline
decliner_library="$RECEIVER_LIBRARY"
sender "$W/send5.out" "$W/send5.err" "$books" --device "CI Decliner" </dev/null
[ "$SENDER_STATUS" -eq 3 ] || netns_fail "the declined send ended with $SENDER_STATUS: $(cat "$W/send5.out")"
grep -q "Several paired devices" "$W/send5.err" && netns_fail "--device still asked for a pick"
[ "$(tail -n 1 "$W/send5.out")" = "The device declined the transfer." ] \
  || netns_fail "declined: $(cat "$W/send5.out")"
[ -z "$(ls -A "$decliner_library" 2>/dev/null)" ] || netns_fail "the declining device received something"
echo "ok: --device picks one of three; a declined offer ends quietly with status 3"

# The phone's avahi-daemon restarts under its running receiver. The desk must see the service go
# (so that what it sees afterwards is no cached record) and come back.
netns_bg desk "$W/restart.log" "$probe" browse "$type" 60
restart_watcher="$NETNS_LAST_PID"
wait_for_line "$W/restart.log" "^CI Phone 10	" 20 || netns_fail "the desk does not see CI Phone 10"
kill "$phone_avahi_pid"
wait "$phone_avahi_pid" 2>/dev/null || true
for _ in $(seq 100); do
  listed "$W/restart.log" "CI Phone 10" || break
  sleep 0.1
done
listed "$W/restart.log" "CI Phone 10" && netns_fail "CI Phone 10 is still listed with its avahi-daemon gone"
netns_avahi_daemon phone
for _ in $(seq 200); do
  listed "$W/restart.log" "CI Phone 10" && break
  sleep 0.1
done
listed "$W/restart.log" "CI Phone 10" || netns_fail "CI Phone 10 was not announced again after its avahi-daemon restarted"
kill "$restart_watcher" 2>/dev/null || true
sender "$W/send7.out" "$W/send7.err" "$books" --device "CI Phone 10" </dev/null
[ "$SENDER_STATUS" -eq 0 ] || netns_fail "the send after the restart ended with $SENDER_STATUS: $(cat "$W/send7.out")"
same_books "$ten_library"
echo "ok: after its avahi-daemon restarted the receiver is announced again and receives the books"

# --- 3: no avahi-daemon ----------------------------------------------------------------------------
set +e
ip netns exec "$(netns_name desk)" "${KEYRING_ENV[@]}" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$W/no-such-bus.sock" \
  "$send" send "$books" </dev/null >"$W/send4.out" 2>"$W/send4.err"
status=$?
set -e
[ "$status" -eq 1 ] || netns_fail "without avahi-daemon the send ended with $status"
grep -q "^tarnquill-send: .*avahi-daemon service is not running" "$W/send4.err" \
  || netns_fail "without avahi-daemon: $(cat "$W/send4.err")"
echo "ok: without avahi-daemon the sender says so"

# --- 4: the avahi-daemon goes away during the browse -----------------------------------------------
# A device name nobody announces keeps the sender browsing; the daemon is stopped once the
# sender's browser is running on it.
netns_bg desk "$W/monitor.log" dbus-monitor --address "$(netns_bus desk)" \
  "type='method_call',interface='org.freedesktop.Avahi.ServiceBrowser',member='Start'" \
  "type='method_call',interface='org.freedesktop.Avahi.Server',member='ServiceBrowserNew'"
wait_for_line "$W/monitor.log" "member=Name(Acquired|Lost)" 10 || netns_fail "dbus-monitor did not start"
netns_bg desk "$W/send6.log" "${KEYRING_ENV[@]}" "$send" send "$books" --device "CI Nobody"
sender_pid="$NETNS_LAST_PID"
wait_for_line "$W/monitor.log" "member=(Start|ServiceBrowserNew)$" 20 || netns_fail "the sender did not browse"
kill "$desk_avahi_pid"
set +e
wait "$sender_pid"
status=$?
set -e
[ "$status" -eq 1 ] || netns_fail "with avahi-daemon gone the send ended with $status: $(cat "$W/send6.log")"
grep -q "avahi-daemon service is not running" "$W/send6.log" \
  || netns_fail "with avahi-daemon gone during the browse: $(cat "$W/send6.log")"
echo "ok: avahi-daemon going away during the browse is said plainly"
netns_pass "the local-network route end to end"
