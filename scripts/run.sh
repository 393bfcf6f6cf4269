#!/bin/sh
# Starts the companion on the current X11 display. Without a display it starts
# it under a private Xvfb and saves a screenshot of the screen after a few seconds.
set -eu
BUILD_DIR=${1:-build}
APP="$BUILD_DIR/Vobbin.app/Contents/MacOS/Vobbin"
SHOT="$BUILD_DIR/screenshot.png"

if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  exec "$APP"
fi

echo "No X11 display: starting Xvfb; a screenshot goes to $SHOT"
# The companion keeps its network here: it is the user's, not a test's.
VOBBIN_E2E_NO_NETNS=1 exec "$(dirname "$0")/../tests/e2e/with-xvfb.sh" sh -c '
  "$1" &
  app=$!
  trap "kill $app 2>/dev/null" EXIT INT TERM
  sleep 6
  import -window root "$2"
  echo "Screenshot saved: $2 (the companion keeps running; Ctrl-C stops it)"
  wait $app
' sh "$APP" "$SHOT"
