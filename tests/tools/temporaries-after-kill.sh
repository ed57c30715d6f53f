#!/usr/bin/env bash
# Temporaries after `kill -9`: the real programs are killed at random points of their work —
# `tarnquill-send package` with its temporary folder in the default cache folder and on another
# file system (so the package is copied into the output folder under a hidden name),
# `tarnquill-receive unpack`, and `tarnquill-receive serve` while a book arrives — and the next
# start of any of the three programs (tarnquill-send, tarnquill-receive, the app) must leave
# nothing of the dead one: no package folder, no hidden part, no record of it. A program that is
# only stopped (SIGSTOP) meanwhile keeps every temporary and then finishes its work.
#   temporaries-after-kill.sh TARNQUILL-SEND TARNQUILL-RECEIVE [TARNQUILL-SENDER] [RUNS]
set -euo pipefail
send="$1"
receive="$2"
app="${3:-}"
runs="${4:-6}"
W="$(mktemp -d /tmp/temporaries-after-kill-XXXXXX)"
shm=""
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -CONT "$pid" 2>/dev/null || true; kill -9 "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$W"
  [ -z "$shm" ] || rm -rf "$shm"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; for f in "$W"/*.err; do [ -s "$f" ] && { echo "--- $f"; cat "$f"; }; done; exit 1; }

# A gnome-keyring in a private D-Bus session holds the pairing key for the sending part; without
# one that part is left out.
if [ -z "${TEMPORARIES_SESSION:-}" ] && command -v gnome-keyring-daemon >/dev/null \
  && command -v dbus-run-session >/dev/null; then
  mkdir -p "$W/run" && chmod 700 "$W/run"
  status=0
  # shellcheck disable=SC2016 # the inner script expands its own arguments
  env -u DISPLAY TEMPORARIES_SESSION=1 XDG_RUNTIME_DIR="$W/run" HOME="$W/home" \
    dbus-run-session -- bash -c '
      printf %s test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
      exec "$0" "$@"' "$0" "$@" 2>"$W/session.err" || status=$?
  [ "$status" = 0 ] || cat "$W/session.err"
  exit "$status"
fi

export HOME="$W/home"
unset TMPDIR XDG_CACHE_HOME XDG_STATE_HOME XDG_DATA_HOME XDG_CONFIG_HOME
mkdir -p "$HOME" "$W/out" "$W/Books/More"
records="$HOME/.local/state/tarnquill-sender/temporaries"
cache="$HOME/.cache/tarnquill-sender/tmp"
# Sparse books (the scan takes zeros for a folder's books): large to write, nothing to store.
for i in 1 2 3; do truncate -s 80M "$W/Books/Book $i.epub"; done
truncate -s 40M "$W/Books/More/Book 4.pdf"
# The other file system for the temporary folder, where there is one.
if [ -d /dev/shm ] && [ "$(stat -c %d /dev/shm)" != "$(stat -c %d "$W")" ]; then
  shm="$(mktemp -d /dev/shm/temporaries-after-kill-XXXXXX)"
fi

# What a dead program may have left: package folders, hidden parts, records.
leftovers() {
  {
    find "$cache" ${shm:+"$shm"} -mindepth 1 -maxdepth 1 -name 'VellistoAirDrop-*' 2>/dev/null || true
    find "$W/out" "$W/library" -name '*.part' 2>/dev/null || true
    find "$records" -name '*.owner' 2>/dev/null || true
  } | sort
}

# The next start of one of the programs, in turn.
starts=0
start_again() {
  case $((starts % 3)) in
    0) "$send" scan "$W/Books" >/dev/null 2>"$W/start.err" ;;
    1) "$receive" unpack "$W/missing.vellistotransfer" --library "$W/library" >/dev/null 2>"$W/start.err" || true ;;
    2) if [ -n "$app" ]; then
         env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen "$app" --install-finder-action \
           >/dev/null 2>"$W/start.err" || true
       else
         "$send" scan "$W/Books" >/dev/null 2>"$W/start.err"
       fi ;;
  esac
  starts=$((starts + 1))
}

# A random point within the first 90% of `$1` milliseconds, as seconds for sleep.
random_point() { local ms=$(($1 * (RANDOM % 900) / 1000)); printf '%d.%03d' $((ms / 1000)) $((ms % 1000)); }

# kill_runs NAME MILLISECONDS COMMAND…: runs COMMAND `runs` times, each killed at a random point,
# and checks that the next start removes what it left. COMMAND is a program, not a function: the
# kill must reach the program itself.
left_something=0
kill_runs() {
  local name="$1" ms="$2"
  shift 2
  for ((run = 1; run <= runs; run++)); do
    "$@" >/dev/null 2>"$W/$name.err" &
    local pid=$!
    sleep "$(random_point "$ms")"
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    [ -z "$(leftovers | grep -v '\.owner$' || true)" ] || left_something=$((left_something + 1))
    start_again
    local left
    left="$(leftovers)"
    [ -z "$left" ] || fail "$name, run $run: the next start left
$left"
    rm -rf "$W/out"/* "$W/library"
  done
  echo "ok: $name killed $runs times, nothing left after the next start"
}

# timed VARIABLE COMMAND…: runs COMMAND to its end and sets VARIABLE to its milliseconds.
timed() {
  local variable="$1" begin
  shift
  begin=$(date +%s%N)
  "$@" >/dev/null 2>"$W/timed.err" || fail "$* ended with $?"
  printf -v "$variable" '%d' $((($(date +%s%N) - begin) / 1000000))
}

# --- tarnquill-send package ---------------------------------------------------------------------
package_into_cache=("$send" package "$W/Books" --output "$W/out")
timed ms "${package_into_cache[@]}"
[ -f "$W/out/Books.vellistotransfer" ] || fail "no package was written"
mv "$W/out/Books.vellistotransfer" "$W/Books.vellistotransfer"
kill_runs "package (default cache folder)" "$ms" "${package_into_cache[@]}"

if [ -n "$shm" ]; then
  package_across=(env TMPDIR="$shm" "$send" package "$W/Books" --output "$W/out")
  timed ms "${package_across[@]}"
  rm -f "$W/out/Books.vellistotransfer"
  kill_runs "package (copied across file systems)" "$ms" "${package_across[@]}"

  # Stopped, not killed: its folder and hidden part outlive every other start, and it finishes.
  TMPDIR="$shm" "$send" package "$W/Books" --output "$W/out" >"$W/stopped.out" 2>"$W/stopped.err" &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 1000); do
    [ -n "$(find "$W/out" -name '*.part')" ] && break
    sleep 0.005
  done
  kill -STOP "$pid"
  before="$(leftovers | grep -v '\.owner$' || true)"
  [ -n "$(find "$W/out" -name '*.part')" ] || fail "the stopped package has no hidden part: $before"
  for _ in 1 2 3; do start_again; done
  [ "$(leftovers | grep -v '\.owner$' || true)" = "$before" ] \
    || fail "another start took a running program's temporaries: $(leftovers)"
  kill -CONT "$pid"
  wait "$pid" || fail "the stopped package ended with $?"
  [ "$(cat "$W/stopped.out")" = "$W/out/Books.vellistotransfer" ] || fail "stopped package: $(cat "$W/stopped.out")"
  [ "$(stat -c %s "$W/out/Books.vellistotransfer")" = "$(stat -c %s "$W/Books.vellistotransfer")" ] \
    || fail "the stopped package is not whole"
  [ -z "$(leftovers)" ] || fail "the stopped package left $(leftovers)"
  rm -f "$W/out"/*
  echo "ok: a stopped package keeps its temporaries through three other starts and finishes"
else
  echo "skipped: no second file system for the temporary folder"
fi

# --- tarnquill-receive unpack -------------------------------------------------------------------
unpack=("$receive" unpack "$W/Books.vellistotransfer" --library "$W/library")
timed ms "${unpack[@]}"
rm -rf "$W/library"
kill_runs "unpack" "$ms" "${unpack[@]}"

# --- tarnquill-receive serve --------------------------------------------------------------------
if [ -n "${TEMPORARIES_SESSION:-}" ] && code="$("$send" pair --show-code 2>"$W/pair.err" | tail -n 1)" \
  && [ -n "$code" ]; then
  # serve_and_send: a receiver on loopback and a sender sending the books to it, both in the
  # background; sets SERVER and SENDER.
  serve_and_send() {
    mkdir -p "$W/library"
    : >"$W/serve.events"
    "$receive" serve --library "$W/library" --code "$code" --address 127.0.0.1 --port 0 \
      >"$W/serve.events" 2>"$W/serve.err" &
    SERVER=$!
    pids+=("$SERVER")
    local port=""
    for _ in $(seq 200); do
      port="$(sed -n 's/.*"event":"listening","port":\([0-9]*\).*/\1/p' "$W/serve.events")"
      [ -n "$port" ] && break
      sleep 0.01
    done
    [ -n "$port" ] || fail "the receiver did not start"
    "$send" send "$W/Books" --to "127.0.0.1:$port" </dev/null >/dev/null 2>"$W/send.err" &
    SENDER=$!
    pids+=("$SENDER")
  }
  begin=$(date +%s%N)
  serve_and_send
  wait "$SENDER" || fail "a send to the receiver ended with $?"
  ms=$((($(date +%s%N) - begin) / 1000000))
  kill "$SERVER"
  wait "$SERVER" || true
  rm -rf "$W/library"
  for ((run = 1; run <= runs; run++)); do
    serve_and_send
    sleep "$(random_point "$ms")"
    kill -9 "$SERVER" 2>/dev/null || true
    wait "$SERVER" 2>/dev/null || true
    wait "$SENDER" 2>/dev/null || true
    [ -z "$(leftovers | grep -v '\.owner$' || true)" ] || left_something=$((left_something + 1))
    start_again
    left="$(leftovers)"
    [ -z "$left" ] || fail "serve, run $run: the next start left
$left"
    rm -rf "$W/library"
  done
  echo "ok: serve killed $runs times while books arrived, nothing left after the next start"
else
  echo "skipped: serve, no keyring for the pairing key"
fi

echo "$left_something of the kills left temporaries, all removed by the next start ($starts starts)"
echo "PASS"
