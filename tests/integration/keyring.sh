#!/usr/bin/env bash
# Runs the keyring tests against a real gnome-keyring in a D-Bus session of their own, with
# their own keyring folder; nothing of the machine's or the user's keyring is touched.
#   keyring.sh KEYRING_TESTS [GTEST ARGUMENTS…]
set -euo pipefail
tests="$1"
shift

work="$(mktemp -d -t keyring-test.XXXXXX)"
cleanup() {
  # dbus-run-session ends the bus; the keyring daemon it started goes with it, or here.
  if [ -s "$work/keyring.pid" ]; then kill "$(cat "$work/keyring.pid")" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
mkdir -p "$work/data" "$work/run" "$work/home"
chmod 700 "$work/run"

# No DISPLAY: a locked keyring must not open an unlock prompt somewhere and wait.
# shellcheck disable=SC2016 # the inner script expands its own variables
env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
  HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/run" XDG_CACHE_HOME="$work/home/.cache" \
  dbus-run-session -- bash -c '
    set -euo pipefail
    output="$(printf %s test-password | gnome-keyring-daemon --unlock --components=secrets)"
    # The daemon prints GNOME_KEYRING_CONTROL=… and SSH_AUTH_SOCK=…; its pid comes from the bus.
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null \
      | awk "/uint32/ {print \$2}" > "$0/keyring.pid" || true
    "$@"
  ' "$work" "$tests" "$@"
