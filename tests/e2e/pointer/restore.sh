#!/bin/sh
# restore.sh APP
# A normal launch (no self-test) is dragged through XTest and ended, then
# launched again: the panel stands where it was left (its X geometry within
# one pixel). The first run ends through the cat's menu wheel (右键, 退出),
# which runs the shutdown; the second by SIGTERM. Meant to run under
# with-xvfb.sh.
set -u
APP=$1
here=$(dirname "$0")
work=$(mktemp -d)
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
. "$here/lib.sh"
. "$here/../../support/launch.sh"
mkdir -p "$work/data"
# The cat starts left of the middle, clear of a window the launch may centre.
write_preferences "$work/config" '{"windowOriginX": 148, "windowOriginY": 437, "windowPawX": 400}'

start() {
  VOBBIN_TEST_DATA_DIR="$work/data" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/share" \
    timeout 120 "$APP" >>"$work/out" 2>>"$work/err" &
  app_pid=$!
  # The page has booted once it has sized the panel for the cat.
  wait_for 60 panel_sized 504 || fail "the panel was not sized for the cat: ${panel:-no panel window} $(geometry "$panel")"
  sleep 0.5
}

within_a_pixel() {
  set -- $1 $2
  [ $(( $1 - $5 )) -le 1 ] && [ $(( $5 - $1 )) -le 1 ] && [ $(( $2 - $6 )) -le 1 ] && [ $(( $6 - $2 )) -le 1 ] &&
    [ "$3" -eq "$7" ] && [ "$4" -eq "$8" ]
}

# Ends the application with SIGTERM (through timeout, which passes it on).
stop() {
  kill -TERM "$app_pid"
  wait "$app_pid" 2>/dev/null
  app_pid=""
}

# drag DX: presses the cat's middle and drags it DX pixels in steps of 10.
drag() {
  set -- $(geometry "$panel") "$1"
  pointer_to $(($1 + $3 / 2)) $(($2 + 272))
  sleep 0.3
  xdotool mousedown 1
  steps=$(( $5 / 10 ))
  i=0
  while [ $i -lt $steps ]; do
    xdotool mousemove_relative -- 10 0
    sleep 0.05
    i=$((i + 1))
  done
  sleep 0.1
  xdotool mouseup 1
  sleep 0.5
}

# 1. Dragged 60 to the right, then quit from the wheel.
start
before=$(geometry "$panel")
drag 60
left=$(geometry "$panel")
set -- $before
expected_x=$(( $1 + 60 ))
[ "$(echo "$left" | cut -d' ' -f1)" -eq "$expected_x" ] || fail "the drag moved the panel from $before to $left"
set -- $left
pointer_to $(($1 + $3 / 2)) $(($2 + 272))
sleep 0.3
xdotool click 3
wait_for 10 panel_width_is "$panel" 1080 || fail "the wheel did not open: $(geometry "$panel")"
sleep 0.8  # placed and fitted
set -- $(geometry "$panel")
# The wheel's fifth button (退出) sits 150 degrees round the cat's middle
# (540, 272), 134 away.
pointer_to $(($1 + 424)) $(($2 + 339))
sleep 0.3
xdotool click 1
wait_for 20 sh -c "! kill -0 $app_pid" || fail "退出 on the wheel did not quit"
wait "$app_pid"
rc=$?
app_pid=""
[ $rc -eq 0 ] || fail "the application quit with $rc"
[ "$(stored windowPawX)" != "" ] || fail "nothing was stored"

# 2. Launched again: where it was left. Dragged back 30, ended by SIGTERM.
start
again=$(geometry "$panel")
within_a_pixel "$left" "$again" || fail "relaunched at $again, left at $left"
drag 30
left=$(geometry "$panel")
stop

# 3. And again.
start
again=$(geometry "$panel")
within_a_pixel "$left" "$again" || fail "relaunched at $again after SIGTERM, left at $left"
stop
echo ok
