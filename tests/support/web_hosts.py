#!/usr/bin/env python3
"""The web servers and caches studios put game archives on, each Debian's own, started on
loopback with a configuration of its own (never the system's service), behind
rate_relay.py, which counts what the host sends and may add a round trip and a rate cap.

    web_hosts.py KIND --root ROOT --folder F [--rtt SECONDS] [--mbit M]

KIND: apache (httpd with its stock limits, MaxRanges 200 among them), lighttpd, varnish
(the cache in front of tests/support/nginx_host.py's nginx, with its stock settings),
busybox (busybox httpd), nginx. Prints "PORT <n>" (the relay's) once the host answers,
serves until SIGTERM, and then writes the bytes the host sent to clients to F/sent; on
SIGUSR1, the bytes so far (F/sent is then replaced whole).
F holds the configuration and logs (made when missing).
"""

import argparse
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import nginx_host  # noqa: E402

_direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))
APACHE_MODULES = Path("/usr/lib/apache2/modules")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def worker_user():
    """As root the servers hand their workers to another user; Debian's packages make these."""
    if os.geteuid() != 0:
        return None
    for name in ("www-data", "nobody"):
        try:
            return pwd.getpwnam(name).pw_name
        except KeyError:
            pass
    return None


def apache(root, folder, port):
    user = worker_user()
    modules = "\n".join(f"LoadModule {m}_module {APACHE_MODULES}/mod_{m}.so"
                        for m in ("mpm_event", "authz_core", "mime"))
    conf = folder / "httpd.conf"
    conf.write_text(f"""{modules}
ServerRoot {folder}
ServerName 127.0.0.1
Listen 127.0.0.1:{port}
PidFile {folder}/httpd.pid
Mutex file:{folder}
ErrorLog {folder}/error.log
LogFormat "%s %O \\"%{{Range}}i\\"" counted
CustomLog {folder}/access.log counted
{f"User {user}" if user else ""}
{f"Group {user}" if user else ""}
TypesConfig /etc/mime.types
DocumentRoot {root}
<Directory />
  Require all granted
</Directory>
""")
    return [shutil.which("apache2") or "/usr/sbin/apache2", "-f", str(conf), "-DFOREGROUND"]


def lighttpd(root, folder, port):
    user = worker_user()
    conf = folder / "lighttpd.conf"
    conf.write_text(f"""server.document-root = "{root}"
server.bind = "127.0.0.1"
server.port = {port}
{f'server.username = "{user}"' if user else ""}
{f'server.groupname = "{user}"' if user else ""}
mimetype.assign = (".zip" => "application/zip", ".json" => "application/json")
""")
    return [shutil.which("lighttpd") or "/usr/sbin/lighttpd", "-D", "-f", str(conf)]


def busybox(root, folder, port):
    return [shutil.which("busybox") or "/bin/busybox", "httpd", "-f", "-p", f"127.0.0.1:{port}", "-h", str(root)]


def varnish(backend_port, folder, port):
    return [shutil.which("varnishd") or "/usr/sbin/varnishd", "-F", "-a", f"127.0.0.1:{port}",
            "-b", f"127.0.0.1:{backend_port}", "-n", str(folder / "varnish"), "-s", "malloc,512m",
            "-T", "none"]


def wait_until_served(url, process, what, log):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"{what} ended at its start: {log.read_text(errors='replace')[-2000:]}")
        try:
            _direct.open(url, timeout=2).read()
            return
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"{what} answers {e.code} for {url}: may its workers read the folder?") from e
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"{what} does not answer")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("kind", choices=["apache", "lighttpd", "varnish", "busybox", "nginx"])
    p.add_argument("--root", required=True)
    p.add_argument("--folder", required=True)
    p.add_argument("--rtt", type=float, default=0.0)
    p.add_argument("--mbit", type=float)
    a = p.parse_args()
    root = Path(a.root).resolve()
    folder = Path(a.folder).resolve()
    folder.mkdir(parents=True, exist_ok=True)
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    processes = []
    nginx = None
    try:
        # A file the host serves, to tell that it is up: the root itself is the caller's.
        probe = next((f for f in sorted(root.rglob("*")) if f.is_file()), None)
        if probe is None:
            raise RuntimeError(f"{root} holds no file to serve")
        probe_path = "/" + probe.relative_to(root).as_posix()
        port = free_port()
        if a.kind == "nginx":
            nginx = nginx_host.start(root, folder / "nginx")
            port = nginx.nginx_port
        else:
            if a.kind == "varnish":
                nginx = nginx_host.start(root, folder / "nginx")
                command = varnish(nginx.nginx_port, folder, port)
            else:
                command = {"apache": apache, "lighttpd": lighttpd, "busybox": busybox}[a.kind](root, folder, port)
            log = folder / "server.stderr"
            with open(log, "wb") as err:
                processes.append(subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=err, stderr=err,
                                                  start_new_session=True))
            wait_until_served(f"http://127.0.0.1:{port}{probe_path}", processes[-1], a.kind, log)
        relay = [sys.executable, str(HERE / "rate_relay.py"), "--to", str(port), "--rtt", str(a.rtt),
                 "--count", str(folder / "sent")]
        if a.mbit:
            relay += ["--rate", str(a.mbit * 125_000)]
        processes.append(subprocess.Popen(relay, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True))
        line = processes[-1].stdout.readline().split()
        if line[:2] != ["rate-relay", "ready"]:
            raise RuntimeError("the relay did not start")
        relay_process = processes[-1]
        signal.signal(signal.SIGUSR1, lambda *_: relay_process.send_signal(signal.SIGUSR1))
        print(f"PORT {line[2]}", flush=True)
        while not stop:
            signal.pause()
    finally:
        for process in reversed(processes):
            nginx_host.Host._end(process)
        if nginx:
            nginx.stop()


if __name__ == "__main__":
    main()
