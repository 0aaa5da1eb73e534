#!/bin/sh
# Builds the Release server and runs the slow-reader benchmark against it
# (bench/slow_reader_bench.py): /healthz probes and an 8 MiB upload while
# 600 connections read a download slowly. Extra arguments go to the
# script.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
# Every slow connection takes a descriptor in the server and in the bench.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMBRA_TESTS=OFF >/dev/null
cmake --build build --target lumbra-server -j "$(nproc)"
exec python3 bench/slow_reader_bench.py --server build/lumbra-server "$@"
