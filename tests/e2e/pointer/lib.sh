# Shared by the pointer drivers: waiting, the panel's X geometry, the
# defaults file. Sourced; expects $work.

# wait_for SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds.
wait_for() {
  limit=$(( $1 * 10 )); shift
  n=0
  until "$@" >/dev/null 2>&1; do
    n=$((n + 1))
    [ $n -lt $limit ] || return 1
    sleep 0.1
  done
}

# The pet panel's X window (by its title).
panel_window() { xdotool search --name '^Vobbin·视频动作版$' 2>/dev/null | head -n 1 | grep .; }

# "X Y WIDTH HEIGHT" of an X window, in root pixels.
geometry() {
  [ -n "$1" ] || return 1
  xwininfo -id "$1" 2>/dev/null | awk '
    /Absolute upper-left X/ {x = $4} /Absolute upper-left Y/ {y = $4}
    /^ *Width:/ {w = $2} /^ *Height:/ {h = $2}
    END {if (w != "") print x, y, w, h}'
}

panel_width_is() { want=$2; set -- $(geometry "$1"); [ "${3:-0}" -eq "$want" ]; }

# panel_sized WIDTH: finds the panel again and tells whether it is WIDTH
# wide; $panel holds what it found. (A search while the application makes or
# drops other windows can come back empty.)
panel_sized() { panel=$(panel_window) && panel_width_is "$panel" "$1"; }

# A number stored in the user defaults under $work/config.
stored() {
  sed -n "s/.*\"$1\": *\([-0-9.e]*\).*/\1/p" "$work"/config/vobbin/*.json 2>/dev/null | head -n 1
}

fail() { echo "$*"; [ -f "$work/err" ] && tail -n 20 "$work/err"; exit 1; }

# pointer_to X Y: puts the pointer at X Y as a hand would. A warp alone is no
# device motion, and the panel's pointer checks sleep until the pointer moves.
# The panel follows within a step or two; a loaded machine gets more time.
pointer_to() {
  xdotool mousemove $(($1 - 1)) "$2"
  xdotool mousemove_relative -- 1 0
  sleep 0.3
  xdotool mousemove_relative -- 0 1
  xdotool mousemove_relative -- 0 -1
}
