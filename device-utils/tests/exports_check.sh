#!/bin/sh
# Every symbol the library exports is declared in one of its public headers:
# internal helpers stay hidden.   exports_check.sh LIBRARY INCLUDE_DIR
set -eu
lib=$1
inc=$2
status=0
for sym in $(nm -D --defined-only "$lib" | awk '{print $3}'); do
  # The sanitizer build adds its own marker symbols beside exported data.
  case $sym in __odr_asan.*|__asan_*|__ubsan_*) continue ;; esac
  if ! grep -qw -- "$sym" "$inc"/*.h; then
    echo "exported but not declared in $inc: $sym"
    status=1
  fi
done
exit $status
