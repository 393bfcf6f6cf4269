#!/bin/sh
# planted_files.sh APP
# Files planted in the data folder never stop a launch: a companion.json and a
# reminders.json nested 200,000 levels (under the size cap), and pipes in
# their place, are skipped; the backup is still read and the pet page boots.
# Meant to run under with-xvfb.sh.
set -u
APP=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/boot.js" <<'JS'
// A second ready makes the host send the boot messages again.
const seen = {};
const host = window.VobbinHost;
const receive = host.receive;
host.receive = (message) => {
  if (message && message.type === "bootstrap") seen.candidates = message.candidates;
  if (message && message.type === "remindersState") seen.reminders = message.items.length;
  return receive.call(host, message);
};
window.webkit.messageHandlers.native.postMessage({type: "ready"});
await new Promise((resolve) => setTimeout(resolve, 500));
return seen;
JS
printf '{\n  "candidates": [\n    {\n      "backup": true\n    }\n  ],\n  "reminders": 0\n}\n' >"$work/want"

deep() {  # deep FILE: an object holding 200,000 nested lists
  { printf '{"items":'; head -c 200000 /dev/zero | tr '\0' '['; head -c 200000 /dev/zero | tr '\0' ']'; printf '}'; } >"$1"
}

for case in deep pipe; do
  data="$work/data-$case"
  mkdir -p "$data"
  if [ "$case" = deep ]; then
    deep "$data/companion.json"
    deep "$data/reminders.json"
  else
    mkfifo "$data/companion.json" "$data/reminders.json"
  fi
  printf '{"backup":true}' >"$data/companion.backup.json"
  VOBBIN_TEST_DATA_DIR="$data" XDG_CONFIG_HOME="$work/config" timeout 60 "$APP" --self-test "$work/boot.js" \
    >"$work/got-$case" 2>"$work/err-$case"
  rc=$?
  if [ $rc -ne 0 ]; then
    echo "$case: the application exited with $rc"; tail -n 20 "$work/err-$case"; exit 1
  fi
  if ! cmp -s "$work/want" "$work/got-$case"; then
    echo "$case:"; diff "$work/want" "$work/got-$case"; tail -n 20 "$work/err-$case"; exit 1
  fi
done
echo ok
