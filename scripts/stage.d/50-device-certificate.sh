#!/usr/bin/env bash
# The configuration manager's device certificate, as the firmware provides it:
# - the default certificate (an unencrypted DER PKCS#12 bundle) at the path
#   the build sets (TESSERA_DEFAULT_CERT). No key is kept in the tree: a
#   throwaway key and self-signed certificate are made here for each root.
# - /var/etc, through which the configuration manager reaches the persistent
#   directory /etc/persistent, as on the device.
set -euo pipefail

cert_path=/usr/share/tessera/default-cert.p12
if [ -n "${BUILD_DIR:-}" ] && [ -f "$BUILD_DIR/CMakeCache.txt" ]; then
  set_path=$(sed -n 's/^TESSERA_DEFAULT_CERT:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt")
  [ -z "$set_path" ] || cert_path=$set_path
fi

[ -e "$ROOT/var/etc" ] || [ -L "$ROOT/var/etc" ] || ln -s ../etc "$ROOT/var/etc"

dest=$ROOT$cert_path
if [ ! -s "$dest" ]; then
  mkdir -p "$(dirname "$dest")"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$work/key.pem" -out "$work/cert.pem" -days 3650 -subj /CN=device -batch 2>/dev/null
  openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -out "$dest" \
    -keypbe NONE -certpbe NONE -nomac -passout pass: 2>/dev/null
  chmod 0600 "$dest"
fi
