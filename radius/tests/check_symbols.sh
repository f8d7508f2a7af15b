#!/bin/sh
# check_symbols.sh LIBRARY EXPORTS IMPORTS
# The library's defined dynamic symbols are exactly EXPORTS; its undefined
# ones without a version (the C and C++ runtimes carry versions) are exactly
# IMPORTS. Weak references and the sanitizer runtime are passed over.
set -eu
lib=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
nm -D --defined-only "$lib" | awk '{print $3}' \
  | grep -v -e '^__odr_asan' -e '^__asan_' -e '^__ubsan_' -e '^_init$' -e '^_fini$' | sort >"$tmp/defined"
nm -D --undefined-only "$lib" | awk '$1 == "U" {print $2}' | grep -v '@' \
  | grep -v -e '^__asan' -e '^__ubsan' -e '^__sanitizer' -e '^__lsan' | sort >"$tmp/undefined"
# In the sanitizer build the runtime defines the C library's functions the
# library calls (without versions): those are not imports.
: >"$tmp/runtime"
for rt in $(ldd "$lib" | awk '/lib(asan|ubsan)/ {print $3}'); do
  nm -D --defined-only "$rt" | awk '{print $3}' | sed 's/@.*//' >>"$tmp/runtime"
done
if [ -s "$tmp/runtime" ]; then
  sort -u "$tmp/runtime" -o "$tmp/runtime"
  comm -23 "$tmp/undefined" "$tmp/runtime" | grep -v -e '^_Z' -e '^__cxa' >"$tmp/undefined.own" || true
  mv "$tmp/undefined.own" "$tmp/undefined"
fi
status=0
if ! diff -u "$2" "$tmp/defined"; then echo "defined symbols differ from $2"; status=1; fi
if ! diff -u "$3" "$tmp/undefined"; then echo "undefined symbols differ from $3"; status=1; fi
exit $status
