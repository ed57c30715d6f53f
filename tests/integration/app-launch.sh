#!/usr/bin/env bash
# Runs the desktop application the way a user does, under a virtual X display of its own with a
# D-Bus session and a home folder of its own:
#   1. "--install-file-manager-entries" alone, with no display at all: one line, status 0, the
#      file managers' entries in the data folder naming the program, and an earlier version's
#      workflow bundle gone; "--uninstall-finder-action" (the earlier name of
#      "--uninstall-file-manager-entries") takes them away again, also with status 0 when there is
#      nothing to remove;
#   2. a launch with a folder of books: the window "Tarnquill Sender" appears and, once the
#      package is written, the save panel that stands in for the sharing service opens over it;
#   3. SIGTERM quits it the ordinary way: no package is left in the temporary folder.
#   app-launch.sh TARNQUILL_SENDER
set -euo pipefail
program="$1"
with_display="$(dirname "$0")/../../scripts/with-display"

for tool in Xvfb xwininfo dbus-run-session; do
  if ! command -v "$tool" >/dev/null; then
    echo "app-launch: $tool is not installed (scripts/install-deps installs it)" >&2
    exit 1
  fi
done

work="$(mktemp -d -t tarnquill-app-launch.XXXXXX)"
cleanup() {
  if [ -s "$work/app.pid" ]; then kill "$(cat "$work/app.pid")" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
mkdir -p "$work/home" "$work/run" "$work/cache" "$work/tmp" "$work/Books/Poems"
chmod 700 "$work/run"
printf 'A book that is not really a book, in a folder of books.\n' > "$work/Books/Poems/Verse.epub"
head -c 300000 /dev/urandom > "$work/Books/Stories.pdf"

export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_CACHE_HOME="$work/cache" \
  XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config" TMPDIR="$work/tmp"

fail() {
  echo "app-launch: $*" >&2
  exit 1
}

# 1. Installing the entries needs no display. An earlier version's workflow bundle goes with it.
workflow="$XDG_DATA_HOME/tarnquill-sender/Отправить в Vellisto.workflow"
mkdir -p "$workflow/Contents"
printf '<plist version="1.0"><dict><key>CFBundleIdentifier</key><string>com.quenmoor.vellisto.finder-transfer</string></dict></plist>\n' \
  > "$workflow/Contents/Info.plist"
output="$(env -u DISPLAY -u WAYLAND_DISPLAY "$program" --install-file-manager-entries)" || fail "install exited with $?"
[ "$output" = "File-manager entry installed." ] || fail "install printed: $output"
service="$XDG_DATA_HOME/kio/servicemenus/com.quenmoor.vellisto.finder-transfer.desktop"
[ -f "$service" ] || fail "no Dolphin entry installed"
grep -qxF "TryExec=$(realpath "$program")" "$service" || fail "the Dolphin entry does not name the program: $(cat "$service")"
[ -f "$XDG_DATA_HOME/nautilus/scripts/Send to Tarnquill" ] || fail "no Nautilus script installed"
[ -f "$XDG_DATA_HOME/nemo/actions/com.quenmoor.vellisto.finder-transfer.nemo_action" ] || fail "no Nemo action installed"
[ ! -e "$XDG_DATA_HOME/tarnquill-sender" ] || fail "install left the earlier workflow: $(find "$XDG_DATA_HOME/tarnquill-sender")"
[ ! -e "$HOME/Library" ] || fail "install made a Library folder"

# Removing it leaves the data folder as it was, and a second removal finds nothing to do.
output="$(env -u DISPLAY -u WAYLAND_DISPLAY "$program" --uninstall-finder-action)" || fail "uninstall exited with $?"
[ "$output" = "File-manager entry removed." ] || fail "uninstall printed: $output"
left="$(find "$XDG_DATA_HOME" -mindepth 1)"
[ -z "$left" ] || fail "uninstall left: $left"
output="$(env -u DISPLAY -u WAYLAND_DISPLAY "$program" --uninstall-finder-action)" || fail "a second uninstall exited with $?"
[ "$output" = "No file-manager entry to remove." ] || fail "a second uninstall printed: $output"

# ... and when it cannot be installed, the reason on standard error, nothing on standard output and
# status 1 (here the data folder cannot be made: it is a file).
mkdir -p "$work/blocked"
: > "$work/blocked/data"
status=0
HOME="$work/blocked" XDG_DATA_HOME="$work/blocked/data" env -u DISPLAY -u WAYLAND_DISPLAY "$program" --install-finder-action \
  > "$work/install.out" 2> "$work/install.err" || status=$?
[ "$status" -eq 1 ] || fail "a failed install exited with $status"
[ ! -s "$work/install.out" ] || fail "a failed install printed: $(cat "$work/install.out")"
[ "$(wc -l < "$work/install.err")" -eq 1 ] || fail "a failed install said: $(cat "$work/install.err")"

# 2. and 3. inside the display. Under AddressSanitizer the leak check stays with the unit tests: the
# X and GL driver modules the program loads here are unloaded before the check and leave
# allocations no suppression can name.
if [ -n "${ASAN_OPTIONS:-}" ]; then export ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0"; fi
# shellcheck disable=SC2016 # the inner script expands its own arguments
"$with_display" -s "-screen 0 1280x800x24" -- dbus-run-session -- bash -c '
  set -euo pipefail
  work="$1"
  program="$2"
  "$program" "$work/Books" > "$work/app.log" 2>&1 &
  echo $! > "$work/app.pid"
  # The top-level windows, as the program names them. A listing fails when a window closes while
  # it is made (Qt makes and closes windows of its own); such a listing says nothing either way.
  listing=""
  shows() { grep -F -q "\"$1\": (\"tarnquill-sender\"" <<< "$listing"; }
  # Both windows in one listing, with the program still running: up to 90 s, for a sanitizer
  # build on a busy machine; the wait ends as soon as they show.
  for _ in $(seq 1 450); do
    kill -0 "$(cat "$work/app.pid")" 2>/dev/null || break
    if next="$(xwininfo -root -children 2>/dev/null)"; then
      listing="$next"
      if shows "Tarnquill Sender" && shows "Save"; then break; fi
    fi
    sleep 0.2
  done
  shows "Tarnquill Sender" || { echo "app-launch: the window never appeared" >&2; cat "$work/app.log" >&2; exit 1; }
  shows "Save" || { echo "app-launch: the save panel never opened" >&2; cat "$work/app.log" >&2; exit 1; }
  ls "$work"/tmp/VellistoAirDrop-*/Books.vellistotransfer > /dev/null \
    || { echo "app-launch: no package while the panel is open" >&2; exit 1; }
  kill -TERM "$(cat "$work/app.pid")"
  status=0
  wait "$(cat "$work/app.pid")" || status=$?
  : > "$work/app.pid"
  [ "$status" -eq 0 ] || { echo "app-launch: exit status $status after SIGTERM" >&2; cat "$work/app.log" >&2; exit 1; }
' app-launch "$work" "$program"

leftovers="$(find "$work/tmp" -mindepth 1 -print -quit)"
[ -z "$leftovers" ] || fail "left behind: $leftovers"
echo "app-launch: window, save panel, install and clean quit all seen"
