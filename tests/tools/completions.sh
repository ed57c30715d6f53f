#!/usr/bin/env bash
# The shell completions of the tools parse in each shell (zsh and fish where installed), and
# bash's offers the commands, each command's options and the value of an option that has choices.
#   completions.sh FOLDER
set -euo pipefail
folder="$1"
fail() { echo "FAIL: $*"; exit 1; }

for program in tarnquill-send tarnquill-receive; do
  bash -n "$folder/$program.bash" || fail "$program.bash does not parse"
  if command -v zsh >/dev/null; then
    zsh -n "$folder/_$program" || fail "_$program does not parse"
  else
    echo "skipped: zsh is not installed"
  fi
  if command -v fish >/dev/null; then
    fish --no-execute "$folder/$program.fish" || fail "$program.fish does not parse"
  else
    echo "skipped: fish is not installed"
  fi
done

# complete FILE FUNCTION WORDS…: what bash offers for the last word.
complete_words() {
  local file="$1" function="$2"
  shift 2
  # shellcheck disable=SC2016 # the inner script expands its own arguments
  bash -c 'source "$1"; f="$2"; shift 2; COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); "$f"; echo "${COMPREPLY[*]}"' \
    _ "$file" "$function" "$@"
}
[ "$(complete_words "$folder/tarnquill-send.bash" _tarnquill_send tarnquill-send send --)" \
  = "--to --device --json --quiet --help --version" ] || fail "send's options"
[ "$(complete_words "$folder/tarnquill-receive.bash" _tarnquill_receive tarnquill-receive serve --request "")" \
  = "all none" ] || fail "serve --request's values"
[ "$(complete_words "$folder/tarnquill-send.bash" _tarnquill_send tarnquill-send "")" \
  = "scan offer package pair devices send help --help --version" ] || fail "tarnquill-send's commands"

# --output=DIR in one word offers folders, and only folders.
W="$(mktemp -d)"
trap 'rm -rf "$W"' EXIT
mkdir "$W/shelf" && touch "$W/shelf.epub"
[ "$(cd "$W" && complete_words "$folder/tarnquill-send.bash" _tarnquill_send tarnquill-send package x --output=sh)" \
  = "shelf" ] || fail "package --output=: $(cd "$W" && complete_words "$folder/tarnquill-send.bash" _tarnquill_send tarnquill-send package x --output=sh)"

# fish offers no files for an option whose value is no file, and files where a path goes.
if command -v fish >/dev/null; then
  # A home of its own: fish keeps state there, and another fish of the user's must not matter.
  mkdir -p "$W/fish-home"
  fish_offers() {
    (cd "$W" && HOME="$W/fish-home" XDG_CONFIG_HOME="$W/fish-home/config" XDG_DATA_HOME="$W/fish-home/data" \
      XDG_CACHE_HOME="$W/fish-home/cache" fish --no-config -c "source '$folder/$1.fish'; complete -C '$2'")
  }
  for line in "tarnquill-send send --to " "tarnquill-send send --device " "tarnquill-send offer x --key-hex " \
    "tarnquill-receive serve --code " "tarnquill-receive serve --port "; do
    [ -z "$(fish_offers "${line%% *}" "$line")" ] || fail "fish offers for \"$line\": $(fish_offers "${line%% *}" "$line")"
  done
  fish_offers tarnquill-send "tarnquill-send send sh" | grep -q "^shelf.epub" || fail "fish offers no books for send"
  fish_offers tarnquill-send "tarnquill-send package x --output " | grep -q "^shelf/" || fail "fish offers no folder for --output"
fi
echo "PASS"
