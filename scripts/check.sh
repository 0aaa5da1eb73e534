#!/usr/bin/env bash
# check.sh NAME [FILTER]: builds and runs, in the sanitizer build, the test
# suites whose name contains NAME: the test programs (tests/<folder>_<file>,
# e.g. server_queues_queues_test, lib_json_json_test) and the browser suites
# (browser_<file>). FILTER picks cases, as gtest's --gtest_filter does.
# `make check T=NAME F=FILTER` is the same. The include direction
# (scripts/include_direction.py) is checked first, whatever NAME is.
set -eu
cd "$(dirname "$0")/.."
name=${1:-}
filter=${2:-}
BUILD="${TEST_BUILD:-build-test}"
JOBS="${JOBS:-$(nproc)}"
# A wrong include fails here in a second, before any build.
python3 scripts/include_direction.py >/dev/null || { python3 scripts/include_direction.py; exit 1; }
browser_suites=$(cd tests/browser && ls ./*.test.mjs | sed 's|^\./|browser_|; s|\.test\.mjs$||')
# Without a name the answer is the list of suites to choose from.
if [ -z "$name" ]; then
  echo "usage: make check T=<part of a suite name> [F=<gtest filter>]; the suites:"
  { cat "$BUILD/test-suites.txt"; echo "$browser_suites"; } | sed 's/^/  /'
  exit 0
fi

mapfile -t programs < <(grep -F -- "$name" "$BUILD/test-suites.txt" || true)
mapfile -t browser < <(grep -F -- "$name" <<<"$browser_suites" || true)
if [ ${#programs[@]} -eq 0 ] && [ ${#browser[@]} -eq 0 ]; then
  echo "check: no suite's name contains \"$name\"; the suites:" >&2
  { cat "$BUILD/test-suites.txt"; echo "$browser_suites"; } | sed 's/^/  /' >&2
  exit 2
fi

targets=("${programs[@]}")
[ ${#browser[@]} -gt 0 ] && targets+=(lumbra-server browser_driver)
cmake --build "$BUILD" -j "$JOBS" --target "${targets[@]}"

status=0
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
for p in "${programs[@]}"; do
  echo "check: $p"
  args=()
  [ -n "$filter" ] && args+=("--gtest_filter=$filter")
  (cd "$BUILD/tests" && "./$p" "${args[@]}") || status=1
done
for b in "${browser[@]}"; do
  echo "check: $b"
  (cd "$BUILD" && ctest --output-on-failure -R "^$b\$") || status=1
done
exit "$status"
