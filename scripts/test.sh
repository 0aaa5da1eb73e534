#!/usr/bin/env bash
# test.sh: what `make test` runs once the sanitizer build is configured.
#
#   the sanitizer build, then its tests under ctest
#   the Windows side: its libraries, its build, its tests under wine
#   with FUZZ_SECONDS set (CI sets it): the fuzz targets, after the tests
#
# The tests leave about half of the cores idle (most of them wait on
# sockets, servers and child processes), so on a machine with four cores
# or more the Windows side runs beside them at a lower priority: it takes
# the idle cores and the tests keep the ones they use. On fewer cores it
# runs after them, as there is nothing idle to take. Its output is kept in
# $WIN_BUILD/windows-test.log and shown when it ends.
set -u
cd "$(dirname "$0")/.."
TEST_BUILD=${TEST_BUILD:-build-test}
WIN_BUILD=${WIN_BUILD:-build-windows}
JOBS=${JOBS:-$(nproc)}
MAKE=${MAKE:-make}
PHASE=$PWD/scripts/phase.sh

"$PHASE" "sanitizer build" cmake --build "$TEST_BUILD" -j "$JOBS" || exit 1

windows() { "$PHASE" "windows side" "$MAKE" --no-print-directory windows-test; }
beside=0
[ "$(nproc)" -ge 4 ] && beside=1
if [ $beside -eq 1 ]; then
  mkdir -p "$WIN_BUILD"
  log=$WIN_BUILD/windows-test.log
  echo "test: the Windows side runs beside the tests; its output: $log"
  ( renice -n 10 $BASHPID >/dev/null; windows ) >"$log" 2>&1 &
  win=$!
fi

status=0
(cd "$TEST_BUILD" && "$PHASE" tests ctest --output-on-failure -j "$JOBS") || status=1
if [ -n "${FUZZ_SECONDS:-}" ]; then
  BUILD=$TEST_BUILD JOBS=$JOBS scripts/fuzz.sh || status=1
fi

if [ $beside -eq 1 ]; then
  wait "$win" || status=1
  echo "test: the Windows side's output ($log):"
  cat "$log"
else
  windows || status=1
fi
exit $status
