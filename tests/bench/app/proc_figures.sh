# proc_figures.sh: read by the host's benchmark scripts (". proc_figures.sh").
# Figures of a process tree from /proc.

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
# sum_over FUNCTION PID...: the function's figure summed over the processes.
sum_over() { fn=$1; shift; t=0; for p in "$@"; do t=$((t + $($fn "$p"))); done; echo $t; }
