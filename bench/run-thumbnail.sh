#!/bin/sh
# Builds the Release server and runs the thumbnail bomb benchmark
# (bench/thumbnail_bench.py): the server's peak RSS while 16 thumbnails of
# small PNGs that declare huge pictures are asked at once. `--baseline
# COMMIT` first builds that commit's server (bench/baseline-server.sh)
# and runs the same against it. Other arguments go
# to the script, e.g. `--width 5656 --height 5656`.
set -eu
cd "$(dirname "$0")/.."
JOBS=${JOBS:-4}
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMBRA_TESTS=OFF >/dev/null
cmake --build build --target lumbra-server -j "$JOBS"
if [ "${1:-}" = "--baseline" ]; then
  server=$(JOBS=$JOBS ./bench/baseline-server.sh "$2")
  echo "== $(git rev-parse --short "$2")"
  shift 2
  python3 bench/thumbnail_bench.py --server "$server" "$@"
fi
echo "== $(git rev-parse --short HEAD)"
exec python3 bench/thumbnail_bench.py --server build/lumbra-server "$@"
