#!/bin/sh
# system_end.sh APP
# An end the system asks for: SIGTERM, SIGHUP and SIGINT each end a normal
# launch within 2 s with exit status 0 (the shutdown steps ran: a signal's
# own default would end it with 128 + the signal), and a display that goes
# away ends it within 2 s with the display named as the reason.
# Meant to run under with-xvfb.sh.
set -u
APP=$1
work=$(mktemp -d)
xvfb=""
trap '[ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null; rm -rf "$work"' EXIT
. "$(dirname "$0")/../../support/xvfb.sh"
fail() { echo "$*"; [ -f "$work/err" ] && tail -n 20 "$work/err"; exit 1; }

# launch DATA: a normal launch; returns once the pet page has saved its
# first companion document (the page is up and talking to the host).
launch() {
  mkdir -p "$1/config" "$1/home"
  HOME="$1/home" XDG_CONFIG_HOME="$1/config" VOBBIN_TEST_DATA_DIR="$1/data" "$APP" >/dev/null 2>"$work/err" &
  pid=$!
  i=0
  until [ -s "$1/data/companion.json" ]; do
    i=$((i + 1))
    [ $i -le 600 ] || fail "the pet page did not start"
    kill -0 "$pid" 2>/dev/null || fail "the application ended during its launch"
    sleep 0.05
  done
  sleep 0.5
}

# ended_within SECONDS: whether $pid ended within SECONDS; its status in $status.
ended_within() {
  i=0
  while kill -0 "$pid" 2>/dev/null; do
    i=$((i + 1))
    if [ $i -gt $(($1 * 20)) ]; then kill -9 "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; return 1; fi
    sleep 0.05
  done
  wait "$pid"
  status=$?
  return 0
}

for signal in TERM HUP INT; do
  launch "$work/$signal"
  kill -s "$signal" "$pid"
  ended_within 2 || fail "SIG$signal: still running after 2 s"
  [ "$status" -eq 0 ] || fail "SIG$signal: exit status $status"
done

# The display goes away under a running pet.
start_xvfb $(( ($$ % 300) + 600 )) || fail "the second Xvfb did not start"
DISPLAY="$xdisplay" launch "$work/lost"
kill "$xvfb"
wait "$xvfb" 2>/dev/null
xvfb=""
ended_within 2 || fail "lost display: still running after 2 s"
[ "$status" -ne 0 ] || fail "lost display: a lost display is not a clean end"
grep -q "connection to the display was lost" "$work/err" || fail "lost display: no word of it"
echo ok
