#!/usr/bin/env python3
"""UDP receiver for the forwarding tests: binds every ADDR,PORT given, then
creates OUT.ready and appends each datagram to OUT as a line
"<port> <length>" followed by the bytes and a newline. Ends on SIGTERM, or
after 300 seconds at the latest."""
import os
import select
import signal
import socket
import sys
import time

out = sys.argv[1]
socks = []
for spec in sys.argv[2:]:
    addr, port = spec.rsplit(",", 1)
    family = socket.AF_INET6 if ":" in addr else socket.AF_INET
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.bind((addr, int(port)))
    socks.append((s, int(port)))
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
open(out + ".ready", "w").close()
end = time.monotonic() + 300
while time.monotonic() < end:
    ready, _, _ = select.select([s for s, _ in socks], [], [], 1.0)
    for s, port in socks:
        if s in ready:
            data = s.recv(65535)
            with open(out, "ab") as f:
                f.write(b"%d %d\n" % (port, len(data)) + data + b"\n")
