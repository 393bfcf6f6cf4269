# What the host benchmarks read of a process tree from /proc. Sourced.

# The process and every descendant.
tree_pids() {
  all="$1"; frontier="$1"
  while [ -n "$frontier" ]; do
    next=""
    for p in $frontier; do
      for c in $(cat /proc/$p/task/*/children 2>/dev/null); do next="$next $c"; done
    done
    all="$all $next"; frontier=$next
  done
  echo $all
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
sum_over() { fn=$1; shift; t=0; for p in "$@"; do t=$((t + $($fn "$p"))); done; echo $t; }
# Wakeups are voluntary context switches (a thread that slept and was
# woken); involuntary ones are preemptions. "tid switches name" for every
# thread of the process, sorted for join, to a file given to wakeups_between.
switches() {
  awk -F '\t' '/^Name:/ {n = $2; gsub(/ /, "_", n)} /^Pid:/ {t = $2}
                /^voluntary_ctxt_switches:/ {print t, $2, n}' /proc/$1/task/*/status 2>/dev/null | sort
}
# The wakeups between two switches files, thread by thread: a thread that
# began between them counts from zero. A total of both would drop below
# zero when a thread ends; only the ended thread's own last wakeups are lost.
wakeups_between() { awk 'NR == FNR {c[$1] = $2; next} {s += $2 - c[$1]} END {print s + 0}' "$1" "$2"; }

# The pet panel's X window, and "x y" of a window on the root.
panel_window() { xdotool search --name '^Vobbin·视频动作版$' | head -n 1; }
window_place() { xwininfo -id "$1" | awk '/Absolute upper-left X/ {x = $4} /Absolute upper-left Y/ {y = $4} END {print x, y}'; }

# zone_at_hour and write_preferences.
. "$(dirname "$0")/../../support/launch.sh"

# Ends the application started as $pid and waits for it: it saves as it
# ends, so its folders can go only once it has.
end_app() { if [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null; then wait "$pid" 2>/dev/null || true; fi; }
