#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer in build-fuzz and runs each
# for a bounded time over its seed corpus (fuzz/corpus/<target>/).
#   scripts/fuzz.sh [seconds per target, default 30]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build-fuzz
seconds=${1:-30}

bash "$top/scripts/install-deps.sh"
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -G Ninja \
  -DDEVICE_FUZZ=ON -DDEVICE_TESTS=OFF -DDEVICE_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined" \
  "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" >/dev/null
cmake --build "$build" --target fuzz_targets -j 4

status=0
for corpus in "$top"/fuzz/corpus/*/; do
  name=$(basename "$corpus")
  bin=$build/fuzz/$name
  if [ ! -x "$bin" ]; then
    echo "fuzz: no target built for corpus $name" >&2
    status=1
    continue
  fi
  # New inputs go to a scratch directory; the seed corpus stays as committed.
  work=$(mktemp -d)
  echo "== fuzz $name (${seconds} s)"
  # The targets' own output can run to millions of lines: keep it in a log and
  # show its end only when the target fails.
  log=$work.log
  if ! (cd "$work" && "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 "$work" "$corpus") >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz: $name found a failure (reproducer in $work, log $log)" >&2
    status=1
    continue
  fi
  grep -E '^stat::number_of_executed_units|^Done ' "$log" || true
  rm -rf "$work" "$log"
done
exit $status
