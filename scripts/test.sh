#!/usr/bin/env bash
# Installs what is missing, builds the whole system and runs the whole test
# suite.   scripts/test.sh [--sanitize] [ctest arguments...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build
flags=()
if [ "${1:-}" = "--sanitize" ]; then
  shift
  build=$top/build-sanitize
  flags=(-DDEVICE_SANITIZE=ON -DDEVICE_BENCH=OFF)
fi
bash "$top/scripts/install-deps.sh"
cmake -S "$top" -B "$build" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$build"
cd "$build"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --output-on-failure -j "$(nproc)" "$@"
