#!/usr/bin/env python3
"""A static host for game archives: Debian's nginx on loopback, as any studio's web
server or CDN would serve them (byte ranges, multi-ranges, sendfile), with every
request and the bytes sent for it in an access log.

    host = nginx_host.start(root, folder, port=0, total_rate=None, max_ranges=None)
    host.url                  "http://127.0.0.1:PORT" (through the rate cap when there is one)
    host.requests(since=0)    [Request(method, uri, range, status, bytes_sent, body_bytes)]
    host.bytes_sent(since=0)  bytes sent, headers included; host.body_bytes(since=0) bodies only
    host.mark()               a position in the log, for since=
    host.stop()

`folder` holds the configuration, pid, logs and temporary paths (made when missing; a
fresh temporary folder, removed by stop(), when None). nginx runs in the foreground
(daemon off) as a child of the caller, one worker, as the current user.
`total_rate` (bytes a second) caps what all connections together receive: nginx's
limit_rate is per connection, so the cap is rate_relay.py in front of nginx.
`max_ranges` is nginx's: 0 ignores Range headers (every answer a 200), 1 answers
single ranges only (a multi-range request gets the whole file).

Run as a program it serves until SIGTERM or Ctrl-C:
    nginx_host.py ROOT [--folder F] [--port N] [--total-mbit 100] [--max-ranges N]
printing "nginx-host ready URL".
"""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
from dataclasses import dataclass
from pathlib import Path

RELAY = Path(__file__).resolve().parent / "rate_relay.py"
BARRIER = "/.qv-barrier"
_direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))


@dataclass(frozen=True)
class Request:
    method: str
    uri: str
    range: str  # the Range header as sent, "" when none
    status: int
    bytes_sent: int  # head and body
    body_bytes: int


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _config(root, folder, port, max_ranges):
    user = ""
    if os.geteuid() == 0:
        # A root master would hand the worker to "nobody", who may not read the root folder.
        import grp
        import pwd
        user = f"user {pwd.getpwuid(os.geteuid()).pw_name} {grp.getgrgid(os.getegid()).gr_name};"
    ranges = f"max_ranges {max_ranges};" if max_ranges is not None else ""
    return f"""{user}
daemon off;
worker_processes 1;
pid {folder}/nginx.pid;
error_log {folder}/error.log warn;
events {{ worker_connections 512; }}
http {{
  log_format qv escape=json '$request_method\\t$uri\\t$http_range\\t$status\\t$bytes_sent\\t$body_bytes_sent';
  access_log {folder}/access.log qv;
  sendfile on;
  tcp_nopush on;
  types {{ application/zip zip; application/json json; }}
  default_type application/octet-stream;
  client_body_temp_path {folder}/temp/body;
  proxy_temp_path {folder}/temp/proxy;
  fastcgi_temp_path {folder}/temp/fastcgi;
  uwsgi_temp_path {folder}/temp/uwsgi;
  scgi_temp_path {folder}/temp/scgi;
  {ranges}
  server {{
    listen 127.0.0.1:{port};
    root {root};
    location = {BARRIER} {{ access_log off; return 204; }}
  }}
}}
"""


class Host:
    def __init__(self, root, folder, port, total_rate, max_ranges):
        if shutil.which("nginx") is None:
            raise RuntimeError("nginx is not installed (Debian package nginx; scripts/setup installs it)")
        self._own_folder = folder is None
        self.folder = Path(tempfile.mkdtemp(prefix="qv-nginx-") if folder is None else folder).resolve()
        self.root = Path(root).resolve()
        self._nginx = self._relay = None
        (self.folder / "temp").mkdir(parents=True, exist_ok=True)
        self.log = self.folder / "access.log"
        try:
            self._start_nginx(port, max_ranges)
            self.url = self.nginx_url
            if total_rate:
                self._start_relay(total_rate)
        except BaseException:
            self.stop()
            raise

    def _start_nginx(self, port, max_ranges):
        for _ in range(20 if port == 0 else 1):
            self.nginx_port = port or _free_port()
            conf = self.folder / "nginx.conf"
            conf.write_text(_config(self.root, self.folder, self.nginx_port, max_ranges))
            self.log.write_bytes(b"")
            with open(self.folder / "nginx.stderr", "wb") as err:
                self._nginx = subprocess.Popen(["nginx", "-p", str(self.folder), "-c", str(conf),
                                                "-e", str(self.folder / "error.log")],
                                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
            self.nginx_url = f"http://127.0.0.1:{self.nginx_port}"
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and self._nginx.poll() is None:
                try:
                    _direct.open(self.nginx_url + BARRIER, timeout=2).read()
                    return
                except OSError:
                    time.sleep(0.05)
            self._end(self._nginx)
            self._nginx = None
            error = (self.folder / "nginx.stderr").read_text(errors="replace")
            if "Address already in use" not in error:
                raise RuntimeError(f"nginx did not start: {error.strip()}")
        raise RuntimeError(f"nginx could not listen on loopback: {error.strip()}")

    def _start_relay(self, rate):
        with open(self.folder / "relay.stderr", "wb") as err:
            self._relay = subprocess.Popen([sys.executable, str(RELAY), "--to", str(self.nginx_port),
                                            "--rate", str(rate)],
                                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err, text=True)
        line = self._relay.stdout.readline().split()
        if line[:2] != ["rate-relay", "ready"]:
            self._end(self._relay)
            raise RuntimeError("the rate relay did not start: "
                               + (self.folder / "relay.stderr").read_text(errors="replace").strip())
        self.url = f"http://127.0.0.1:{line[2]}"

    @staticmethod
    def _end(process):
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        if process.stdout:
            process.stdout.close()

    def stop(self):
        for process in (self._relay, self._nginx):
            if process is not None:
                self._end(process)
        self._relay = self._nginx = None
        if self._own_folder:
            shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def _settle(self):
        """With one worker, a request answered after a client has had its last byte
        comes after the log line of that client's request."""
        _direct.open(self.nginx_url + BARRIER, timeout=10).read()

    def mark(self):
        self._settle()
        return len(self.log.read_bytes().splitlines())

    def requests(self, since=0):
        self._settle()
        result = []
        for line in self.log.read_text(errors="replace").splitlines()[since:]:
            method, uri, range_, status, sent, body = line.split("\t")
            result.append(Request(method, uri, range_, int(status), int(sent), int(body)))
        return result

    def bytes_sent(self, since=0):
        return sum(r.bytes_sent for r in self.requests(since))

    def body_bytes(self, since=0):
        return sum(r.body_bytes for r in self.requests(since))


def start(root, folder=None, port=0, total_rate=None, max_ranges=None):
    return Host(root, folder, port, total_rate, max_ranges)


def main():
    p = argparse.ArgumentParser(description="Serves ROOT with nginx on loopback until stopped.")
    p.add_argument("root")
    p.add_argument("--folder")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--total-mbit", type=float, help="cap on all connections together, in Mbit/s")
    p.add_argument("--max-ranges", type=int)
    a = p.parse_args()
    host = start(a.root, a.folder, a.port, a.total_mbit * 125_000 if a.total_mbit else None, a.max_ranges)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        print(f"nginx-host ready {host.url}", flush=True)
        signal.pause()
    except KeyboardInterrupt:
        pass
    finally:
        host.stop()


if __name__ == "__main__":
    main()
