#!/usr/bin/env bash
# Runs a command under a Wayland compositor of its own: weston's headless backend on a socket in
# a private runtime folder, stopped however the command ends. Exits 77 (skipped) where weston or
# Qt's Wayland platform is not installed.
#   with-weston.sh COMMAND [ARGUMENTS...]
set -euo pipefail
if ! command -v weston >/dev/null; then
  echo "with-weston: weston is not installed (scripts/install-deps installs it)" >&2
  exit 77
fi
if ! ls /usr/lib/*/qt6/plugins/platforms/libqwayland-generic.so >/dev/null 2>&1; then
  echo "with-weston: Qt's Wayland platform is not installed (qt6-wayland)" >&2
  exit 77
fi
work="$(mktemp -d -t with-weston.XXXXXX)"
chmod 700 "$work"
compositor=""
cleanup() {
  if [ -n "$compositor" ]; then kill -TERM "$compositor" 2>/dev/null || true; wait "$compositor" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
XDG_RUNTIME_DIR="$work" weston --backend=headless-backend.so --socket=wayland-test --idle-time=0 \
  --width=1280 --height=1024 --log="$work/weston.log" </dev/null >/dev/null 2>&1 &
compositor=$!
for _ in $(seq 1 300); do
  [ -S "$work/wayland-test" ] && break
  kill -0 "$compositor" 2>/dev/null || break
  sleep 0.1
done
if [ ! -S "$work/wayland-test" ]; then
  echo "with-weston: weston did not start:" >&2
  cat "$work/weston.log" >&2 || true
  exit 1
fi
# The headless compositor has no seat, and Qt 6.4's Wayland text input then crashes on the
# first text field: the input method stays with the toolkit (none is needed here).
export XDG_RUNTIME_DIR="$work" WAYLAND_DISPLAY=wayland-test QT_QPA_PLATFORM=wayland QT_IM_MODULE=none
unset DISPLAY
"$@"
