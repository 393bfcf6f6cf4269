#!/bin/sh
# with-xvfb.sh COMMAND [ARGS...]
# Starts a private Xvfb, runs the command against it inside a private network
# namespace (loopback up only), then stops Xvfb. Exits with the command's status.
set -u

. "$(dirname "$0")/../support/xvfb.sh"

xvfb=""
cleanup() { [ -z "$xvfb" ] || { kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; }; }
trap cleanup EXIT INT TERM
start_xvfb $(( ($$ % 400) + 100 )) "${XVFB_SCREEN:-1280x800x24}" || { echo "with-xvfb: Xvfb did not start" >&2; exit 1; }

export DISPLAY="$xdisplay"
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
