#!/bin/sh
# frame_base.sh APP
# With every pack complete in the bundle, the pet page loads frames relative
# to itself (empty frame base). With one pack missing from a copy of the
# bundle, it is told "vobbin-asset://frames/", and a frame of the missing pack
# fetched through the scheme comes back byte for byte from the data copy.
# Meant to run under with-xvfb.sh.
set -u
APP=$1
BUNDLE=$(cd "$(dirname "$APP")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
PACK=yarn-20261121-frames
FRAME=000000.png

run() {  # run BUNDLE_EXE SCRIPT DATA_DIR
  VOBBIN_TEST_DATA_DIR="$3" XDG_CONFIG_HOME="$work/config" timeout 90 "$1" --self-test "$2" 2>"$work/err"
}

cat >"$work/base.js" <<'JS'
return {base: window.VobbinFrameBase, ext: window.VobbinFrameExt};
JS
printf '{\n  "base": "",\n  "ext": ".png"\n}\n' >"$work/want-complete"
mkdir -p "$work/data1"
run "$APP" "$work/base.js" "$work/data1" >"$work/got-complete"
if ! cmp -s "$work/want-complete" "$work/got-complete"; then
  echo "complete bundle:"; diff "$work/want-complete" "$work/got-complete"; tail -n 20 "$work/err"; exit 1
fi

# A copy of the bundle without one pack; the data copy holds every pack.
cp -r "$BUNDLE" "$work/Copy.app"
rm -rf "$work/Copy.app/Contents/Resources/$PACK"
mkdir -p "$work/data2/frames"
for pack in "$BUNDLE"/Contents/Resources/*-frames; do cp -r "$pack" "$work/data2/frames/"; done

cat >"$work/fetch.js" <<JS
const response = await fetch(window.VobbinFrameBase + "$PACK/$FRAME");
const bytes = new Uint8Array(await response.arrayBuffer());
let binary = "";
for (const b of bytes) binary += String.fromCharCode(b);
return {base: window.VobbinFrameBase, png: btoa(binary), status: response.status, type: response.headers.get("Content-Type")};
JS
expected_png=$(base64 -w0 "$work/data2/frames/$PACK/$FRAME")
printf '{\n  "base": "vobbin-asset://frames/",\n  "png": "%s",\n  "status": 200,\n  "type": "image/png"\n}\n' "$expected_png" >"$work/want-missing"
run "$work/Copy.app/Contents/MacOS/$(basename "$APP")" "$work/fetch.js" "$work/data2" >"$work/got-missing"
if ! cmp -s "$work/want-missing" "$work/got-missing"; then
  echo "bundle without $PACK:"; head -c 400 "$work/got-missing"; echo; tail -n 20 "$work/err"; exit 1
fi
echo ok
