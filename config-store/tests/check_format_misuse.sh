#!/bin/sh
# check_format_misuse.sh COMPILER SOURCE INCLUDE...: the misuse in SOURCE is
# refused for its format, and the correct form compiles.
set -u
cxx=$1
src=$2
shift 2
flags="-std=c++20 -fsyntax-only -Werror -Wformat -Wformat-security"
for dir in "$@"; do flags="$flags -I$dir"; done
# shellcheck disable=SC2086
if ! $cxx $flags "$src"; then
  echo "the correct form does not compile" >&2
  exit 1
fi
# shellcheck disable=SC2086
out=$($cxx $flags -DMISUSE "$src" 2>&1) && { echo "outside text as a format compiled" >&2; exit 1; }
echo "$out" | grep -q "format" || { echo "refused, but not for the format: $out" >&2; exit 1; }
exit 0
