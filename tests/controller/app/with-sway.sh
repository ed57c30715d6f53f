#!/usr/bin/env bash
# Runs a command under sway, a Wayland compositor that exports windows to other clients
# (xdg-foreign), headless on a socket in a private runtime folder, stopped however the command
# ends. Sway refuses to run as root: as root, it runs as nobody, and the command, still root,
# reaches its socket. Exits 77 (skipped) where sway or Qt's Wayland platform is not installed.
#   with-sway.sh COMMAND [ARGUMENTS...]
set -euo pipefail
if ! command -v sway >/dev/null; then
  echo "with-sway: sway is not installed (scripts/install-deps installs it)" >&2
  exit 77
fi
if ! ls /usr/lib/*/qt6/plugins/platforms/libqwayland-generic.so >/dev/null 2>&1; then
  echo "with-sway: Qt's Wayland platform is not installed (qt6-wayland)" >&2
  exit 77
fi
# The compositor's runtime folder holds its socket; the command has one of its own.
work="$(mktemp -d -t with-sway.XXXXXX)"
runtime="$(mktemp -d -t with-sway-client.XXXXXX)"
chmod 700 "$work" "$runtime"
as=()
if [ "$(id -u)" -eq 0 ]; then
  chown nobody:nogroup "$work"
  as=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
compositor=""
cleanup() {
  if [ -n "$compositor" ]; then kill -TERM "$compositor" 2>/dev/null || true; wait "$compositor" 2>/dev/null || true; fi
  rm -rf "$work" "$runtime"
}
trap cleanup EXIT
printf 'output * bg #808080 solid_color\n' > "$work/config"
"${as[@]}" env -i PATH="$PATH" HOME="$work" XDG_RUNTIME_DIR="$work" \
  WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 \
  sway --config "$work/config" </dev/null >"$work/sway.log" 2>&1 &
compositor=$!
socket=""
for _ in $(seq 1 300); do
  socket="$(find "$work" -maxdepth 1 -type s -name 'wayland-*' -print -quit)"
  [ -n "$socket" ] && break
  kill -0 "$compositor" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$socket" ]; then
  echo "with-sway: sway did not start:" >&2
  cat "$work/sway.log" >&2 || true
  exit 1
fi
export XDG_RUNTIME_DIR="$runtime" WAYLAND_DISPLAY="$socket" QT_QPA_PLATFORM=wayland
unset DISPLAY XAUTHORITY
"$@"
