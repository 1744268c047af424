#!/usr/bin/env python3
"""A forward HTTP proxy on loopback for the proxy tests, which knows every host as
loopback: names that resolve nowhere still lead somewhere, so a request that arrives
came through the proxy.

Usage: forward_proxy.py --record FILE [--script FILE]
Prints "PORT <n>" on its first line once it listens, then serves until killed.

  GET http://HOST[:PORT]/PATH    (absolute form, as a client sends to a proxy) answered
                                 by the proxy itself: 200, body "via proxy: " + the URL
  CONNECT HOST:PORT              a tunnel to 127.0.0.1:PORT, whatever HOST is
  GET /proxy.pac                 (origin form) the current text of the --script file

Each request line is appended to the --record file as it arrives, one per line.
"""

import argparse
import select
import socket
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

RECORD_LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # keep the test output clean
        pass

    def record(self):
        with RECORD_LOCK, open(self.server.record, "a") as out:
            out.write(f"{self.command} {self.path}\n")

    def answer(self, status, body, content_type="application/octet-stream"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.record()
        if self.path.startswith("http://"):
            self.answer(200, b"via proxy: " + self.path.encode())
        elif self.path == "/proxy.pac" and self.server.script:
            with open(self.server.script, "rb") as f:
                self.answer(200, f.read(), "application/x-ns-proxy-autoconfig")
        else:
            self.answer(404, b"")

    def do_CONNECT(self):
        self.record()
        _, _, port = self.path.rpartition(":")
        try:
            upstream = socket.create_connection(("127.0.0.1", int(port)), timeout=10)
        except (OSError, ValueError):
            self.answer(502, b"")
            return
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        with upstream:
            ends = [self.connection, upstream]
            while True:
                readable, _, _ = select.select(ends, [], [], 30)
                if not readable:
                    return
                for end in readable:
                    data = end.recv(65536)
                    if not data:
                        return
                    (upstream if end is self.connection else self.connection).sendall(data)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--record", required=True)
    parser.add_argument("--script")
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.record = args.record
    server.script = args.script
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
