#!/usr/bin/env bash
# Builds the host profile for a target of the device's kind (big-endian
# s390x, or 32-bit armhf) with Debian's cross compiler and runs its suite
# under qemu-user, then compiles the device profile for the same target.
#   scripts/cross.sh s390x|armhf [ctest arguments...]
# CROSS_LABELS chooses the labels run (default: unit|program). Namespace
# tests are left out: the emulator does not give the emulated process network
# and mount namespaces of its own.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
arch=${1:?usage: cross.sh s390x|armhf [ctest arguments...]}
shift
labels=${CROSS_LABELS:-unit|program}
jobs=${CROSS_JOBS:-$(nproc)}
build=$top/build-cross/$arch/build

bash "$top/scripts/install-deps.sh" --cross "$arch"

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchains/$arch.cmake" \
  -DDEVICE_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs"

if [ "$arch" = armhf ]; then
  device=$top/build-cross/$arch/device
  cmake -S "$top" -B "$device" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchains/$arch.cmake" \
    -DDEVICE_PROFILE=device -DDEVICE_TESTS=OFF -DDEVICE_BENCH=OFF >/dev/null
  cmake --build "$device" -j "$jobs" >/dev/null
  echo "cross: the device profile compiles for $arch"
fi

cd "$build"
ctest --output-on-failure -j "$jobs" -L "$labels" "$@"
