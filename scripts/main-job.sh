#!/usr/bin/env bash
# Installs what is missing, builds the system, stages a device root with the
# sample configuration and product description, installs the system into it
# and brings it up as the boot scripts would.
#   scripts/main-job.sh [ROOT]      (default: ./device-root)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
root=${1:-$top/device-root}
build=$top/build
bash "$top/scripts/install-deps.sh"
cmake -S "$top" -B "$build" -G Ninja >/dev/null
cmake --build "$build"
rm -rf "$root"
"$top/scripts/stage-root" "$root" --install "$build"
echo "== staged device root: $root"
(cd "$root" && find . -path ./proc -prune -o -print | sort | sed 's|^\./||' | grep -v '^\.$')
