#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs every test executable once under valgrind's memcheck.  A definite
# leak or any memory error fails the run.  Programs the tests start (nginx,
# squid, lighttpd, the driver binary) are not traced; the test processes and
# the library in them are.
# Usage: scripts/valgrind.sh [BUILD_DIR]   (default build-valgrind)
# Environment: VALGRIND_SKIP, a space-separated list of test executables to
# leave out (default: none); ORVFETCH_LEAK_ROUNDS, requests per way in
# leak_test (default here 300: each TLS handshake costs much more under
# valgrind, and the native and sanitizer runs do the thousands).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-valgrind}
scripts/deps.sh build test
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVFETCH_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

export ORVFETCH_LEAK_ROUNDS=${ORVFETCH_LEAK_ROUNDS:-300}
skip=" ${VALGRIND_SKIP:-} "
logs="$build/valgrind"
mkdir -p "$logs"

passed=0
failed=0
skipped=0
start=$SECONDS
for exe in "$build"/tests/*_test; do
  name=$(basename "$exe")
  if [[ "$skip" == *" $name "* ]]; then
    echo "skip  $name"
    skipped=$((skipped + 1))
    continue
  fi
  t0=$SECONDS
  if timeout 3600 valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite \
       --errors-for-leak-kinds=definite --error-exitcode=1 --num-callers=30 \
       --suppressions=scripts/valgrind.supp \
       "$exe" >"$logs/$name.log" 2>&1; then
    echo "ok    $name ($((SECONDS - t0)) s)"
    passed=$((passed + 1))
  else
    echo "FAIL  $name ($((SECONDS - t0)) s), see $logs/$name.log"
    grep -E '^==[0-9]+== (Invalid|Conditional|Use of|Syscall|Mismatched|Source and|Argument)|definitely lost|\[  FAILED  \]' \
      "$logs/$name.log" | head -20 || true
    failed=$((failed + 1))
  fi
done
echo "valgrind: $((SECONDS - start)) s"
echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
