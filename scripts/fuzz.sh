#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) and runs each for SECONDS on a scratch copy
# of its seed corpus.  Fails when a target finds a crash, a leak or a broken
# property; the input that did it is kept in $BUILD/fuzz-artifacts/.
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]   (default 60 s, every target)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
build=${FUZZ_BUILD:-build-fuzz}
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(url header chunked links netrc auth noproxy)

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DORVFETCH_FUZZ=ON -DORVFETCH_TESTS=OFF -DORVFETCH_BENCH=OFF >/dev/null
if ! cmake --build "$build" -j "$(nproc)" --target $(printf 'fuzz_%s ' "${targets[@]}") >"$build/fuzz-build.log" 2>&1; then
  cat "$build/fuzz-build.log"
  exit 1
fi

artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
status=0
for t in "${targets[@]}"; do
  # Pages must be able to outgrow the listing's 8192-byte window; other
  # surfaces are well served by libFuzzer's default input size.
  max_len=4096
  [ "$t" = links ] && max_len=20000
  [ "$t" = chunked ] && max_len=16384

  work=$(mktemp -d)
  cp -r "fuzz/corpus/$t" "$work/corpus"
  echo "== fuzz_$t for ${seconds}s"
  if ASAN_OPTIONS=detect_leaks=1 \
     UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     "$build/fuzz/fuzz_$t" "$work/corpus" -max_total_time="$seconds" -max_len="$max_len" \
       -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/" \
       >"$work/log" 2>&1; then
    grep -E '^#[0-9]+[[:space:]]+DONE' "$work/log" || true
  else
    status=1
    tail -n 60 "$work/log"
    cp "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-* "$artifacts"/ 2>/dev/null || true
    echo "fuzz_$t FAILED; inputs kept in $artifacts"
  fi
  rm -rf "$work"
done
exit $status
