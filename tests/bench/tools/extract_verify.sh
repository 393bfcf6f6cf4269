#!/bin/sh
# extract_verify.sh [BUILD_DIR] [ROUNDS]
# Times unpacking the built bundle's signed image and checking its seal with
# the bundle's stand-ins (hdiutil attach + codesign --verify --deep --strict
# --trusted-keys) against `bsdtar -xf` + `sha256sum` of every file of the
# same tree. Prints the median of ROUNDS (default 7) runs of each and their
# ratio; exits 1 when the stand-ins take more than 1.5 times as long.
set -eu
BUILD=$(cd "${1:-build}" && pwd)
ROUNDS=${2:-7}
HELPERS="$BUILD/Vobbin.app/Contents/Helpers"
SIGNER="$BUILD/tools/package/vobbin-package"
for tool in "$HELPERS/hdiutil" "$HELPERS/codesign" "$SIGNER"; do
  [ -x "$tool" ] || { echo "missing $tool (build first)" >&2; exit 2; }
done
command -v bsdtar >/dev/null || { echo "bsdtar missing (libarchive-tools)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$SIGNER" keygen --private "$work/key.pem" --public "$work/key.pub.pem"
"$SIGNER" image --key "$work/key.pem" "$BUILD/Vobbin.app" "$work/Vobbin.tar.gz"
files=$(tar -tzf "$work/Vobbin.tar.gz" | wc -l)
bytes=$(du -sb "$BUILD/Vobbin.app" | cut -f1)

now() { date +%s%N; }

standins() {
  out=$("$HELPERS/hdiutil" attach "$work/Vobbin.tar.gz" -nobrowse -readonly -plist)
  mount=$(printf '%s\n' "$out" | sed -n 's:.*<string>\(.*/vobbin-mount-[^<]*\)</string>.*:\1:p')
  "$HELPERS/codesign" --verify --deep --strict --trusted-keys "$work/key.pub.pem" "$mount/Vobbin.app"
}

baseline() {
  mkdir "$work/plain"
  bsdtar -xf "$work/Vobbin.tar.gz" -C "$work/plain"
  find "$work/plain" -type f -print0 | xargs -0 sha256sum >/dev/null
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

: >"$work/a"
: >"$work/b"
i=0
while [ "$i" -lt "$ROUNDS" ]; do
  t0=$(now); standins; t1=$(now)
  "$HELPERS/hdiutil" detach "$mount" -quiet
  echo $(( (t1 - t0) / 1000000 )) >>"$work/a"
  t0=$(now); baseline; t1=$(now)
  rm -rf "$work/plain"
  echo $(( (t1 - t0) / 1000000 )) >>"$work/b"
  i=$((i + 1))
done
a=$(median <"$work/a")
b=$(median <"$work/b")
echo "tree: $files entries, $bytes bytes; $ROUNDS rounds"
echo "stand-ins (attach + seal check): ${a} ms"
echo "bsdtar -xf + sha256sum:          ${b} ms"
awk -v a="$a" -v b="$b" 'BEGIN { r = a / b; printf "ratio: %.2f (limit 1.50)\n", r; exit (r > 1.5) }'
