#!/bin/sh
# Builds the Release server and the load generator, then runs the loopback
# benchmark (bench/bench.py) against nginx and OpenSSL. `--baseline COMMIT`
# first builds that commit's server to hold this one against (e.g. the
# thread-per-connection server of 8ea29d0); other arguments go to
# bench.py. The benchmark starts an nginx of its own (own configuration,
# prefix and port) and stops only what it started; a system nginx is left
# alone.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
if ! command -v nginx >/dev/null 2>&1 && [ ! -x /usr/sbin/nginx ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  # The package would start a system-wide nginx; a policy that refuses
  # service starts for the length of the install keeps it from doing so,
  # so there is nothing to stop afterwards.
  policy=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod +x /usr/sbin/policy-rc.d
    policy=1
  fi
  status=0
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nginx-core python3 >/dev/null ||
    status=$?
  [ -n "$policy" ] && $SUDO rm -f /usr/sbin/policy-rc.d
  [ "$status" -eq 0 ] || exit "$status"
fi
# 10,000 idle connections need as many descriptors in the server, in nginx
# and in the load generator.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMBRA_TESTS=OFF >/dev/null
cmake --build build --target lumbra-server -j "$(nproc)"
c++ -O2 -std=c++20 -pthread bench/loadgen.cpp -o build/bench-loadgen
# --baseline COMMIT: that commit's server is built (Release, in a work tree
# of its own under build/baseline/) and answers the small requests too.
baseline=""
if [ "${1:-}" = "--baseline" ]; then
  baseline="--baseline-server $(./bench/baseline-server.sh "$2")"
  shift 2
fi
# shellcheck disable=SC2086
exec python3 bench/bench.py --server build/lumbra-server --loadgen build/bench-loadgen $baseline "$@"
