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
[ "$(complete_words "$folder/tarnquill-send.bash" _tarnquill_send tarnquill-send "")" \
  = "scan offer package pair send help --help --version" ] || fail "tarnquill-send's commands"
[ "$(complete_words "$folder/tarnquill-send.bash" _tarnquill_send tarnquill-send send --)" \
  = "--to --device --all --help --version" ] || fail "send's options"
[ "$(complete_words "$folder/tarnquill-receive.bash" _tarnquill_receive tarnquill-receive serve --request "")" \
  = "all none" ] || fail "serve --request's values"
echo "PASS"
