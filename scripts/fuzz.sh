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
cmake --build "$build" --target fuzz_targets

# The targets run side by side, each for its bounded time: one per two cores,
# so that their memory limits together stay within the machine's memory.
jobs=${FUZZ_JOBS:-$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))}
logs=$(mktemp -d)
run_target() {
  local corpus=$1 name bin work log
  name=$(basename "$corpus")
  bin=$build/fuzz/$name
  log=$logs/$name.log
  if [ ! -x "$bin" ]; then
    echo "fuzz: no target built for corpus $name" >"$log"
    return 1
  fi
  # New inputs go to a scratch directory; the seed corpus stays as committed.
  work=$(mktemp -d)
  # The targets' own output can run to millions of lines: keep it in a log and
  # show its end only when the target fails.
  if ! (cd "$work" && "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 "$work" "$corpus") >"$log.run" 2>&1; then
    { tail -n 60 "$log.run"; echo "fuzz: $name found a failure (reproducer in $work, log $log.run)"; } >"$log"
    return 1
  fi
  { echo "== fuzz $name (${seconds} s)"; grep -E '^stat::number_of_executed_units|^Done ' "$log.run" || true; } >"$log"
  rm -rf "$work" "$log.run"
}

status=0
pids=()
names=()
for corpus in "$top"/fuzz/corpus/*/; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_target "$corpus" &
  pids+=($!)
  names+=("$(basename "$corpus")")
done
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then status=1; fi
  cat "$logs/${names[$i]}.log"
done
rm -rf "$logs"
exit $status
