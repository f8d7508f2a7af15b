#!/usr/bin/env bash
# What the captive-portal redirector finds of the platform on a device:
# - /dev/nas, the NAS module's control device (simulated: answered from
#   /sim/nas/list, see docs/captive-portal.md), with an empty list;
# - /proc/net/ip_conntrack, the connection-tracking table, empty (tests write
#   lines in the kernel's format);
# - the AAA daemon's directory of per-NAS information files.
set -euo pipefail

mkdir -p "$ROOT/dev" "$ROOT/sim/nas" "$ROOT/proc/net" "$ROOT/tmp/admitd/stats"
: >"$ROOT/dev/nas"
: >"$ROOT/sim/nas/list"
: >"$ROOT/proc/net/ip_conntrack"
