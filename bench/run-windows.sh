#!/bin/sh
# Builds the Release server for Linux and for Windows and compares their
# upload and download throughput, the Windows one under wine
# (bench/windows_bench.py). Extra arguments go to the script.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMBRA_TESTS=OFF >/dev/null
cmake --build build --target lumbra-server -j "$(nproc)"
make --no-print-directory windows
exec python3 bench/windows_bench.py --linux build/lumbra-server --windows build-windows/lumbra-server.exe "$@"
