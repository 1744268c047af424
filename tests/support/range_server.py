#!/usr/bin/env python3
"""HTTP server on loopback that serves the files of a folder with byte ranges, and
hosts that get ranges wrong, for the delta download's tests.

Usage: range_server.py --root DIR
Prints "PORT <n>" on its first line once it listens, then serves until killed. Each
connection has its own thread.

Paths (NAME is a file under DIR):
  /files/NAME         Range as a static host answers it: one range as 206 with its
                      Content-Range, several as multipart/byteranges, a suffix ("-N"),
                      416 when nothing is satisfiable; no Range: 200
  /single/NAME        one range per request: a request of several answered 200 whole
  /shifted/NAME       every 206 says its range starts one byte later than the bytes sent
  /shiftedlater/NAME  suffix ranges answered right, every other 206 shifted as above
  /cut/NAME           suffix ranges and requests of at most 1000 bytes answered right;
                      any other range request gets half its body, then the connection is cut
  /stall/NAME         as /cut/, but the server then sends nothing more
"""

import argparse
import os
import socket
import sys
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

BOUNDARY = "qv3f1e0b8a2c"
ROOT = "."


def parse_ranges(header, size):
    """The satisfiable ranges of a "bytes=" header as (first, last) pairs; None when the
    header is absent or not a byte-range set."""
    if not header or not header.startswith("bytes="):
        return None
    ranges = []
    for item in header[len("bytes="):].split(","):
        item = item.strip()
        first, _, last = item.partition("-")
        if not _:
            return None
        if first == "":
            n = int(last)
            if n > 0:
                ranges.append((max(0, size - n), size - 1))
        else:
            a = int(first)
            b = int(last) if last else size - 1
            if a < size and b >= a:
                ranges.append((a, min(b, size - 1)))
    return ranges


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        parts = [p for p in urllib.parse.urlsplit(self.path).path.split("/") if p]
        try:
            self.serve(parts[0] if parts else "", "/".join(parts[1:]))
        except (BrokenPipeError, ConnectionResetError):
            pass

    def send(self, status, headers, body):
        self.send_response_only(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        return body

    def serve(self, mode, name):
        path = os.path.join(ROOT, name)
        if not name or not os.path.isfile(path):
            self.wfile.write(self.send(404, [], b"no such file"))
            return
        with open(path, "rb") as f:
            data = f.read()
        size = len(data)
        header = self.headers.get("Range")
        ranges = parse_ranges(header, size)
        if ranges is None or (mode == "single" and len(ranges) > 1):
            self.wfile.write(self.send(200, [], data))
            return
        if not ranges:
            self.wfile.write(self.send(416, [("Content-Range", "bytes */%d" % size)], b""))
            return
        suffix = header[len("bytes="):].startswith("-")
        shift = 1 if mode == "shifted" or (mode == "shiftedlater" and not suffix) else 0
        asked = sum(b - a + 1 for a, b in ranges)
        breaks = mode in ("cut", "stall") and not suffix and asked > 1000
        if len(ranges) == 1:
            a, b = ranges[0]
            body = self.send(206, [("Content-Range", "bytes %d-%d/%d" % (a + shift, b + shift, size))],
                             data[a:b + 1])
        else:
            body = b""
            for a, b in ranges:
                body += ("\r\n--%s\r\nContent-Type: application/zip\r\nContent-Range: bytes %d-%d/%d\r\n\r\n"
                         % (BOUNDARY, a + shift, b + shift, size)).encode() + data[a:b + 1]
            body += ("\r\n--%s--\r\n" % BOUNDARY).encode()
            body = self.send(206, [("Content-Type", "multipart/byteranges; boundary=" + BOUNDARY)], body)
        if not breaks:
            self.wfile.write(body)
            return
        self.wfile.write(body[:len(body) // 2])
        self.wfile.flush()
        if mode == "stall":
            time.sleep(30)
        self.connection.shutdown(socket.SHUT_RDWR)
        self.close_connection = True


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass


def main():
    global ROOT
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    ROOT = parser.parse_args().root
    server = Server(("127.0.0.1", 0), Handler)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
