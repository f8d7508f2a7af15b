#!/usr/bin/env bash
# The alert daemon's outside commands. snmptrap is Net-SNMP's own command,
# run with the SNMP library's configuration and persistent directories of
# this root (never this machine's /etc/snmp or /var/lib/snmp); mailsend is a
# recording stand-in at the path the daemon runs (platform/mailsend is the
# one that delivers over SMTP, for tests that want a real mail).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cat >"$ROOT/usr/bin/snmptrap" <<'WRAPPER'
#!/bin/sh
# Net-SNMP's snmptrap with the SNMP library's directories of the device root.
root=${DEVICE_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
SNMPCONFPATH=$root/etc/snmp SNMP_PERSISTENT_DIR=$root/var/net-snmp MIBS= exec /usr/bin/snmptrap "$@"
WRAPPER
chmod 755 "$ROOT/usr/bin/snmptrap"

cp "$here/standin" "$ROOT/sbin/mailsend"
chmod 755 "$ROOT/sbin/mailsend"
