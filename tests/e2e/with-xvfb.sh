#!/bin/sh
# with-xvfb.sh COMMAND [ARGS...]
# Starts a private Xvfb, runs the command against it inside a private network
# namespace (loopback up only), then stops Xvfb. Exits with the command's status.
set -u

pick_display() {
  n=$(( ($$ % 400) + 100 ))
  tries=0
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do
    n=$((n + 1)); tries=$((tries + 1))
    [ $tries -lt 500 ] || return 1
  done
  echo "$n"
}

n=$(pick_display) || { echo "with-xvfb: no free display" >&2; exit 1; }
Xvfb ":$n" -screen 0 "${XVFB_SCREEN:-1280x800x24}" -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb=$!
cleanup() { kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; }
trap cleanup EXIT INT TERM

i=0
while [ ! -e "/tmp/.X11-unix/X$n" ]; do
  i=$((i + 1))
  # A cold first start (keymap compile, fonts) under a parallel build can take seconds.
  if [ $i -gt 600 ] || ! kill -0 "$xvfb" 2>/dev/null; then
    echo "with-xvfb: Xvfb did not start" >&2; exit 1
  fi
  sleep 0.05
done

export DISPLAY=":$n"
export GDK_BACKEND=x11
export NO_AT_BRIDGE=1
export LIBGL_ALWAYS_SOFTWARE=1

if [ "${VOBBIN_E2E_NO_NETNS:-0}" = "1" ]; then
  "$@"
  exit $?
fi

# The filesystem X socket stays reachable from a new network namespace.
if [ "$(id -u)" -eq 0 ]; then
  unshare -n sh -c 'ip link set lo up 2>/dev/null; exec "$@"' sh "$@"
else
  unshare -rn sh -c 'ip link set lo up 2>/dev/null; exec "$@"' sh "$@"
fi
