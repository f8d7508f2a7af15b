#!/usr/bin/env bash
# The SNMP library's own directories on the device: its configuration
# (/etc/snmp) and MIB files (/usr/share/snmp/mibs); its persistent state
# (/var/net-snmp) is made by the library when it needs it. The device carries
# no MIB files, so the configuration names none to load: OIDs are given and
# printed numerically.
set -euo pipefail

mkdir -p "$ROOT/etc/snmp" "$ROOT/usr/share/snmp/mibs"
cat >"$ROOT/etc/snmp/snmp.conf" <<'CONF'
mibs :
CONF
