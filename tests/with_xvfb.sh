#!/usr/bin/env bash
# Runs a command on a virtual X display of its own, with a home and XDG
# directories of its own (private_home.sh).
#
#   with_xvfb.sh COMMAND [ARGS...]
#
# The X server picks a free display number itself and reports it once it
# accepts connections (-displayfd), so parallel or back-to-back runs never race
# for a number and the command never starts before the display is up.
set -euo pipefail

dir=$(mktemp -d "${TMPDIR:-/tmp}/tarvolen-xvfb.XXXXXX")
# Made before the server starts: the background job opens it only once it
# runs, and the loop below may look first.
: >"$dir/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dir/display" 2>"$dir/log" &
xvfb=$!
cleanup() {
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

deadline=$((SECONDS + 30))
until [ -n "$(tr -d '\n' <"$dir/display")" ] && [ "$(wc -l <"$dir/display")" -ge 1 ]; do
  if ! kill -0 "$xvfb" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
    echo "with_xvfb: the X server did not start:" >&2
    cat "$dir/log" >&2
    exit 1
  fi
  sleep 0.05
done
export DISPLAY=":$(tr -d '\n' <"$dir/display")"
source "$(dirname "${BASH_SOURCE[0]}")/private_home.sh"
private_home "$dir"
status=0
"$@" || status=$?
exit "$status"
