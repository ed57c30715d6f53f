#!/usr/bin/env bash
# Stop signals end the tools by the signal itself, once they have cleaned up; see signals.py.
# The sending parts need the pairing key, so the whole runs beside a gnome-keyring in a private
# D-Bus session where there is one; without one those parts are left out.
#   signals.sh TARNQUILL-SEND TARNQUILL-RECEIVE
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
W="$(mktemp -d /tmp/tarnquill-signals-XXXXXX)"
trap 'rm -rf "$W"' EXIT
mkdir -p "$W/run" && chmod 700 "$W/run"

if command -v gnome-keyring-daemon >/dev/null && command -v dbus-run-session >/dev/null; then
  # shellcheck disable=SC2016 # the inner script expands its own arguments
  env -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR="$W/run" HOME="$W/home" SIGNALS_KEYRING=1 \
    dbus-run-session -- bash -c '
      printf %s test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
      exec /usr/bin/python3 "$@"' bash "$here/signals.py" "$W" "$@"
else
  env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR="$W/run" HOME="$W/home" \
    /usr/bin/python3 "$here/signals.py" "$W" "$@"
fi
