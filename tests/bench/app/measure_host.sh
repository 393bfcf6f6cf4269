#!/bin/sh
# measure_host.sh APP [SECONDS] [SETTLE]
# Reports, for the built bundle under a private Xvfb:
#  - the time from process start to the pet page's ready message;
#  - CPU use over SECONDS (default 30) of idle after a normal launch, for
#    the native process alone and for the whole process tree, starting
#    SETTLE seconds (default 8) after launch (wakeups: idle_figures.sh);
#  - the tree's resident memory at the start and at the end.
# Run it through tests/e2e/with-xvfb.sh (private display and network namespace).
set -eu
APP=$1
SECONDS_IDLE=${2:-30}
SETTLE=${3:-8}
work=$(mktemp -d)
pid=""
trap 'end_app; rm -rf "$work"' EXIT
mkdir -p "$work/data" "$work/config"
HZ=$(getconf CLK_TCK)
. "$(dirname "$0")/proc.sh"
# At about noon local time, or about HOUR (0-23) when set: HOUR=2 measures the sleeping cat.
TZ=$(zone_at_hour)
export TZ

# 1. Start to ready: the page records when it posted ready; the self-test
#    script hands that back.
cat >"$work/ready.js" <<'JS'
return {readyAt: window.VobbinPet.readyPostedAt};
JS
start_ms=$(date +%s%3N)
out=$(VOBBIN_TEST_DATA_DIR="$work/data" XDG_CONFIG_HOME="$work/config" timeout 60 "$APP" --self-test "$work/ready.js" 2>/dev/null)
ready_ms=$(printf '%s' "$out" | sed -n 's/.*"readyAt": *\([0-9]*\).*/\1/p')
echo "start_to_ready_ms $((ready_ms - start_ms))"

# 2. Idle: a normal launch, measured from /proc.

VOBBIN_TEST_DATA_DIR="$work/data" XDG_CONFIG_HOME="$work/config" "$APP" >/dev/null 2>&1 &
pid=$!
sleep "$SETTLE"  # the page loads and settles
pids=$(tree_pids "$pid")
native0=$(cpu_ticks "$pid"); tree0=$(sum_over cpu_ticks $pids); rss0=$(sum_over rss_kb $pids)
sleep "$SECONDS_IDLE"
pids=$(tree_pids "$pid")
native1=$(cpu_ticks "$pid"); tree1=$(sum_over cpu_ticks $pids); rss1=$(sum_over rss_kb $pids)
echo "processes $(echo $pids | wc -w)"
awk -v a="$native0" -v b="$native1" -v s="$SECONDS_IDLE" -v hz="$HZ" 'BEGIN { printf "native_idle_cpu_percent %.2f\n", (b - a) * 100 / hz / s }'
awk -v a="$tree0" -v b="$tree1" -v s="$SECONDS_IDLE" -v hz="$HZ" 'BEGIN { printf "tree_idle_cpu_percent %.2f\n", (b - a) * 100 / hz / s }'
echo "tree_rss_kb_start $rss0"
echo "tree_rss_kb_end $rss1"
