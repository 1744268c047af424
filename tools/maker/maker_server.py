#!/usr/bin/env python3
"""The maker's servers for the demo and test deployments, on loopback only.

Usage:
  maker_server.py --deploy DIR --pki DIR --https-port N --http-port M [--fault MODE] [--latency MS]

Serves from the deployment folder DIR:
  HTTPS  POST /v2/rpc/getparameter?unwrap=true   parameter service: {"meta": <DIR/manifest.json text>}
  HTTPS  GET  /qv.json                           launcher update manifest DIR/update/qv.json (204 when absent)
  both   GET|HEAD /files/<name>                  DIR/files/<name>, with byte ranges and multi-ranges
  HTTP   GET|POST /__control                     read or set the fault: {"fault": "<mode>"}

The files are read on every request, so a test may rewrite them while the server runs.
Port 0 picks a free port; the ready line names the ports in use:
  maker-server ready https=N http=M
Every request is logged as one line (status "dropped" when the fault closes it unanswered,
"held" when the fault keeps it unanswered):
  request <scheme> <method> <host> <target> <status>
A file body that ends short is logged as "cut <target> <sent>/<length>", and every file
body, whole or not, as "sent <target> <bytes>" once it ends (multipart heads included).
--latency MS plays a server far away: each connection waits MS before it is taken up
and each request MS before it is answered, so a fresh request costs two round trips.
"""

import argparse
import json
import os
import signal
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PARAM_PATH = "/v2/rpc/getparameter"
PARAM_QUERY = "unwrap=true"
PARAM_BODY = b'{"key":"version2"}'

FAULTS = {
    "none": "normal service",
    "down": "the parameter service closes every connection without an answer",
    "param-fail-once": "the parameter service closes the next connection without an answer, then serves as normal",
    "shape": "the parameter service sends meta as an object instead of a text",
    "shape-once": "the next answer of the parameter service is shaped wrong (as \"shape\"), then it serves as normal",
    "status500": "the parameter service answers status 500 with a good body",
    "slow-archive": "files are sent at 64 KiB per 100 ms",
    "cut-archive": "file bodies stop halfway and the connection is cut",
    "corrupt-archive": "file bodies arrive whole, with one byte in the middle changed",
    "param-stuck": "the parameter service takes the request and never answers",
    "update-stuck": "the update endpoint takes the request and never answers",
    "update-trickle": "the update endpoint answers at 2 bytes a second",
    "no-ranges": "files are always sent whole, whatever range is asked for",
    "wrong-range": "each range of a file is answered with the bytes one further on, labelled as asked",
}

TRICKLE_BYTES = 2
TRICKLE_PAUSE = 1.0
# How long a stuck answer holds its connection: longer than any client should wait.
STUCK_FOR = 3600

SLOW_PIECE = 64 * 1024
SLOW_PAUSE = 0.1
PIECE = 256 * 1024
MAX_BODY = 1 << 20

_log_lock = threading.Lock()


def log(line):
    with _log_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


class State:
    def __init__(self, deploy, fault):
        self.deploy = os.path.abspath(deploy)
        self._fault = fault
        self._lock = threading.Lock()

    @property
    def fault(self):
        with self._lock:
            return self._fault

    @fault.setter
    def fault(self, value):
        with self._lock:
            self._fault = value

    def take_fault(self, once):
        """True once for a fault that lasts one request; the service is then back to normal."""
        with self._lock:
            if self._fault != once:
                return False
            self._fault = "none"
            return True


