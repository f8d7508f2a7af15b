#!/usr/bin/env python3
"""The management server of the device run: an HTTPS server that stores every
heartbeat and answers each with a reply that requests one statistic (the
agent's sysContact) and one alarm subscription (sysUpTime above 0, which the
alert daemon raises at its first round), at a 3 s heartbeat interval.

  mgmt_server.py DIR ADDRESS PORT CERT KEY

Request N (from 1) is kept as DIR/req.N.head (request line, then the header
lines) and DIR/req.N.body; one line per request goes to standard output.
DIR/ready appears once the server listens."""
import os
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DIR, ADDRESS, PORT, CERT, KEY = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
LOCK = threading.Lock()
COUNT = [0]
REPLY = (b'<reply><requested-statistics><stat id="contact" oid=".1.3.6.1.2.1.1.4.0"/></requested-statistics>'
         b'<requested-alarms><alarm id="21" name="uptime" oid=".1.3.6.1.2.1.1.3.0" threshold="0" op="above"/>'
         b'</requested-alarms><heartbeat-interval>3</heartbeat-interval></reply>')


def keep(path, data):
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.rename(path + ".tmp", path)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(min(length, 1 << 20)) if length > 0 else b""
        with LOCK:
            COUNT[0] += 1
            n = COUNT[0]
        base = os.path.join(DIR, "req.%d" % n)
        keep(base + ".body", body)
        head = "%s %s\n" % (self.command, self.path) + "".join("%s: %s\n" % kv for kv in self.headers.items())
        keep(base + ".head", head.encode())
        alarms = body.count(b"<alarm ")
        print("request %d: %s %s, %d bytes, %d alarm lines" % (n, self.command, self.path, len(body), alarms),
              flush=True)
        self.send_response(200)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(REPLY)))
        self.end_headers()
        self.wfile.write(REPLY)

    def do_GET(self):
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()


server = ThreadingHTTPServer((ADDRESS, PORT), Handler)
server.daemon_threads = True
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(CERT, KEY)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
open(os.path.join(DIR, "ready"), "w").close()
server.serve_forever()
