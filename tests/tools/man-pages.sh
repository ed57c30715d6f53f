#!/usr/bin/env bash
# The manual pages made from the programs' help: every command's options, the exit statuses, the
# files and the environment, in sections of their own.
#   man-pages.sh FOLDER
set -euo pipefail
folder="$1"
failures=0
has() { # PAGE TEXT…
  local page="$folder/$1.1"
  shift
  for text in "$@"; do
    if grep -qF -- "$text" "$page"; then echo "ok: $(basename "$page"): $text"; else
      echo "FAIL: $(basename "$page") lacks $text"
      failures=$((failures + 1))
    fi
  done
}
for page in tarnquill-send tarnquill-receive; do
  has "$page" '.SH "EXIT STATUS"' '.SH FILES' '.SH ENVIRONMENT' 'TMPDIR' 'XDG_STATE_HOME' 'LC_MESSAGES' \
    'airdrop-source-key' 'servicemenus'
done
has tarnquill-send '.SH "COMMAND SEND"' '\-\-json' '\-\-quiet' '.SH "COMMAND DEVICES"' '\-\-key\-hex' '\-\-output'
has tarnquill-receive '.SH "COMMAND SERVE"' '\-\-event\-flush\-ms' '\-\-key\-file' '\-\-parents' '\-\-advertise'
[ "$failures" -eq 0 ] || { echo "$failures missing"; exit 1; }
echo "PASS"
