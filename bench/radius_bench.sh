#!/usr/bin/env bash
# Round trips per second of PAP requests with Message-Authenticator against
# one FreeRADIUS on loopback, inside a network namespace of its own:
# radclient -c N -p P beside the AAA host with P requests in flight.
#   radius_bench.sh BUILD_DIR [N] [P]
set -euo pipefail
build=$1
n=${2:-4000}
p=${3:-32}
[ "$(id -u)" -eq 0 ] || { echo "radius_bench: needs root for its network namespace" >&2; exit 0; }
work=$(mktemp -d)
ns=radbench$$
cleanup() {
  [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  ip netns delete "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up
mkdir -p "$work/log" "$work/run" "$work/acct" "$work/root/usr/lib" "$work/root/dev"
cp "$build/radius/libradwire.so.1" "$work/root/usr/lib/"
ln -s /dev/urandom "$work/root/dev/urandom"
d=$work
cat >"$d/radiusd.conf" <<CONF
prefix = /usr
exec_prefix = /usr
sysconfdir = $d
localstatedir = $d
sbindir = /usr/sbin
logdir = $d/log
raddbdir = $d
radacctdir = $d/acct
name = radiusd
confdir = $d
modconfdir = $d
run_dir = $d/run
db_dir = $d
libdir = /usr/lib/freeradius
pidfile = $d/run/radiusd.pid
max_request_time = 30
cleanup_delay = 2
max_requests = 65536
hostname_lookups = no
log {
  destination = files
  file = $d/log/radius.log
}
security {
  max_attributes = 200
  reject_delay = 0
  status_server = no
}
thread pool {
  start_servers = 4
  max_servers = 4
  min_spare_servers = 1
  max_spare_servers = 4
  max_requests_per_server = 0
}
client local {
  ipaddr = 127.0.0.1
  secret = testing123
  require_message_authenticator = yes
}
modules {
  pap {
  }
  files {
    filename = $d/users
  }
}
server default {
  listen {
    type = auth
    ipaddr = 127.0.0.1
    port = 1812
  }
  authorize {
    files
    pap
  }
  authenticate {
    Auth-Type PAP {
      pap
    }
  }
  post-auth {
    update reply {
      &Message-Authenticator := 0x00000000000000000000000000000000
    }
  }
}
CONF
echo 'alice Cleartext-Password := "wonderland"' >"$d/users"
ip netns exec "$ns" freeradius -f -d "$d" &
pid=$!
for _ in $(seq 1 300); do
  grep -q "Ready to process requests" "$d/log/radius.log" 2>/dev/null && break
  sleep 0.1
done

now() { date +%s.%N; }
echo 'User-Name = alice, User-Password = wonderland, Message-Authenticator = 0x00' >"$d/request"
t0=$(now)
ip netns exec "$ns" radclient -q -c "$n" -p "$p" -f "$d/request" 127.0.0.1:1812 auth testing123 >/dev/null
t1=$(now)
printf 'server s1 127.0.0.1 1812 testing123 3 2000\ndomain corp 0 default\nauth corp s1\npap alice wonderland %s %s\n' \
  "$n" "$p" >"$d/script"
ip netns exec "$ns" env DEVICE_ROOT="$d/root" "$build/platform/aaa-host/aaa-host" "$d/script" >"$d/host.out"
t2=$(now)
awk -v n="$n" -v a="$t0" -v b="$t1" -v c="$t2" 'BEGIN {
  rc = n / (b - a); host = n / (c - b);
  printf "radclient: %.0f round trips/s\naaa-host:  %.0f round trips/s\nratio (host/radclient): %.2fx\n", rc, host, host / rc
}'
