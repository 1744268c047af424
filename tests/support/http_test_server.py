#!/usr/bin/env python3
"""HTTP server on loopback for the download tests: one mode per path.

Usage: http_test_server.py [--cert FILE --key FILE]
Prints "PORT <n>" on its first line once it listens, then serves until killed.
Each connection has its own thread, so a stalled answer never holds up another.

Bodies are the pattern byte(i) = ((i * 2654435761) mod 2^32 >> 13) & 0xff for
i = 0, 1, ... (the same formula as tests/support/http_test_server.hpp), so a test
knows every byte and a resumed file misplaced by any offset below 2 MiB shows.

Paths (every mode takes ?piece=BYTES&delay=MS: write the body in pieces of that
size with that pause between them, so the client sees several chunks):
  /fixed/N               200, Content-Length N
  /status/CODE/N         status CODE, Content-Length N
  /chunked/N             200, chunked, no Content-Length
  /close/N               200, no Content-Length, body ends with the connection
  /redirect/K/REST       302 to /redirect/K-1/REST; K = 0 serves /REST
  /moved/CODE/REST       status CODE (a 3xx) with Location /REST
  /cut/N/M               Content-Length N, M bytes, then the connection is cut
  /stall/N/M             Content-Length N, M bytes, then silence
  /stallhead             reads the request and never answers
  /range/N               honours "Range: bytes=L-" (206, or 416 when L >= N)
  /norange/N             ignores Range: always 200 with the whole body
  /wrongrange/N          answers a Range with a 206 that starts at 0
  /shortrange/N          answers a Range with a 206 that stops 1000 bytes short of the end
  /echo                  body: the request line and headers as JSON
A request in absolute form (as sent to a proxy) is served by its path.
"""

import argparse
import json
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PERIOD = 1 << 21  # byte(i) depends on i mod 2^21 only
PATTERN = bytearray()  # its first bytes, grown on demand so that start-up is quick
PATTERN_LOCK = threading.Lock()


def body(start, end):
    """Pattern bytes [start, end)."""
    with PATTERN_LOCK:
        have = len(PATTERN)
        need = min(end, PERIOD) if end - start < PERIOD else PERIOD
        if need > have:
            PATTERN.extend((((i * 2654435761) & 0xFFFFFFFF) >> 13) & 0xFF for i in range(have, need))
    out = bytearray()
    while start < end:
        offset = start % PERIOD
        take = min(end - start, PERIOD - offset)
        out += PATTERN[offset:offset + take]
        start += take
    return bytes(out)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # a head and its body in two sends must not wait 40 ms

    def log_message(self, format, *args):  # keep the test output clean
        pass

    def do_GET(self):
        target = urllib.parse.urlsplit(self.path)
        self.query = urllib.parse.parse_qs(target.query)
        parts = [p for p in target.path.split("/") if p]
        try:
            self.serve(parts)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def option(self, name, default):
        values = self.query.get(name)
        return int(values[0]) if values else default

    def head(self, status, headers):
        self.send_response_only(status)
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.flush()

    def send_body(self, data):
        piece = self.option("piece", 0) or len(data) or 1
        delay = self.option("delay", 0) / 1000.0
        for at in range(0, len(data), piece):
            self.wfile.write(data[at:at + piece])
            self.wfile.flush()
            if delay and at + piece < len(data):
                time.sleep(delay)

    def fixed(self, status, data, extra=()):
        self.head(status, [("Content-Length", str(len(data))), *extra])
        self.send_body(data)

    def cut(self):
        self.wfile.flush()
        self.connection.shutdown(socket.SHUT_RDWR)
        self.close_connection = True

    def requested_from(self):
        value = self.headers.get("Range", "")
        if value.startswith("bytes=") and value.endswith("-"):
            return int(value[len("bytes="):-1])
        return None

    def serve(self, parts):
        mode = parts[0] if parts else ""
        if mode == "fixed":
            self.fixed(200, body(0, int(parts[1])))
        elif mode == "status":
            self.fixed(int(parts[1]), body(0, int(parts[2])))
        elif mode == "chunked":
            self.head(200, [("Transfer-Encoding", "chunked")])
            data = body(0, int(parts[1]))
            self.wfile.write(b"%x\r\n%s\r\n0\r\n\r\n" % (len(data), data))
        elif mode == "close":
            self.head(200, [("Connection", "close")])
            self.send_body(body(0, int(parts[1])))
            self.close_connection = True
        elif mode == "redirect":
            left = int(parts[1])
            rest = "/".join(parts[2:])
            if left == 0:
                return self.serve(parts[2:])
            location = "/redirect/%d/%s" % (left - 1, rest)
            if self.query:
                location += "?" + urllib.parse.urlencode(self.query, doseq=True)
            self.fixed(302, b"moved", [("Location", location)])
        elif mode == "moved":
            code = int(parts[1])
            location = "/" + "/".join(parts[2:])
            if code == 304:  # never has a body
                self.head(code, [("Location", location)])
            else:
                self.fixed(code, b"moved", [("Location", location)])
        elif mode == "cut":
            self.head(200, [("Content-Length", parts[1])])
            self.send_body(body(0, int(parts[2])))
            self.cut()
        elif mode == "stall":
            self.head(200, [("Content-Length", parts[1])])
            self.send_body(body(0, int(parts[2])))
            time.sleep(30)
            self.cut()
        elif mode == "stallhead":
            time.sleep(30)
            self.cut()
        elif mode == "range":
            total = int(parts[1])
            start = self.requested_from()
            if start is None:
                self.fixed(200, body(0, total))
            elif start >= total:
                self.fixed(416, b"range not satisfiable", [("Content-Range", "bytes */%d" % total)])
            else:
                self.fixed(206, body(start, total),
                           [("Content-Range", "bytes %d-%d/%d" % (start, total - 1, total))])
        elif mode == "norange":
            self.fixed(200, body(0, int(parts[1])))
        elif mode == "wrongrange":
            total = int(parts[1])
            if self.requested_from() is None:
                self.fixed(200, body(0, total))
            else:
                self.fixed(206, body(0, total), [("Content-Range", "bytes 0-%d/%d" % (total - 1, total))])
        elif mode == "shortrange":
            total = int(parts[1])
            start = self.requested_from()
            if start is None:
                self.fixed(200, body(0, total))
            else:
                self.fixed(206, body(start, total - 1000),
                           [("Content-Range", "bytes %d-%d/%d" % (start, total - 1001, total))])
        elif mode == "echo":
            record = {"requestline": self.requestline, "headers": {k.lower(): v for k, v in self.headers.items()}}
            self.fixed(200, json.dumps(record).encode())
        else:
            self.fixed(400, b"unknown mode")


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # refused handshakes and cut connections are what the tests ask for


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    options = parser.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    if options.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(options.cert, options.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
