#!/usr/bin/env bash
# Builds the libFuzzer targets (in the sanitizer build, `make fuzz`
# configures it) and runs each for FUZZ_SECONDS (default 60) on a copy of
# its seed corpus, after replaying every saved regression input. Up to JOBS
# targets run at once, one core each. A crash, a leak, a sanitizer report
# or a hang fails the run; the failing input is left in
# $BUILD/artifacts/<target>/ to be kept under fuzz/regressions/.
set -eu
cd "$(dirname "$0")/.."
SECONDS_EACH="${FUZZ_SECONDS:-60}"
JOBS="${JOBS:-$(nproc)}"
BUILD="${BUILD:-build-test}"
PHASE=scripts/phase.sh

TARGETS="multipart_fuzz http_request_fuzz range_fuzz json_fuzz image_fuzz zip_fuzz"
# shellcheck disable=SC2086
$PHASE "fuzz build" cmake --build "$BUILD" -j "$JOBS" --target $TARGETS

# One target: its regressions, then its timed run. The verdict goes to
# $art/verdict, the lines to show to $art/summary.
fuzz_one() {
  local t=$1 name=${1%_fuzz}
  [ "$name" = http_request ] && name=http
  local work="$BUILD/corpus/$t" art="$BUILD/artifacts/$t"
  rm -rf "$work" "$art"
  mkdir -p "$work" "$art"
  cp fuzz/corpus/"$name"/* "$work"/
  if [ -d fuzz/regressions/"$name" ] && [ -n "$(ls fuzz/regressions/"$name")" ]; then
    if ! "$BUILD/fuzz/$t" -runs=1 fuzz/regressions/"$name"/* >"$art/regressions.log" 2>&1; then
      { tail -40 "$art/regressions.log"; echo "fuzz: $t: a regression input fails again"; } >"$art/summary"
      echo failed >"$art/verdict"
      return
    fi
  fi
  if ! "$BUILD/fuzz/$t" -max_total_time="$SECONDS_EACH" -timeout=20 -rss_limit_mb=2048 -max_len=8192 \
       -print_final_stats=1 -artifact_prefix="$art/" "$work" >"$art/run.log" 2>&1; then
    { tail -60 "$art/run.log"; echo "fuzz: $t: FAILED (input kept in $art)"; } >"$art/summary"
    echo failed >"$art/verdict"
  else
    { printf 'fuzz: %s: %ss, ' "$t" "$SECONDS_EACH"
      grep -E "^stat::number_of_executed_units|^stat::new_units_added" "$art/run.log" | tr '\n' ' '; echo; } >"$art/summary"
    echo clean >"$art/verdict"
  fi
}

start=$(date +%s)
running=0
for t in $TARGETS; do
  if [ "$running" -ge "$JOBS" ]; then
    wait -n
    running=$((running - 1))
  fi
  echo "fuzz: $t: ${SECONDS_EACH}s"
  fuzz_one "$t" &
  running=$((running + 1))
done
wait

status=0
for t in $TARGETS; do
  cat "$BUILD/artifacts/$t/summary"
  [ "$(cat "$BUILD/artifacts/$t/verdict")" = clean ] || status=1
done
echo "phase: fuzz runs: $(($(date +%s) - start)) s" >&2
[ "$status" -eq 0 ] && echo "fuzz: every target ran clean"
exit "$status"
