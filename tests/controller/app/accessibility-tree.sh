#!/usr/bin/env bash
# Runs the accessibility tests of the window under a virtual X display of their own, in a D-Bus
# session of their own with the accessibility bus started on it, and a home of their own.
#   accessibility-tree.sh TEST_PROGRAM [GTEST ARGUMENTS...]
set -euo pipefail
program="$1"
shift
with_display="$(dirname "$0")/../../../scripts/with-display"
for tool in Xvfb xauth dbus-run-session /usr/libexec/at-spi-bus-launcher; do
  if ! command -v "$tool" >/dev/null; then
    echo "accessibility-tree: $tool is not installed (scripts/install-deps installs at-spi2-core)" >&2
    exit 77
  fi
done
if ! /usr/bin/python3 -c 'import pyatspi' 2>/dev/null; then
  echo "accessibility-tree: pyatspi is not installed (scripts/install-deps installs python3-pyatspi)" >&2
  exit 77
fi
work="$(mktemp -d -t tarnquill-a11y.XXXXXX)"
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -p "$work/home" "$work/run" "$work/cache"
chmod 700 "$work/run"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_CACHE_HOME="$work/cache"
export QT_ACCESSIBILITY=1 QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 NO_AT_BRIDGE=0
# shellcheck disable=SC2016 # the inner script expands its own arguments
"$with_display" -s "-screen 0 1280x1000x24" -- dbus-run-session -- bash -c '
  set -euo pipefail
  /usr/libexec/at-spi-bus-launcher --launch-immediately &
  launcher=$!
  trap "kill $launcher 2>/dev/null || true" EXIT
  # The accessibility bus is up once the launcher answers for it on the session bus: up to a
  # minute, which only a launcher that hangs takes.
  up=false
  for _ in $(seq 1 600); do
    if dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress >/dev/null 2>&1; then
      up=true
      break
    fi
    kill -0 "$launcher" 2>/dev/null || break
    sleep 0.1
  done
  "$up" || { echo "accessibility-tree: the accessibility bus did not start" >&2; exit 1; }
  "$@"
' accessibility-tree "$program" "$@"
