#!/bin/sh
# Builds the Release server and runs the loopback benchmark (bench/bench.py)
# against nginx and OpenSSL. Extra arguments go to bench.py.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
if ! command -v nginx >/dev/null 2>&1 && [ ! -x /usr/sbin/nginx ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nginx-core python3 >/dev/null
  # The package starts a system-wide nginx; the benchmark runs its own.
  $SUDO systemctl stop nginx 2>/dev/null || $SUDO pkill -x nginx 2>/dev/null || true
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMBRA_TESTS=OFF >/dev/null
cmake --build build --target lumbra-server -j "$(nproc)"
exec python3 bench/bench.py --server build/lumbra-server "$@"
