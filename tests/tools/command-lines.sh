#!/usr/bin/env bash
# The command lines of the three programs as a user types them, one row each: the exit status,
# the stream that has the output (the other one stays empty) and a piece of it. A usage error
# ends with its one-line hint at the command's help. The window program answers with no display
# at all, and with Qt's own options before a path it sends that path alone.
#   command-lines.sh VERSION TARNQUILL-SEND TARNQUILL-RECEIVE [TARNQUILL-SENDER]
set -euo pipefail
version="$1"
send="$2"
receive="$3"
window="${4:-}"

W="$(mktemp -d -t tarnquill-command-lines.XXXXXX)"
app_pid=
cleanup() {
  if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null || true; fi
  rm -rf "$W"
}
trap cleanup EXIT
mkdir -p "$W/home" "$W/run" "$W/tmp" "$W/Books/Poems"
chmod 700 "$W/run"
printf 'A book that is not really a book, in a folder of books.\n' >"$W/Books/Poems/Verse.epub"
head -c 300000 /dev/urandom >"$W/Books/Stories.pdf"

# The texts are the keys; no display and none of the session's services (a file dialog of the
# desktop's portal), whatever the session has.
export HOME="$W/home" XDG_DATA_HOME="$W/home/.local/share" XDG_CACHE_HOME="$W/home/.cache" \
  XDG_CONFIG_HOME="$W/home/.config" XDG_RUNTIME_DIR="$W/run" TMPDIR="$W/tmp" LC_ALL=C.UTF-8
unset LANGUAGE DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM DBUS_SESSION_BUS_ADDRESS

