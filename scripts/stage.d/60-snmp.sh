#!/usr/bin/env bash
# The SNMP library's own directories on the device: its configuration
# (/etc/snmp), persistent state (/var/lib/snmp) and MIB files
# (/usr/share/snmp/mibs). The device carries no MIB files, so the
# configuration names none to load: OIDs are given and printed numerically.
set -euo pipefail

mkdir -p "$ROOT/etc/snmp" "$ROOT/var/lib/snmp" "$ROOT/usr/share/snmp/mibs"
cat >"$ROOT/etc/snmp/snmp.conf" <<'CONF'
mibs :
CONF
