#!/usr/bin/env bash
# The main job: installs what is missing, builds the system, stages a device
# root with the sample configuration and product description in its flash,
# installs the system into it and boots it as the device does
# (/sbin/device-boot: the log daemon, `tessera -e`, the plug-ins' start
# scripts, the daemons), with its peers in network namespaces of its own: a
# management server over HTTPS, snmpd and snmptrapd, a hotspot client, lighttpd
# running the status CGI, a discovery client and a remote syslog receiver.
# It prints one line per fact (scripts/device-run), stops the device and
# removes the namespaces. Exit status 0 only when every built component did its
# part. Needs root.
#   scripts/main-job.sh [ROOT]      (default: ./device-root)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
root=${1:-$top/device-root}
build=$top/build
bash "$top/scripts/install-deps.sh"
cmake -S "$top" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j4
rm -rf "$root"
"$top/scripts/stage-root" "$root" --install "$build"
echo "== staged device root: $root; booting it"
# The first heartbeat is timed from the end of the build.
exec "$top/scripts/device-run" "$root" --build "$build" --limit 60 --start "$(date +%s.%N)"