def parse_ranges(header, length):
    """[(first, last), ...] of the satisfiable ranges asked for, None to send the whole
    body, "bad" for a 416. As static web servers do, ranges past the end are dropped, and
    ranges that together ask for more than the file get the whole file."""
    if not header or not header.startswith("bytes="):
        return None
    ranges = []
    for item in header[len("bytes="):].split(","):
        first, sep, last = item.strip().partition("-")
        if not sep:
            return None
        try:
            if first == "":
                suffix = int(last)
                if suffix > 0 and length:
                    ranges.append((max(0, length - suffix), length - 1))
                continue
            start = int(first)
            end = int(last) if last else length - 1
        except ValueError:
            return None
        if end < start:
            return "bad"
        if start < length:
            ranges.append((start, min(end, length - 1)))
    if not ranges:
        return "bad"
    if sum(last - first + 1 for first, last in ranges) > length:
        return None
    return ranges


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "QuorvaleMaker/1"
    # The head and the body leave in two writes; with Nagle's algorithm the body would
    # wait for the client's delayed acknowledgement of the head (40 ms on Linux).
    disable_nagle_algorithm = True
    timeout = 60  # idle keep-alive connections give up their thread

    # -- plumbing --------------------------------------------------------------------------

    @property
    def state(self):
        return self.server.state

    @property
    def scheme(self):
        return "https" if self.server.tls else "http"

    def log_message(self, format, *args):
        pass  # the request log below is the only output

    def log_request(self, code="-", size="-"):
        host = self.headers.get("Host", "-") if self.headers else "-"
        log(f"request {self.scheme} {self.command} {host} {self.path} {int(code) if isinstance(code, int) else code}")

    def send_body(self, status, body, content_type="application/json", extra=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def send_json(self, status, value):
        self.send_body(status, json.dumps(value).encode() + b"\n")

    def fail(self, status, reason):
        log(f"refused {self.command} {self.path}: {reason}")
        extra = []
        if not self.body_read and ("Content-Length" in self.headers or "Transfer-Encoding" in self.headers):
            # An unread body would be taken for the next request on this connection.
            self.close_connection = True
            extra.append(("Connection", "close"))
        self.send_body(status, json.dumps({"error": reason}).encode() + b"\n", extra=extra)

    def read_body(self):
        length = self.headers.get("Content-Length")
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = self.read_chunked()
        elif length is None:
            body = b""
        else:
            n = int(length) if length.isdigit() else -1
            if n < 0 or n > MAX_BODY:
                raise ValueError("bad or too large Content-Length")
            body = self.rfile.read(n)
        self.body_read = True
        return body

    def read_chunked(self):
        body = b""
        while True:
            size = int(self.rfile.readline().split(b";")[0].strip(), 16)
            if size == 0:
                while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                    pass
                return body
            body += self.rfile.read(size)
            self.rfile.readline()
            if len(body) > MAX_BODY:
                raise ValueError("body too large")

    def hold_unanswered(self):
        """Keeps the connection open without a byte of answer until the client gives up.
        Logged at once with the status "held", as the request may never end."""
        self.log_request("held")
        self.close_connection = True
        deadline = time.monotonic() + STUCK_FOR
        self.connection.settimeout(1)
        while time.monotonic() < deadline:
            try:
                if not self.connection.recv(1):
                    break  # the client closed its side
            except (TimeoutError, socket.timeout, ssl.SSLWantReadError):
                continue
            except OSError:
                break

    def trickle(self, status, body, content_type="application/json"):
        """The whole answer, head included, a few bytes at a time."""
        head = (f"HTTP/1.1 {status} {self.responses.get(status, ('',))[0]}\r\n"
                f"Content-Type: {content_type}\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n")
        data = head.encode() + body
        self.close_connection = True
        sent = 0
        try:
            while sent < len(data):
                self.wfile.write(data[sent:sent + TRICKLE_BYTES])
                self.wfile.flush()
                sent += TRICKLE_BYTES
                time.sleep(TRICKLE_PAUSE)
        except OSError:
            pass  # the client gave up
        self.log_request(status if sent >= len(data) else "dropped")

    def drop_connection(self):
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    # -- routing ---------------------------------------------------------------------------

    def route(self):
        self.body_read = False
        if self.server.latency:
            time.sleep(self.server.latency)
        target = urllib.parse.urlsplit(self.path)
        path = target.path
        if path.startswith("/files/"):
            if self.command in ("GET", "HEAD"):
                return self.serve_file(urllib.parse.unquote(path[len("/files/"):]))
            return self.fail(405, "files are read with GET or HEAD")
        if path == "/__control" and not self.server.tls:
            return self.control()
        if self.server.tls and path == PARAM_PATH:
            return self.parameter_service(target.query)
        if self.server.tls and path == "/qv.json" and self.command in ("GET", "HEAD"):
            return self.update_manifest()
        return self.fail(404, "no such resource")

    def do_GET(self):
        self.route()

    def do_HEAD(self):
        self.route()

    def do_POST(self):
        self.route()

    def do_PUT(self):
        self.route()

    def do_DELETE(self):
        self.route()

    # -- parameter service -----------------------------------------------------------------

    def parameter_service(self, query):
        if self.state.fault == "down":
            self.log_request("dropped")
            return self.drop_connection()
        if self.state.fault == "param-stuck":
            return self.hold_unanswered()
        if self.state.take_fault("param-fail-once"):
            self.log_request("dropped")
            return self.drop_connection()
        if self.command != "POST":
            return self.fail(405, "the parameter service takes POST")
        if query != PARAM_QUERY:
            return self.fail(400, f"query must be {PARAM_QUERY!r}, got {query!r}")
        media, _, params = self.headers.get("Content-Type", "").partition(";")
        charset = {k.strip().lower(): v.strip().strip('"').lower()
                   for k, _, v in (p.partition("=") for p in params.split(";") if p.strip())}.get("charset")
        if media.strip().lower() != "application/json" or charset != "utf-8":
            return self.fail(400, f"content type must be application/json; charset=utf-8, "
                                  f"got {self.headers.get('Content-Type')!r}")
        try:
            body = self.read_body()
        except ValueError as e:
            return self.fail(400, str(e))
        if body != PARAM_BODY:
            return self.fail(400, f"body must be {PARAM_BODY.decode()}, got {body[:200]!r}")
        try:
            with open(os.path.join(self.state.deploy, "manifest.json"), encoding="utf-8") as f:
                manifest = f.read().strip()
        except OSError as e:
            return self.fail(500, f"no manifest: {e.strerror}")
        fault = self.state.fault
        if fault == "shape" or self.state.take_fault("shape-once"):
            return self.send_json(200, {"meta": json.loads(manifest)})
        self.send_json(500 if fault == "status500" else 200, {"meta": manifest})

    # -- update endpoint -------------------------------------------------------------------

    def update_manifest(self):
        fault = self.state.fault
        if fault == "update-stuck":
            return self.hold_unanswered()
        try:
            with open(os.path.join(self.state.deploy, "update", "qv.json"), "rb") as f:
                body = f.read()
        except FileNotFoundError:
            if fault == "update-trickle":
                return self.trickle(204, b"")
            self.send_response(204)
            self.end_headers()
            return
        if fault == "update-trickle":
            return self.trickle(200, body)
        self.send_body(200, body)

    # -- files -----------------------------------------------------------------------------

    def serve_file(self, name):
        if not name or "/" in name or "\\" in name or name in (".", ".."):
            return self.fail(404, "no such file")
        try:
            f = open(os.path.join(self.state.deploy, "files", name), "rb")
        except OSError:
            return self.fail(404, "no such file")
        with f:
            length = os.fstat(f.fileno()).st_size
            wanted = None if self.state.fault == "no-ranges" else parse_ranges(self.headers.get("Range"), length)
            if wanted == "bad":
                return self.send_body(416, b"", "text/plain", [("Content-Range", f"bytes */{length}")])
            content_type = "application/zip" if name.endswith(".zip") else "application/octet-stream"
            if wanted and len(wanted) > 1:
                # multipart/byteranges: each part its head, then its bytes of the file.
                boundary = f"qv{os.urandom(8).hex()}"
                segments = []
                for first, last in wanted:
                    segments.append(f"\r\n--{boundary}\r\nContent-Type: {content_type}\r\n"
                                    f"Content-Range: bytes {first}-{last}/{length}\r\n\r\n".encode())
                    segments.append((first, last - first + 1))
                segments.append(f"\r\n--{boundary}--\r\n".encode())
                content_type = f"multipart/byteranges; boundary={boundary}"
                status, content_range = 206, None
            else:
                first, last = wanted[0] if wanted else (0, length - 1)
                segments = [(first, last - first + 1)] if length else []
                status = 206 if wanted else 200
                content_range = f"bytes {first}-{last}/{length}" if wanted else None
            count = sum(len(s) if isinstance(s, bytes) else s[1] for s in segments)
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(count))
            self.send_header("Accept-Ranges", "bytes")
            if content_range:
                self.send_header("Content-Range", content_range)
            self.end_headers()
            if self.command == "HEAD":
                return
            self.send_file_body(f, segments, count, shift=1 if wanted and self.state.fault == "wrong-range" else 0)

    def send_file_body(self, f, segments, count, shift=0):
        """segments: bytes to send as they are, or (first, count) of the file; `shift` moves
        where each count of the file is read from (zeros past its end)."""
        fault = self.state.fault
        limit = count // 2 if fault == "cut-archive" else count
        piece, pause = (SLOW_PIECE, SLOW_PAUSE) if fault == "slow-archive" else (PIECE, 0)
        # The byte at the middle of the whole file, wherever the answer holds it.
        damaged = os.fstat(f.fileno()).st_size // 2 if fault == "corrupt-archive" else -1

        def pieces():
            for segment in segments:
                if isinstance(segment, bytes):
                    yield segment, None
                    continue
                at, left = segment
                f.seek(at + shift)
                while left > 0:
                    data = f.read(min(piece, left))
                    if not data and shift:
                        data = bytes(min(piece, left))
                    if not data:
                        return
                    yield data, at
                    at += len(data)
                    left -= len(data)

        sent = 0
        try:
            for data, at in pieces():
                if sent >= limit:
                    break
                data = data[:limit - sent]
                if at is not None and at <= damaged < at + len(data):
                    i = damaged - at
                    data = data[:i] + bytes([data[i] ^ 0xFF]) + data[i + 1:]
                self.wfile.write(data)
                self.wfile.flush()
                sent += len(data)
                if pause and sent < limit:
                    time.sleep(pause)
        except OSError:
            pass  # the client went away
        log(f"sent {self.path} {sent}")
        if sent < count:
            log(f"cut {self.path} {sent}/{count}")
            self.drop_connection()

    # -- control ---------------------------------------------------------------------------

    def control(self):
        if not self.client_address[0].startswith("127."):
            return self.fail(403, "control is for loopback clients")
        if self.command == "GET":
            return self.send_json(200, {"fault": self.state.fault})
        if self.command != "POST":
            return self.fail(405, "control takes GET or POST")
        try:
            fault = json.loads(self.read_body() or b"{}").get("fault")
        except (ValueError, AttributeError):
            return self.fail(400, "control body must be a JSON object")
        fault = fault or "none"
        if fault not in FAULTS:
            return self.fail(400, f"unknown fault {fault!r}; known: {', '.join(FAULTS)}")
        self.state.fault = fault
        log(f"fault {fault}")
        self.send_json(200, {"fault": fault})


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port, state, tls_context, latency):
        self.state = state
        self.tls = tls_context
        self.latency = latency
        super().__init__(("127.0.0.1", port), Handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs here, on the connection's own thread, so a slow or
        # broken client never holds up the accepting loop.
        if self.latency:
            time.sleep(self.latency)
        if self.tls is None:
            return super().finish_request(request, client_address)
        request.settimeout(30)
        try:
            conn = self.tls.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError) as e:
            log(f"tls-failed {client_address[0]}: {e}")
            return
        try:
            self.RequestHandlerClass(conn, client_address, self)
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        exc = sys.exc_info()[1]
        if isinstance(exc, (ConnectionError, TimeoutError, ssl.SSLError)):
            return
        super().handle_error(request, client_address)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--deploy", required=True, help="deployment folder")
    parser.add_argument("--pki", required=True, help="folder with server.pem and server.key")
    parser.add_argument("--https-port", type=int, required=True)
    parser.add_argument("--http-port", type=int, required=True)
    parser.add_argument("--fault", default="none", choices=sorted(FAULTS))
    parser.add_argument("--latency", type=int, default=0, metavar="MS",
                        help="wait before taking up a connection and before each answer")
    args = parser.parse_args()

    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.minimum_version = ssl.TLSVersion.TLSv1_2
    tls.load_cert_chain(os.path.join(args.pki, "server.pem"), os.path.join(args.pki, "server.key"))

    state = State(args.deploy, args.fault)
    latency = args.latency / 1000
    servers = [Server(args.https_port, state, tls, latency), Server(args.http_port, state, None, latency)]
    threads = [threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
               for s in servers]
    for t in threads:
        t.start()

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    log(f"fault {state.fault}")
    log(f"maker-server ready https={servers[0].server_address[1]} http={servers[1].server_address[1]}")
    while not stop.wait(0.5):
        pass
    for s in servers:
        s.shutdown()
        s.server_close()
    log("maker-server stopped")


if __name__ == "__main__":
    main()
