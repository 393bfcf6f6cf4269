# Sourced by the scripts that launch the application: what it does by the
# clock (the cat sleeps 23:00-07:00 by default) does not depend on when they
# run, and its preferences are set before it starts.

# The zone where it is about HOUR (0-23, default noon) now.
zone_at_hour() {
  n=$(( ($(date -u +%-H) - ${HOUR:-12} + 36) % 24 - 12 ))
  if [ "$n" -ge 0 ]; then echo "Etc/GMT+$n"; else echo "Etc/GMT$n"; fi
}

# write_preferences CONFIG JSON: the preferences file of an application whose
# XDG_CONFIG_HOME is CONFIG.
write_preferences() {
  mkdir -p "$1/vobbin"
  printf '%s\n' "$2" >"$1/vobbin/app.vobbin.video-actions.json"
}
