#!/bin/sh
# Builds and runs the JSON decode benchmark (bench/json_bench.cpp) with the
# Release flags of the server.
set -eu
cd "$(dirname "$0")/.."
mkdir -p build
c++ -O2 -std=c++23 -I. bench/json_bench.cpp lib/json/json.cpp -o build/bench-json
exec build/bench-json
