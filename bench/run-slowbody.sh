#!/bin/sh
# Builds the Release server and runs the slow-body benchmark against it
# (bench/slow_body_bench.py): /healthz probes and a 100 MiB upload while
# 2000 connections send their request bodies slowly. Extra arguments go to
# the script, e.g. `--conns 4300 --addresses 50 --path /api/upload/prepare
# --chunk 320 --kinds steady` for slow bodies from 50 addresses.
# bench/run-slowreader.sh runs the slow-reader benchmark
# (bench/slow_reader_bench.py) the same way, through SLOW_BENCH.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
# Every slow connection takes a descriptor in the server and in the bench.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMBRA_TESTS=OFF >/dev/null
cmake --build build --target lumbra-server -j "$(nproc)"
exec python3 "bench/${SLOW_BENCH:-slow_body_bench.py}" --server build/lumbra-server "$@"
