#!/usr/bin/env bash
# Runs a command on a virtual X display of its own with a session bus of its own, as the desktop program's
# tests need (headless, also as root). With --wm a window manager runs on the display too.
# Usage: tools/with-display.sh [--wm] COMMAND [ARG...]
set -euo pipefail
wm=0
if [ "${1:-}" = "--wm" ]; then
  wm=1
  shift
fi
tmp=$(mktemp -d)
xvfb_pid=
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
mkfifo "$tmp/display"
# Xvfb picks a free display and writes its number once it accepts clients.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb_pid=$!
read -r display <"$tmp/display" || true
if [ -z "${display:-}" ]; then
  echo "with-display: Xvfb did not start:" >&2
  cat "$tmp/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$display"
export NORVANE_TEST_WM=$wm
inner='if [ "$NORVANE_TEST_WM" = 1 ]; then openbox --sm-disable >/dev/null 2>&1 & fi; exec "$@"'
set +e
dbus-run-session -- bash -c "$inner" with-display "$@"
status=$?
exit $status
