#!/bin/sh
# Builds the libFuzzer targets under fuzz/ into build-fuzz/ and runs each
# for FUZZ_SECONDS (default 60) on a copy of its seed corpus, after
# replaying every saved regression input. A crash, a leak, a sanitizer
# report or a hang fails the run; the failing input is left in
# build-fuzz/artifacts/<target>/ to be kept under fuzz/regressions/.
set -eu
cd "$(dirname "$0")/.."
SECONDS_EACH="${FUZZ_SECONDS:-60}"
JOBS="${JOBS:-$(nproc)}"
BUILD=build-fuzz

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMBRA_FUZZ=ON -DLUMBRA_TESTS=OFF >/dev/null
TARGETS="multipart_fuzz http_request_fuzz range_fuzz json_fuzz image_fuzz zip_fuzz"
# shellcheck disable=SC2086
cmake --build "$BUILD" -j "$JOBS" --target $TARGETS

status=0
for t in $TARGETS; do
  name="${t%_fuzz}"
  [ "$name" = http_request ] && name=http
  work="$BUILD/corpus/$t"
  art="$BUILD/artifacts/$t"
  rm -rf "$work" "$art"
  mkdir -p "$work" "$art"
  cp fuzz/corpus/"$name"/* "$work"/
  if [ -d fuzz/regressions/"$name" ] && [ -n "$(ls fuzz/regressions/"$name")" ]; then
    echo "fuzz: $t: replaying regressions"
    if ! "$BUILD/fuzz/$t" -runs=1 fuzz/regressions/"$name"/* >"$art/regressions.log" 2>&1; then
      tail -40 "$art/regressions.log"
      echo "fuzz: $t: a regression input fails again"
      status=1
      continue
    fi
  fi
  echo "fuzz: $t: ${SECONDS_EACH}s"
  if ! "$BUILD/fuzz/$t" -max_total_time="$SECONDS_EACH" -timeout=20 -rss_limit_mb=2048 -max_len=8192 \
       -print_final_stats=1 -artifact_prefix="$art/" "$work" >"$art/run.log" 2>&1; then
    tail -60 "$art/run.log"
    echo "fuzz: $t: FAILED (input kept in $art)"
    status=1
  else
    grep -E "^stat::number_of_executed_units|^stat::new_units_added" "$art/run.log" | tr '\n' ' '
    echo
  fi
done
[ "$status" -eq 0 ] && echo "fuzz: every target ran clean"
exit "$status"
