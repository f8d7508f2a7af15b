#!/usr/bin/env bash
# The simulated radio driver: its state file (the virtual interface ath0 on
# the radio device wifi0, a 5 GHz link) and its /proc entries. See
# docs/simulated-radio.md for the format.
set -euo pipefail

mkdir -p "$ROOT/sim/radio" "$ROOT/proc/net/madwifi/ath0" "$ROOT/proc/sys/net/ath0"

cat >"$ROOT/sim/radio/state" <<'STATE'
# Simulated radio driver state (docs/simulated-radio.md).
interfaces=ath0 wifi0

# Flags of ath0 (up, broadcast, running, multicast): programs here run without
# a kernel link of that name. Remove the key to use a kernel link's flags.
ath0.ifflags=0x1043
ath0.protocol=IEEE 802.11a
ath0.essid=device-link
ath0.mode=Managed
ath0.frequency=5180
ath0.ap=00:15:6D:10:20:30
ath0.bitrate=54000000
ath0.quality=42
ath0.level=200
ath0.noise=161
ath0.encode-flags=0x8000
ath0.txpower=20
ath0.channels=36:5180 40:5200 44:5220 48:5240 149:5745 153:5765 157:5785 161:5805 165:5825
ath0.bitrates=6000000 9000000 12000000 18000000 24000000 36000000 48000000 54000000
ath0.txpower-levels=1 5 10 15 20 23
ath0.txpower-unit=dbm
ath0.chaninfo=5180:0x140 5200:0x140 5220:0x140 5240:0x140 5260:0x1140 5280:0x1140 5300:0x1140 5320:0x1140 5745:0x140 5765:0x140 5785:0x140 5805:0x140 5825:0x140

# The radio device answers only its private requests.
wifi0.wireless=no
STATE
: >"$ROOT/sim/radio/requests"

echo wifi0 >"$ROOT/proc/sys/net/ath0/%parent"

# The radio link's counters: two header lines, then the local name in the
# first 14 columns, local and remote value from column 16, the remote name
# from column 38.
{
  printf '%-15s%-11s%-11s%s\n' "Local" "Local" "Remote" "Remote"
  printf '%-15s%-11s%-11s%s\n' "--------------" "-------" "-------" "--------------"
  for row in "tx packets:1200:1187" "tx try tot:57:61" "rx packets:1187:1200" "rx drop:3:1" \
             "tx ack:1150:1149" "rx ack:1149:1150" "rx dup:2:0" "tx timeout:4:5" "rx timeout:1:2" \
             "rssi:42:40" "noise:-95:-96" "tx power:20:19"; do
    IFS=: read -r name local remote <<<"$row"
    printf '%-15s%-11s%-11s%s\n' "$name" "$local" "$remote" "$name"
  done
} >"$ROOT/proc/net/madwifi/ath0/vx_remote_stats"

printf 'INIT: %s msecs\nSCAN: %s msecs\nAUTH: %s msecs\nASSOC: %s msecs\nRUN: %s msecs\n' \
  120 2400 35 40 86400000 >"$ROOT/proc/net/madwifi/ath0/state_cnt"

# /proc/sys/dev/wifi0/ is left out: the radio start script writes its entries,
# and tests of its readers stage the ones they read.
