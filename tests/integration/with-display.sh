#!/usr/bin/env bash
# The virtual display every test with a window runs under (scripts/with-display):
#   1. many started at the same moment each get a display of their own, and a client there sees
#      only its own windows;
#   2. only a client with the display's cookie gets in;
#   3. the command's status is the script's, and the server is gone once it returns;
#   4. SIGTERM reaches the command, and the script ends by it with the display gone.
#   with-display.sh WITH_DISPLAY
set -euo pipefail
with_display="$1"
for tool in Xvfb xauth xdpyinfo xwininfo xlogo; do
  if ! command -v "$tool" >/dev/null; then
    echo "with-display: $tool is not installed (scripts/install-deps installs it)" >&2
    exit 1
  fi
done
work="$(mktemp -d -t tarnquill-with-display.XXXXXX)"
trap 'rm -rf "$work"' EXIT
fail() {
  echo "with-display: $*" >&2
  exit 1
}

# 1. Each one names its display, keeps a copy of the cookie, shows a window of its own name and
# then counts the windows of that name there, while the others do the same.
count=12
# shellcheck disable=SC2016 # the inner script expands its own arguments
for i in $(seq 1 "$count"); do
  "$with_display" -s "-screen 0 320x240x24" -- bash -c '
    set -euo pipefail
    echo "$DISPLAY" > "$1/display-$2"
    cp "$XAUTHORITY" "$1/auth-$2"
    XAUTHORITY=/dev/null xdpyinfo > /dev/null 2>&1 && echo admitted > "$1/stranger-$2"
    xlogo -name "logo" &
    logo=$!
    for _ in $(seq 1 300); do
      if listing="$(xwininfo -root -children 2>/dev/null)" && grep -q "\"logo\"" <<< "$listing"; then break; fi
      sleep 0.1
    done
    grep -c "\"logo\"" <<< "$listing" > "$1/windows-$2" || true
    kill "$logo"
    wait "$logo" || true
  ' with-display "$work" "$i" > "$work/out-$i" 2>&1 &
done
failed=0
for job in $(jobs -p); do wait "$job" || failed=$((failed + 1)); done
[ "$failed" -eq 0 ] || fail "$failed of $count runs failed: $(cat "$work"/out-*)"
[ "$(cat "$work"/display-* | sort -u | wc -l)" -eq "$count" ] ||
  fail "displays shared: $(cat "$work"/display-* | sort | paste -sd ' ')"
for i in $(seq 1 "$count"); do
  [ "$(cat "$work/windows-$i")" = 1 ] || fail "run $i saw $(cat "$work/windows-$i") windows of its name"
done

# 2. A client without the cookie is turned away.
stranger="$(find "$work" -name 'stranger-*' -print -quit)"
[ -z "$stranger" ] || fail "a client without the cookie was admitted"

# 3. The command's status passes through; afterwards nothing answers with that display's cookie.
status=0
# shellcheck disable=SC2016 # the inner script expands its own arguments
"$with_display" -- bash -c 'echo "$DISPLAY" > "$1/display"; cp "$XAUTHORITY" "$1/auth"; exit 7' with-display "$work" ||
  status=$?
[ "$status" -eq 7 ] || fail "status $status for a command that exited with 7"
if XAUTHORITY="$work/auth" xdpyinfo -display "$(cat "$work/display")" > /dev/null 2>&1; then
  fail "the display still answers after the command ended"
fi

# 4. SIGTERM while the command runs: the command hears it and the script ends by it.
rm -f "$work/display" "$work/heard"
# shellcheck disable=SC2016 # the inner script expands its own arguments
"$with_display" -- bash -c '
  trap "echo heard > \"$1/heard\"; exit 0" TERM
  cp "$XAUTHORITY" "$1/auth"
  echo "$DISPLAY" > "$1/display"
  while :; do sleep 0.1; done
' with-display "$work" &
script=$!
for _ in $(seq 1 600); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
[ -s "$work/display" ] || fail "the command never started"
kill -TERM "$script"
status=0
wait "$script" || status=$?
[ "$status" -eq 143 ] || fail "status $status after SIGTERM, not 143"
[ -f "$work/heard" ] || fail "the command never heard SIGTERM"
if XAUTHORITY="$work/auth" xdpyinfo -display "$(cat "$work/display")" > /dev/null 2>&1; then
  fail "the display still answers after SIGTERM"
fi
echo "with-display: $count displays of their own at once, the cookie checked, status and SIGTERM passed on"
