#!/bin/sh
# Starts the companion on the current X11 display. Without a display it starts
# it under Xvfb and saves a screenshot of the screen after a few seconds.
set -eu
BUILD_DIR=${1:-build}
APP="$BUILD_DIR/Vobbin.app/Contents/MacOS/Vobbin"
SHOT="$BUILD_DIR/screenshot.png"

if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  exec "$APP"
fi

echo "No X11 display: starting Xvfb; a screenshot goes to $SHOT"
for n in $(seq 90 140); do
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || break
done
Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
XVFB=$!
trap 'kill $APP_PID 2>/dev/null || true; kill $XVFB 2>/dev/null || true' EXIT INT TERM
export DISPLAY=":$n"
i=0
while ! xdpyinfo >/dev/null 2>&1; do
  i=$((i + 1)); [ $i -lt 50 ] || { echo "Xvfb did not start"; exit 1; }
  sleep 0.1
done
"$APP" &
APP_PID=$!
sleep 6
import -window root "$SHOT"
echo "Screenshot saved: $SHOT (the companion keeps running; Ctrl-C stops it)"
wait $APP_PID
