#!/bin/sh
# Builds the Release server and runs the slow-reader benchmark against it
# (bench/slow_reader_bench.py): /healthz probes and an 8 MiB upload while
# 600 connections read a download slowly. Extra arguments go to the
# script, e.g. `--conns 4700 --addresses 10 --period 3` for readers of 10
# addresses at 341 bytes/s.
SLOW_BENCH=slow_reader_bench.py exec "$(dirname "$0")/run-slowbody.sh" "$@"
