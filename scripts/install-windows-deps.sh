#!/bin/sh
# Installs the Debian packages that the Windows build and its tests need: the
# mingw-w64 cross compiler (its -posix thread model: the default one has no
# std::thread), wine to run the Windows programs (Xvfb and xdotool to answer
# their message boxes), and the host tools that
# building the libraries from their Debian source packages calls.
# Idempotent: when everything is present it prints nothing and touches nothing.
set -eu

PACKAGES="
g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
wine64 wine xvfb xauth xdotool
cmake ninja-build pkg-config dpkg-dev debian-archive-keyring perl python3 python3-six unicode-data tcl nasm
libboost1.81-dev libboost-url1.81-dev libkainjow-mustache-dev
curl
"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

[ -z "$missing" ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "installing:$missing"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq
# shellcheck disable=SC2086
$SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends $missing >/dev/null
