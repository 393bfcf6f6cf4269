#!/bin/sh
# idle_figures.sh APP [SECONDS] [SETTLE]
# The resting cat's cost, for the built bundle under a private Xvfb: a normal
# launch with fresh data and config folders, the pointer parked in the top
# left corner, the welcome settings window closed with Ctrl+W as a user
# closes it once read (WELCOME=open leaves it open, its field focused and its
# caret blinking, as a first launch shows it), then over SECONDS (default 30,
# after SETTLE seconds, default 12):
#  - wakeups a second (voluntary context switches of every thread) of the
#    native process, and of each of its threads that woke;
#  - the same in the median second: the cat holding still between its moves
#    (a move of the resting cat is a few frames every 7 to 13 s);
#  - CPU of the native process and of the whole tree, in % of one core;
#  - with PAINTS=<build>/tests/bench/app/panel_paints, also the wakeups of
#    the still seconds: those in which, as in the seconds before and after,
#    nothing on the panel was painted and the panel stayed where it was
#    (their count, mean and largest).
# Run it through tests/e2e/with-xvfb.sh (private display and network namespace).
# HOUR (0-23) sets the local hour the cat lives in (default noon; 2 = asleep).
# Roaming is off, as a resting cat does not walk; ROAM=on leaves it on, so
# the figures take in the walks the cat sets out on by itself.
set -eu
APP=$1
SECONDS_IDLE=${2:-30}
SETTLE=${3:-12}
work=$(mktemp -d)
pid=""
trap 'end_app; rm -rf "$work"' EXIT
mkdir -p "$work/data" "$work/config" "$work/home"
HZ=$(getconf CLK_TCK)
. "$(dirname "$0")/proc.sh"
[ "${ROAM:-}" = on ] || write_preferences "$work/config" '{"roamEnabled": false}'
TZ=$(zone_at_hour)
export TZ

command -v xdotool >/dev/null && xdotool mousemove 5 5 || true
HOME="$work/home" VOBBIN_TEST_DATA_DIR="$work/data" XDG_CONFIG_HOME="$work/config" "$APP" >/dev/null 2>&1 &
pid=$!
# The welcome opens the settings window on a focused field. WebKit runs its
# display link for that caret (blinking, and in some launches also when it
# holds still), which is the window's cost, not the resting cat's.
if [ "${WELCOME:-}" != open ]; then
  sleep 4
  xdotool key ctrl+w
  sleep "$((SETTLE > 4 ? SETTLE - 4 : 0))"
else
  sleep "$SETTLE"
fi
kill -0 "$pid" || { echo "the application is not running"; exit 1; }

pids=$(tree_pids "$pid")
native0=$(cpu_ticks "$pid"); tree0=$(sum_over cpu_ticks $pids)

panel=""
[ -z "${PAINTS:-}" ] || panel=$(panel_window)

switches "$pid" >"$work/s0"
cp "$work/s0" "$work/last"
[ -n "$panel" ] && at=$(window_place "$panel")
i=0
while [ $i -lt "$SECONDS_IDLE" ]; do
  if [ -n "$panel" ]; then
    # The tool's count starts with one report of the window's first state.
    paints=$("$PAINTS" "$panel" 1 | cut -d' ' -f2)
    before=$at; at=$(window_place "$panel")
    still=0
    [ "$paints" -le 1 ] && [ "$at" = "$before" ] && still=1
  else
    sleep 1
  fi
  switches "$pid" >"$work/now"
  d=$(wakeups_between "$work/last" "$work/now")
  echo "$d" >>"$work/seconds"
  [ -n "$panel" ] && echo "$d $still" >>"$work/marked"
  mv "$work/now" "$work/last"; i=$((i + 1))
done
pids=$(tree_pids "$pid")
native1=$(cpu_ticks "$pid"); tree1=$(sum_over cpu_ticks $pids)

join "$work/s0" "$work/last" | awk -v s="$SECONDS_IDLE" '
  { d = $4 - $2; if (d > 0) printf "thread %-18s %6.1f/s\n", $3, d / s }'
awk -v w="$(wakeups_between "$work/s0" "$work/last")" -v s="$SECONDS_IDLE" 'BEGIN { printf "native_wakeups_per_s %.1f\n", w / s }'
sort -n "$work/seconds" | awk '{ v[NR] = $1 } END { print "native_wakeups_median_second", v[int((NR + 1) / 2)] }'
if [ -n "$panel" ]; then
  # A move's first and last frames come with a little work in the seconds on
  # either side.
  awk '{ w[NR] = $1; q[NR] = $2 }
       END { for (i = 2; i < NR; i++) if (q[i - 1] && q[i] && q[i + 1]) { n++; t += w[i]; if (w[i] > m) m = w[i] }
             printf "still_seconds %d\nnative_wakeups_still_mean %.1f\nnative_wakeups_still_max %d\n", n, n ? t / n : 0, m }' "$work/marked"
fi
awk -v a="$native0" -v b="$native1" -v s="$SECONDS_IDLE" -v hz="$HZ" \
  'BEGIN { printf "native_idle_cpu_percent %.2f\n", (b - a) * 100 / hz / s }'
awk -v a="$tree0" -v b="$tree1" -v s="$SECONDS_IDLE" -v hz="$HZ" \
  'BEGIN { printf "tree_idle_cpu_percent %.2f\n", (b - a) * 100 / hz / s }'
echo "processes $(echo $pids | wc -w)"
