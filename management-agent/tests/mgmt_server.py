#!/usr/bin/env python3
"""The management server in the agent's tests: records every request and
answers with the canned response the test writes.

  mgmt_server.py DIR ADDRESS PORT [CERT KEY]

DIR/response.json: {"status": 200, "headers": {...}, "body": "...", "delay": 0}
(read anew for every request); DIR/response.<path>.json, when present,
answers that path instead ("/a/b" is "a_b"). Request N (from 1) is kept as DIR/req.N.head
(the request line, the client's port, then the header lines) and
DIR/req.N.body, written before the answer. DIR/ready appears once the
server listens. With CERT and KEY it speaks HTTPS.
"""
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DIR, ADDRESS, PORT = sys.argv[1], sys.argv[2], int(sys.argv[3])
LOCK = threading.Lock()
COUNT = [0]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        with LOCK:
            COUNT[0] += 1
            n = COUNT[0]
        base = os.path.join(DIR, "req.%d" % n)
        with open(base + ".body.tmp", "wb") as f:
            f.write(body)
        os.rename(base + ".body.tmp", base + ".body")
        with open(base + ".head.tmp", "w") as f:
            f.write("%s %s\nport %d\n" % (self.command, self.path, self.client_address[1]))
            for k, v in self.headers.items():
                f.write("%s: %s\n" % (k, v))
        os.rename(base + ".head.tmp", base + ".head")
        response = {}
        for name in ("response.%s.json" % self.path.strip("/").replace("/", "_"), "response.json"):
            try:
                with open(os.path.join(DIR, name)) as f:
                    response = json.load(f)
                break
            except (OSError, ValueError):
                continue
        if response.get("delay"):
            time.sleep(response["delay"])
        payload = response.get("body", "").encode("latin-1")
        self.send_response(response.get("status", 200))
        for k, v in response.get("headers", {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = handle_any
    do_POST = handle_any


server = ThreadingHTTPServer((ADDRESS, PORT), Handler)
server.daemon_threads = True
if len(sys.argv) > 5:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[4], sys.argv[5])
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
open(os.path.join(DIR, "ready"), "w").close()
server.serve_forever()
