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
  /flipped/NAME       suffix ranges answered right; every other range with the right
                      Content-Range but its last byte inverted (a cache that went bad)
  /cut/NAME           suffix ranges and requests of at most 1000 bytes answered right;
                      any other range request gets half its body, then the connection is cut
  /stall/NAME         as /cut/, but the server then sends nothing more

Hostile hosts: each answers suffix ranges and single ranges right unless it says
otherwise, and a request without Range with the whole file, so that a client that gives
up on their ranges can still download the file whole.
  /endless/NAME       several ranges: a multipart answer without a length that repeats
                      the parts for ever
  /epilogue/NAME      several ranges: the right multipart answer, then bytes for ever
                      after its closing delimiter
  /partheads/NAME     several ranges: a multipart answer whose first part's head has
                      header lines for ever
  /endlesshead/NAME   every request: a head whose header lines never end
  /trickle/NAME       every answer but a suffix range's: the head, then one byte of the
                      body every half second
  /dir/NAME?bytes=N   every range of another archive, made up, whose central directory
                      of N bytes lists entries of 46-byte headers and 1-byte names
  /onekept/NAME?copies=K
                      another archive, made up, that holds NAME's largest entry K times
                      under its name, each entry after the last
"""

import argparse
import io
import os
import socket
import struct
import sys
import threading
import time
import urllib.parse
import zipfile
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

BOUNDARY = "qv3f1e0b8a2c"
ROOT = "."
MADE = {}  # made-up archives by (mode, name, count)
MADE_LOCK = threading.Lock()


def dir_archive(directory_bytes):
    """An archive whose directory of about `directory_bytes` bytes lists empty entries named
    "a", each with a 31-byte local area of zeros before the directory."""
    count = max(1, directory_bytes // 47)
    headers = b"".join(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0,
                                   31 * i) + b"a" for i in range(count))
    local = bytes(31 * count)
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count & 0xFFFF, count & 0xFFFF, len(headers), len(local), 0)
    return local + headers + end


def onekept_archive(data, copies):
    """`copies` entries, each the largest entry of the archive `data` byte for byte (local
    header, data, any descriptor), one after the other, and a directory that lists them."""
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        infos = sorted(z.infolist(), key=lambda i: i.header_offset)
        entry = max(infos, key=lambda i: i.compress_size)
        following = [i.header_offset for i in infos if i.header_offset > entry.header_offset]
    cd_offset = struct.unpack("<I", data[-6:-2])[0]  # of an end record without a comment
    end_of_entry = min(following) if following else cd_offset
    local = data[entry.header_offset:end_of_entry]
    # The entry's central header, found by its local header offset.
    at = cd_offset
    central = None
    while data[at:at + 4] == b"PK\x01\x02":
        n, m, k = struct.unpack("<HHH", data[at + 28:at + 34])
        length = 46 + n + m + k
        if struct.unpack("<I", data[at + 42:at + 46])[0] == entry.header_offset:
            central = data[at:at + length]
        at += length
    body = b"".join(local for _ in range(copies))
    headers = b"".join(central[:42] + struct.pack("<I", len(local) * i) + central[46:] for i in range(copies))
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, copies, copies, len(headers), len(body), 0)
    return body + headers + end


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

    def endless(self, status, headers, start, again):
        """A head without a length, `start`, then `again()` for ever."""
        self.send_response_only(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        self.wfile.write(start)
        while True:
            self.wfile.write(again())

    def serve(self, mode, name):
        path = os.path.join(ROOT, name)
        if not name or not os.path.isfile(path):
            self.wfile.write(self.send(404, [], b"no such file"))
            return
        with open(path, "rb") as f:
            data = f.read()
        header = self.headers.get("Range")
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        if mode == "endlesshead":
            self.send_response_only(200)
            while True:
                self.wfile.write(b"X-Pad: 0123456789abcdef0123456789abcdef\r\n")
        if (mode == "dir" and header) or mode == "onekept":
            count = int(query.get("bytes" if mode == "dir" else "copies", ["0"])[0])
            with MADE_LOCK:
                key = (mode, name, count)
                if key not in MADE:
                    MADE[key] = dir_archive(count) if mode == "dir" else onekept_archive(data, count)
                data = MADE[key]
        size = len(data)
        ranges = parse_ranges(header, size)
        if mode == "trickle" and not (header or "").startswith("bytes=-"):
            body = data if ranges is None else data[ranges[0][0]:ranges[0][1] + 1]
            self.send_response_only(200 if ranges is None else 206)
            if ranges is not None:
                self.send_header("Content-Range", "bytes %d-%d/%d" % (ranges[0][0], ranges[0][0] + len(body) - 1,
                                                                     size))
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            for i in range(len(body)):
                self.wfile.write(body[i:i + 1])
                self.wfile.flush()
                time.sleep(0.5)
            return
        if ranges is None or (mode == "single" and len(ranges) > 1):
            self.wfile.write(self.send(200, [], data))
            return
        multipart = [("Content-Type", "multipart/byteranges; boundary=" + BOUNDARY)]

        def part(a, b):
            return ("\r\n--%s\r\nContent-Type: application/zip\r\nContent-Range: bytes %d-%d/%d\r\n\r\n"
                    % (BOUNDARY, a, b, size)).encode() + data[a:b + 1]
        if len(ranges) > 1 and mode == "endless":
            self.endless(206, multipart, b"", lambda: b"".join(part(a, b) for a, b in ranges))
        if len(ranges) > 1 and mode == "epilogue":
            whole = b"".join(part(a, b) for a, b in ranges) + ("\r\n--%s--\r\n" % BOUNDARY).encode()
            self.endless(206, multipart, whole, lambda: b"x" * 65536)
        if len(ranges) > 1 and mode == "partheads":
            a, b = ranges[0]
            start = ("\r\n--%s\r\nContent-Range: bytes %d-%d/%d\r\n" % (BOUNDARY, a, b, size)).encode()
            self.endless(206, multipart, start, lambda: b"X-Pad: 0123456789abcdef\r\n" * 1024)
        if not ranges:
            self.wfile.write(self.send(416, [("Content-Range", "bytes */%d" % size)], b""))
            return
        suffix = header[len("bytes="):].startswith("-")
        shift = 1 if mode == "shifted" or (mode == "shiftedlater" and not suffix) else 0
        asked = sum(b - a + 1 for a, b in ranges)

        def bytes_of(a, b):
            if mode == "flipped" and not suffix:
                return data[a:b] + bytes([data[b] ^ 0xff])
            return data[a:b + 1]
        breaks = mode in ("cut", "stall") and not suffix and asked > 1000
        if len(ranges) == 1:
            a, b = ranges[0]
            body = self.send(206, [("Content-Range", "bytes %d-%d/%d" % (a + shift, b + shift, size))],
                             bytes_of(a, b))
        else:
            body = b""
            for a, b in ranges:
                body += ("\r\n--%s\r\nContent-Type: application/zip\r\nContent-Range: bytes %d-%d/%d\r\n\r\n"
                         % (BOUNDARY, a + shift, b + shift, size)).encode() + bytes_of(a, b)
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
