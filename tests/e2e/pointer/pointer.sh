#!/bin/sh
# pointer.sh APP SCRIPT EXPECTED
# The pointer on the real panel, through XTest: a click on empty panel space
# reaches the X client below, a click on the cat is one petClick, a drag of
# 60 pixels to the right faces right, moves the panel 60 pixels and stores
# the paw. The self-test SCRIPT records what the page receives; its output
# must equal EXPECTED. Meant to run under with-xvfb.sh.
set -u
APP=$1
SCRIPT=$2
EXPECTED=$3
here=$(dirname "$0")
work=$(mktemp -d)
xev_pid=""
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
  [ -n "$xev_pid" ] && kill "$xev_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
. "$here/lib.sh"
mkdir -p "$work/data" "$work/config/vobbin" "$work/cap"
# The cat starts with room on both sides (paw at x 500).
printf '{"windowOriginX": 248, "windowOriginY": 300, "windowPawX": 500}\n' >"$work/config/vobbin/vobbin.e2e.json"

# An X client window under the whole screen that reports the presses it gets.
xev -geometry 1280x800+0+0 -event button >"$work/xev" 2>/dev/null &
xev_pid=$!
wait_for 20 xdotool search --name '^Event Tester$' || fail "xev did not map"
presses() { grep -c '^ButtonPress' "$work/xev"; }

VOBBIN_TEST_DATA_DIR="$work/data" VOBBIN_TEST_CAPTURE_DIR="$work/cap" XDG_CONFIG_HOME="$work/config" \
  VOBBIN_TEST_DEFAULTS_DOMAIN=vobbin.e2e \
  XDG_DATA_HOME="$work/share" timeout 150 "$APP" --self-test "$SCRIPT" >"$work/out" 2>"$work/err" &
app_pid=$!
wait_for 90 test -f "$work/cap/listening/000.png" || fail "the self-test script did not start"
wait_for 20 panel_sized 504 || fail "the panel was not sized for the cat: ${panel:-no panel window} $(geometry "$panel")"
set -- $(geometry "$panel")
x=$1 y=$2 w=$3
[ "$x" -eq 248 ] || fail "the saved position was not restored: $x $y"

# Empty panel space (page point 20, 20): the click falls through.
pointer_to $((x + 20)) $((y + 20))
sleep 0.3
xdotool click 1
wait_for 5 test "$(presses)" -eq 1 || fail "the click on empty panel space did not reach the window below"

# The cat's middle (page point width / 2, 194 + 78).
cx=$((x + w / 2)) cy=$((y + 272))
pointer_to "$cx" "$cy"
sleep 0.3
xdotool click 1
sleep 0.6  # longer than a double click

# A drag of 60 pixels to the right, in steps of 10.
xdotool mousedown 1
for _ in 1 2 3 4 5 6; do
  xdotool mousemove_relative -- 10 0
  sleep 0.05
done
sleep 0.1
xdotool mouseup 1
wait_for 5 test "$(geometry "$panel" | cut -d' ' -f1)" -eq $((x + 60)) ||
  fail "the panel did not move 60 pixels right: $(geometry "$panel") from $x $y"

# A click on the cat where it is now ends the script.
sleep 0.6
xdotool click 1
wait "$app_pid"
rc=$?
app_pid=""
[ $rc -eq 0 ] || fail "the application exited with $rc"
cmp -s "$EXPECTED" "$work/out" || { diff "$EXPECTED" "$work/out"; fail "the page received something else"; }
[ "$(presses)" -eq 1 ] || fail "clicks on the cat reached the window below"
paw=$(stored windowPawX)
[ "$paw" = "$((x + w / 2 + 60))" ] || [ "$paw" = "$((x + w / 2 + 60)).0" ] || fail "stored windowPawX '$paw', expected $((x + w / 2 + 60))"
echo ok
