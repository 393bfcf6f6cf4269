#!/bin/sh
# Installs the Debian packages the build, the tests and `make run` need.
# Only missing packages are installed; uses sudo when not root.
set -eu

PACKAGES="
build-essential
cmake
pkg-config
libgtk-3-dev
libwebkit2gtk-4.1-dev
libayatana-appindicator3-dev
libsecret-1-dev
libx11-dev
libxext-dev
libxss-dev
libplist-dev
libicu-dev
libsqlite3-dev
libcurl4-openssl-dev
libssl-dev
nlohmann-json3-dev
libcairo2-dev
libpng-dev
libgtest-dev
libgmock-dev
libbenchmark-dev
xvfb
xauth
x11-utils
xdotool
xclip
dbus-daemon
imagemagick
fonts-wqy-microhei
openssl
iproute2
util-linux
procps
libarchive-dev
libarchive-tools
nginx
curl
libxcb1-dev
libxcb-res0-dev
libx11-xcb-dev
openbox
wmctrl
python3-dbusmock
python3-gi
python3-xlib
x11-xserver-utils
libxi-dev
libxtst-dev
"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing="$missing $p"
  fi
done

[ -z "$missing" ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing:$missing"
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
# shellcheck disable=SC2086
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
