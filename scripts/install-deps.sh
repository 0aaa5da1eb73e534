#!/bin/sh
# Installs every Debian package that building and testing the server needs.
# Idempotent: when everything is present it prints nothing and touches nothing.
set -eu

PACKAGES="
build-essential cmake ninja-build pkg-config git ccache
libboost1.81-dev libboost-url1.81-dev
libcurl4-openssl-dev libssl-dev
libsqlite3-dev sqlite3
nlohmann-json3-dev libre2-dev libkainjow-mustache-dev libpugixml-dev
zlib1g-dev libzip-dev libjpeg62-turbo-dev libpng-dev libgif-dev
libgtest-dev libgmock-dev googletest libbenchmark-dev
curl procps
ceph-mon ceph-osd radosgw ceph-common
python3-aiosmtpd openssl tmux
libclang-rt-14-dev
python3 python3-venv util-linux python3-fusepy fuse3
chromium fonts-noto-cjk nodejs
"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

# Debian's nodejs leaves npm to its own package; other builds of node carry it.
command -v npm >/dev/null 2>&1 || missing="$missing npm"

[ -z "$missing" ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "installing:$missing"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
