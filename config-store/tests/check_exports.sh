#!/bin/sh
# check_exports.sh LIBRARY EXPECTED: the dynamic symbols the library defines
# (its own, not the C runtime's) are exactly the list in EXPECTED.
set -eu
lib=$1
expected=$2
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' | sed 's/@.*//' |
  grep -v -E '^(_init|_fini|_edata|_end|__bss_start)$' | sort -u)
if [ "$actual" != "$(sort -u "$expected")" ]; then
  echo "exported symbols differ from $expected:" >&2
  printf '%s\n' "$actual" | diff "$expected" - >&2 || true
  exit 1
fi
