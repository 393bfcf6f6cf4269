#!/bin/sh
# run_self_test.sh APP SCRIPT EXPECTED
# Runs the application with --self-test SCRIPT in a fresh data folder and
# checks what it prints. EXPECTED is a file whose content must equal the
# output exactly, or "prefix:TEXT" for a single line starting with TEXT.
# Meant to run under with-xvfb.sh (private display and network namespace).
# The application runs at about noon local time (HOUR, 0-23, sets another
# hour): scripts set their own sleep window where the night matters.
set -u
. "$(dirname "$0")/../../support/launch.sh"
TZ=$(zone_at_hour)
export TZ
APP=$1
SCRIPT=$2
EXPECTED=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/data" "$work/config"

VOBBIN_TEST_DATA_DIR="$work/data" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/share" \
  timeout 90 "$APP" --self-test "$SCRIPT" >"$work/out" 2>"$work/err"
rc=$?
if [ $rc -ne 0 ]; then
  echo "the application exited with $rc"
  tail -n 30 "$work/err"
  exit 1
fi

case "$EXPECTED" in
  prefix:*)
    want=${EXPECTED#prefix:}
    lines=$(wc -l <"$work/out")
    if [ "$lines" -ne 1 ] || ! head -n 1 "$work/out" | grep -q "^$want"; then
      echo "expected one line starting with '$want', got:"; cat "$work/out"; exit 1
    fi
    ;;
  *)
    if ! cmp -s "$EXPECTED" "$work/out"; then
      echo "output differs from $EXPECTED:"; diff "$EXPECTED" "$work/out"; tail -n 20 "$work/err"; exit 1
    fi
    ;;
esac
echo "ok"