failures=0
# check PROGRAM STATUS STREAM FRAGMENT [ARGUMENTS…]; STREAM is out, err, or usage (err ending
# with the hint).
check() {
  local program="$1" want="$2" stream="$3" fragment="$4"
  shift 4
  local name status=0 problems=() other=out where=err
  name="$(basename "$program") $*"
  "$program" "$@" </dev/null >"$W/out" 2>"$W/err" || status=$?
  [ "$status" = "$want" ] || problems+=("status $status, not $want")
  case "$stream" in
    out) other=err where=out ;;
    usage) tail -n 1 "$W/err" | grep -q "^Try '.* --help'\.$" || problems+=("no hint at the help last") ;;
  esac
  grep -qF -- "$fragment" "$W/$where" || problems+=("no \"$fragment\" on standard $where")
  [ ! -s "$W/$other" ] || problems+=("standard $other has: $(head -c 400 "$W/$other")")
  if [ ${#problems[@]} -eq 0 ]; then
    echo "ok: $name"
  else
    echo "FAIL: $name: ${problems[*]}"
    failures=$((failures + 1))
  fi
}

versioned() { echo "$1 (Tarnquill Sender) $version"; }

# --- tarnquill-send ---------------------------------------------------------------------------
check "$send" 0 out "Usage: tarnquill-send COMMAND [ARGUMENTS]" --help
check "$send" 0 out "Usage: tarnquill-send COMMAND [ARGUMENTS]" -h
check "$send" 0 out "Exit status:" help
check "$send" 0 out "$(versioned tarnquill-send)" --version
check "$send" 0 out "$(versioned tarnquill-send)" -V
check "$send" 0 out "Usage: tarnquill-send send PATH" help send
for command in scan offer package pair devices send; do
  check "$send" 0 out "Usage: tarnquill-send $command" "$command" --help
  check "$send" 0 out "Usage: tarnquill-send $command" "$command" -h
  check "$send" 0 out "$(versioned tarnquill-send)" "$command" --version
  check "$send" 2 usage "tarnquill-send $command: unknown option \"--bogus\"" "$command" --bogus
done
check "$send" 0 out "Show the version and exit." send "$W/Books" --help
check "$send" 2 err "Usage: tarnquill-send COMMAND [ARGUMENTS]"
check "$send" 2 usage "tarnquill-send: unknown option \"--bogus\"" --bogus
check "$send" 2 usage "tarnquill-send: unknown command \"frobnicate\"" frobnicate
check "$send" 2 usage "tarnquill-send: unknown command \"frobnicate\"" help frobnicate
check "$send" 2 usage "Usage: tarnquill-send scan [--] PATH" scan
check "$send" 2 usage "tarnquill-send scan: unexpected argument \"two\"" scan one two
check "$send" 2 usage "Usage: tarnquill-send send PATH" send
check "$send" 2 usage "tarnquill-send send: option --to needs a value" send "$W/Books" --to
check "$send" 2 usage "tarnquill-send send: option --to is given more than once" \
  send "$W/Books" --to 127.0.0.1:1 --to 127.0.0.1:2
check "$send" 2 usage "\"no-port\" is not HOST:PORT." send "$W/Books" --to no-port
check "$send" 2 usage "--to and --device cannot be given together" send "$W/Books" --to 127.0.0.1:1 --device Phone
check "$send" 2 usage "tarnquill-send send: option --device needs a value" send "$W/Books" --device=
check "$send" 2 usage "tarnquill-send pair: unexpected argument \"extra\"" pair extra
check "$send" 2 usage "--key-hex needs 64 hexadecimal digits" offer "$W/Books" --key-hex 12
check "$send" 2 usage "tarnquill-send package: option --output needs a value" package "$W/Books" --output
# The end of the options: a name that begins with a dash is a path.
check "$send" 1 err "" scan -- "-not-there"
check "$send" 0 out "\"isSingleBook\":false" scan -- "$W/Books"

# --- tarnquill-receive ------------------------------------------------------------------------
check "$receive" 0 out "Usage: tarnquill-receive COMMAND [ARGUMENTS]" --help
check "$receive" 0 out "$(versioned tarnquill-receive)" -V
check "$receive" 0 out "Usage: tarnquill-receive serve" help serve
for command in unpack serve; do
  check "$receive" 0 out "Usage: tarnquill-receive $command" "$command" --help
  check "$receive" 0 out "$(versioned tarnquill-receive)" "$command" --version
  check "$receive" 2 usage "tarnquill-receive $command: unknown option \"--bogus\"" "$command" --bogus
done
check "$receive" 2 err "Usage: tarnquill-receive COMMAND [ARGUMENTS]"
check "$receive" 2 usage "tarnquill-receive: unknown option \"-x\"" -x
check "$receive" 2 usage "Usage: tarnquill-receive unpack PACKAGE --library DIR" unpack "$W/none.vellistotransfer"
check "$receive" 2 usage "tarnquill-receive serve: invalid port \"70000\"" serve --discard --code x --port 70000
check "$receive" 2 usage "give exactly one of --code CODE and --key-file FILE" serve --discard
check "$receive" 1 err "" unpack "$W/none.vellistotransfer" --library "$W/library"

# A failure's first line is the program's name and what went wrong; the item, where there is one,
# follows on the next line.
check "$receive" 1 err "tarnquill-receive: Couldn’t open the package file: No such file or directory." \
  unpack "$W/none.vellistotransfer" --library "$W/library"
grep -qxF "Item: $W/none.vellistotransfer" "$W/err" || { echo "FAIL: unpack names no file"; failures=$((failures + 1)); }
check "$send" 1 err "tarnquill-send: The selected item wasn’t found." scan "$W/none"
if [ "$(head -n 1 "$W/err")" != "tarnquill-send: The selected item wasn’t found." ] \
  || [ "$(sed -n 2p "$W/err")" != "Item: $W/none" ]; then
  echo "FAIL: scan: $(cat "$W/err")"
  failures=$((failures + 1))
fi
check "$send" 1 err "tarnquill-send: $W/none is not a folder." package "$W/Books" --output "$W/none"

# A write error on standard output is said, never a silent status.
written_to_full() { # STATUS PROGRAM ARGUMENTS…
  local want="$1" program="$2" status=0
  shift 2
  "$program" "$@" >/dev/full 2>"$W/err" </dev/null || status=$?
  if [ "$status" = "$want" ] && grep -qxF "$(basename "$program"): Couldn’t write to standard output: No space left on device" "$W/err"; then
    echo "ok: $(basename "$program") $* > /dev/full"
  else
    echo "FAIL: $(basename "$program") $* > /dev/full: status $status: $(cat "$W/err")"
    failures=$((failures + 1))
  fi
}
if [ -w /dev/full ]; then
  written_to_full 1 "$send" scan "$W/Books"
  written_to_full 1 "$send" --help
  written_to_full 1 "$send" scan --version
  written_to_full 1 "$receive" --help
  written_to_full 1 "$receive" serve --help
fi

# --library makes its last folder only, unless --parents.
mkdir -p "$W/packages"
HOME="$W/home" "$send" package "$W/Books" --output "$W/packages" --quiet >/dev/null 2>"$W/err" \
  || { echo "FAIL: package --quiet: $(cat "$W/err")"; failures=$((failures + 1)); }
[ ! -s "$W/err" ] || { echo "FAIL: package --quiet said: $(cat "$W/err")"; failures=$((failures + 1)); }
check "$receive" 1 err "tarnquill-receive: The folder above the library doesn’t exist. Make it, or give --parents." \
  unpack "$W/packages/Books.vellistotransfer" --library "$W/deep/er/library"
[ ! -e "$W/deep" ] || { echo "FAIL: unpack made the folders above the library"; failures=$((failures + 1)); }
check "$receive" 0 out "Added: 2" unpack "$W/packages/Books.vellistotransfer" --library "$W/deep/er/library" --parents
if "$receive" unpack "$W/packages/Books.vellistotransfer" --library "$W/shallow" --quiet >"$W/out" 2>&1 \
  && [ ! -s "$W/out" ] && [ -d "$W/shallow/Books" ]; then
  echo "ok: tarnquill-receive unpack --quiet"
else
  echo "FAIL: unpack --quiet: $(cat "$W/out")"
  failures=$((failures + 1))
fi
check "$receive" 1 err "tarnquill-receive: The folder above the library doesn’t exist. Make it, or give --parents." \
  serve --code AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA --address 127.0.0.1 --library "$W/deep2/library"

# Every help fits 80 columns, in English and in Russian.
for language in C.UTF-8 ru_RU.UTF-8; do
  helps=("$send --help" "$receive --help")
  for command in scan offer package pair devices send; do helps+=("$send $command --help"); done
  for command in unpack serve; do helps+=("$receive $command --help"); done
  for help in "${helps[@]}"; do
    # shellcheck disable=SC2086 # the program and its arguments
    widest="$(LANGUAGE=ru LC_ALL="$language" $help | LC_ALL=C.UTF-8 wc -L)"
    if [ "$widest" -le 80 ]; then
      echo "ok: $language: $help fits 80 columns"
    else
      echo "FAIL: $language: $help is $widest columns wide"
      failures=$((failures + 1))
    fi
  done
done

# --- tarnquill-sender -------------------------------------------------------------------------
if [ -n "$window" ]; then
  check "$window" 0 out "Usage: tarnquill-sender [--local-network] [PATH]" --help
  check "$window" 0 out "--install-file-manager-entries" -h
  check "$window" 0 out "--install-finder-action" -h
  check "$window" 0 out "$(versioned tarnquill-sender)" --version
  check "$window" 0 out "$(versioned tarnquill-sender)" -V
  check "$window" 0 out "Usage: tarnquill-sender" -platform offscreen -reverse --help
  check "$window" 0 out "$(versioned tarnquill-sender)" -AppleLanguages "(ru)" -style=Fusion --version
  check "$window" 2 usage "tarnquill-sender: unknown option \"--bogus\"" --bogus
  check "$window" 2 usage "tarnquill-sender: unknown option \"-x\"" --local-network -x "$W/Books"
  check "$window" 0 out "File-manager entry installed." --install-finder-action
  check "$window" 0 out "File-manager entry installed." --install-file-manager-entries

  # Qt's options before a path: only the path is the launch argument, so the folder is packaged
  # for sharing (a second "path" would end the launch in a failure, before any package).
  "$window" -platform offscreen -reverse "$W/Books" >"$W/app.log" 2>&1 &
  app_pid=$!
  for _ in $(seq 1 600); do
    if compgen -G "$W/tmp/VellistoAirDrop-*/Books.vellistotransfer" >/dev/null; then break; fi
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
  done
  if compgen -G "$W/tmp/VellistoAirDrop-*/Books.vellistotransfer" >/dev/null; then
    kill -TERM "$app_pid"
    status=0
    wait "$app_pid" || status=$?
    app_pid=
    if [ "$status" -eq 0 ]; then
      echo "ok: tarnquill-sender -platform offscreen -reverse PATH sends PATH"
    else
      echo "FAIL: tarnquill-sender -platform offscreen -reverse PATH: status $status after SIGTERM"
      failures=$((failures + 1))
    fi
  else
    echo "FAIL: tarnquill-sender -platform offscreen -reverse PATH: no package; the program said:"
    cat "$W/app.log"
    failures=$((failures + 1))
  fi
fi

# --- every message in the user's language ------------------------------------------------------
# The parsers' own complaints come in our words, in English and under ru_RU in Russian, serve's
# help and errors included; LANGUAGE counts only where the messages locale is not C, as gettext
# has it. Needs the build's catalogues and a generated ru_RU.UTF-8.
check "$send" 2 usage "tarnquill-send pair: invalid value \"maybe\" for option --show-code" pair --show-code=maybe
if [ -n "${window}" ]; then
  check "$window" 2 usage "tarnquill-sender: option --local-network takes no value" --local-network=yes
fi
if [ -n "${TARNQUILL_TEST_LOCALEDIR:-}" ] && locale -a 2>/dev/null | grep -qix 'ru_RU.utf-\?8'; then
  russian() { LC_ALL=ru_RU.UTF-8 TARNQUILL_LOCALEDIR="$TARNQUILL_TEST_LOCALEDIR" check "$@"; }
  under_c() { LC_ALL=C LANGUAGE=ru TARNQUILL_LOCALEDIR="$TARNQUILL_TEST_LOCALEDIR" check "$@"; }
  russian "$send" 2 err "tarnquill-send pair: недопустимое значение «maybe» параметра --show-code" \
    pair --show-code=maybe
  russian "$send" 2 err "Подробнее: «tarnquill-send pair --help»." pair --show-code=maybe
  russian "$receive" 0 out "Использование: tarnquill-receive serve" serve --help
  russian "$receive" 2 err "tarnquill-receive serve: недопустимый порт «70000»" serve --discard --code x --port 70000
  russian "$receive" 2 err "укажите ровно один из параметров --code КОД и --key-file ФАЙЛ" serve --discard
  under_c "$send" 0 out "Usage: tarnquill-send COMMAND [ARGUMENTS]" --help
  under_c "$receive" 2 usage "tarnquill-receive serve: invalid port \"70000\"" serve --discard --code x --port 70000
  if [ -n "${window}" ]; then
    russian "$window" 2 err "tarnquill-sender: параметр --local-network не принимает значения" --local-network=yes
    under_c "$window" 0 out "Usage: tarnquill-sender [--local-network] [PATH]" --help
  fi
else
  echo "skipped: the Russian rows (no catalogues given, or no ru_RU.UTF-8 locale generated here)"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures command lines failed"
  exit 1
fi
echo "PASS"
