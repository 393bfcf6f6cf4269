#!/bin/sh
# pointer_circle.sh APP PAINTS [SECONDS] [SETTLE]
# A normal launch under the caller's Xvfb (run it through
# tests/e2e/with-xvfb.sh), the cat resting at noon local time with roaming
# off (a walk would take it off the circle). Reports over
# SECONDS (default 10) each, after SETTLE seconds (default 8):
#  - idle: the pointer away from the cat;
#  - circle: the pointer circling the cat's body at 60 moves a second
#    (the cat follows it with its head);
#  - idle_alone and circle_alone: the same with the welcome settings window
#    closed (the panel's own cost);
# the CPU of the native process and of the whole tree (% of one core), the
# native process's wakeups a second (voluntary context switches of its
# threads) and the panel's paints a second (PAINTS: the panel_paints tool; a
# head-tracking frame swap is one paint).
set -eu
APP=$1
PAINTS=$2
SPAN=${3:-10}
SETTLE=${4:-8}
work=$(mktemp -d)
pid=""
trap 'end_app; rm -rf "$work"' EXIT
HZ=$(getconf CLK_TCK)
. "$(dirname "$0")/proc.sh"
TZ=$(zone_at_hour)
export TZ
mkdir -p "$work/data"
# The paw at (640, 300): the panel (504 x 413) at X (388, 800 - 713 = 87) on 1280 x 800.
write_preferences "$work/config" '{"windowOriginX": 388, "windowOriginY": 237, "windowPawX": 640, "roamEnabled": false}'


xdotool mousemove 5 5
VOBBIN_TEST_DATA_DIR="$work/data" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/share" "$APP" >/dev/null 2>&1 &
pid=$!
sleep "$SETTLE"
panel=$(panel_window)
set -- $(window_place "$panel")
px=$1 py=$2

# measure LABEL: samples over SPAN seconds while the pointer does what it does.
measure() {
  pids=$(tree_pids "$pid")
  n0=$(cpu_ticks "$pid"); t0=$(sum_over cpu_ticks $pids); switches "$pid" >"$work/w0"
  "$PAINTS" "$panel" "$SPAN" >"$work/paints"
  pids=$(tree_pids "$pid")
  n1=$(cpu_ticks "$pid"); t1=$(sum_over cpu_ticks $pids); switches "$pid" >"$work/w1"
  awk -v l="$1" -v a="$n0" -v b="$n1" -v c="$t0" -v d="$t1" -v w="$(wakeups_between "$work/w0" "$work/w1")" -v s="$SPAN" -v hz="$HZ" \
      -v p="$(cut -d' ' -f2 "$work/paints")" 'BEGIN {
    printf "%s_native_cpu_percent %.2f\n", l, (b - a) * 100 / hz / s
    printf "%s_tree_cpu_percent %.2f\n", l, (d - c) * 100 / hz / s
    printf "%s_native_wakeups_per_s %.1f\n", l, w / s
    printf "%s_paints_per_s %.1f\n", l, p / s }'
}

measure idle

# The body's middle (page 259, 272): a circle of 70 around it, 60 moves a second.
cx=$((px + 259)) cy=$((py + 272))
steps=$((SPAN * 60 + 60))
# Relative moves, as a mouse makes them (XTest device motion): an absolute
# move is a warp, which no device reports and which wakes no pointer watch.
xdotool mousemove "$((cx + 70))" "$cy"
awk -v cx="$cx" -v cy="$cy" -v n="$steps" 'BEGIN {
  x = cx + 70; y = cy
  for (i = 1; i <= n; i++) {
    a = 2 * 3.14159265 * i / 120
    nx = int(cx + 70 * cos(a) + 0.5); ny = int(cy + 70 * sin(a) + 0.5)
    printf "mousemove_relative -- %d %d sleep 0.016 ", nx - x, ny - y
    x = nx; y = ny
  } }' >"$work/moves"
# circle LABEL: the pointer circles the cat while LABEL is measured.
circle() {
  xdotool mousemove "$((cx + 70))" "$cy"
  # shellcheck disable=SC2046
  xdotool $(cat "$work/moves") &
  mover=$!
  sleep 0.5
  measure "$1"
  kill "$mover" 2>/dev/null || true
  wait "$mover" 2>/dev/null || true
}
circle circle

# The welcome settings window lies under the half of the circle outside the
# cat, where the panel lets the pointer through and that window's page takes
# the hover; its focused field's caret keeps WebKit's display link running.
# Closed with Ctrl+W, as a user closes it once read, the panel's own cost is
# left.
if xdotool search --onlyvisible --name '^Vobbin$' >/dev/null 2>&1; then
  xdotool mousemove 5 5
  xdotool key ctrl+w
  sleep 2
  measure idle_alone
  circle circle_alone
fi
echo "processes $(echo $(tree_pids "$pid") | wc -w)"
