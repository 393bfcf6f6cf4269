# Starting a private Xvfb. Sourced.

# start_xvfb FIRST [SCREEN]: starts Xvfb on the first display number from
# FIRST on that it can take, and sets $xvfb to its pid and $xdisplay to
# ":N"; returns 1 when none comes up. Whether a number is free is the
# server's own word (-displayfd names it once the server is ready; a server
# that lost the number to another ends without a word): a look at the lock
# files first could race a run starting beside it, and the run that lost
# would then talk to the other's server until that one ended. Runs pick
# their FIRST apart (from their pid), so that a number is not soon taken
# again by another run, where something a run left behind could still
# connect to it.
start_xvfb() {
  _n=$1
  _numfile=$(mktemp) || return 1
  _left=500
  while [ $_left -gt 0 ]; do
    : >"$_numfile"
    Xvfb ":$_n" -displayfd 3 -screen 0 "${2:-1280x800x24}" -nolisten tcp -noreset 3>"$_numfile" >/dev/null 2>&1 &
    xvfb=$!
    _tries=0
    # A cold first start (keymap compile, fonts) under a parallel build can take seconds.
    while [ "$(wc -l <"$_numfile")" -lt 1 ] && kill -0 "$xvfb" 2>/dev/null && [ $_tries -lt 600 ]; do
      _tries=$((_tries + 1))
      sleep 0.05
    done
    if [ "$(wc -l <"$_numfile")" -ge 1 ]; then
      xdisplay=":$_n"
      rm -f "$_numfile"
      return 0
    fi
    kill "$xvfb" 2>/dev/null
    wait "$xvfb" 2>/dev/null
    [ $_tries -lt 600 ] || break
    _n=$((_n + 1)); _left=$((_left - 1))
  done
  xvfb=""
  rm -f "$_numfile"
  return 1
}
