#!/usr/bin/env bash
# Runs a command under a Wayland compositor of its own: weston on a socket in a private runtime
# folder, stopped however the command ends. Exits 77 (skipped) where weston or Qt's Wayland
# platform is not installed.
#   with-weston.sh COMMAND [ARGUMENTS...]
#
# Weston draws its output into a window of a private virtual X display (scripts/with-display)
# rather than into memory: its headless output has no seat, so no window there ever gets the
# keyboard's focus, while the X11 output brings a seat with a keyboard and a pointer, and the
# window gets the focus from the compositor as on a desktop.
set -euo pipefail
if ! command -v weston >/dev/null; then
  echo "with-weston: weston is not installed (scripts/install-deps installs it)" >&2
  exit 77
fi
if ! ls /usr/lib/*/qt6/plugins/platforms/libqwayland-generic.so >/dev/null 2>&1; then
  echo "with-weston: Qt's Wayland platform is not installed (qt6-wayland)" >&2
  exit 77
fi
if [ "${1:-}" != --on-display ]; then
  exec "$(dirname "$0")/../../../scripts/with-display" -- "$0" --on-display "$@"
fi
shift

work="$(mktemp -d -t with-weston.XXXXXX)"
chmod 700 "$work"
compositor=""
# shellcheck disable=SC2317 # run by the trap below
cleanup() {
  if [ -n "$compositor" ]; then kill -TERM "$compositor" 2>/dev/null || true; wait "$compositor" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
# The desktop shell without its panel; no on-screen keyboard (Qt's text fields take the keys
# themselves).
cat > "$work/weston.ini" <<'EOF'
[core]
shell=desktop-shell.so
idle-time=0

[shell]
panel-position=none
locking=false
animation=none
close-animation=none
startup-animation=none

[input-method]
path=
EOF
XDG_RUNTIME_DIR="$work" weston --config="$work/weston.ini" --backend=x11-backend.so --use-pixman \
  --socket=wayland-test --width=1280 --height=1024 --log="$work/weston.log" </dev/null >/dev/null 2>&1 &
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
export XDG_RUNTIME_DIR="$work" WAYLAND_DISPLAY=wayland-test QT_QPA_PLATFORM=wayland
unset DISPLAY XAUTHORITY
status=0
"$@" || status=$?
if [ "$status" -ge 128 ]; then
  echo "with-weston: the command ended by signal $((status - 128)); weston's log:" >&2
  cat "$work/weston.log" >&2 || true
fi
exit "$status"
