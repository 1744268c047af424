#!/usr/bin/env python3
"""quorvale-invoke.exe's download_file under wine behind the proxy that the per-user
Internet Settings name, as Windows' settings pages write them, against a forward proxy
and servers on loopback.

Usage: proxy_settings.py --windows EXE --wine-run SCRIPT --pki DIR --work DIR --prefix DIR

The settings go into a wine prefix of the test's own (--prefix), so no other test meets
them, and are removed again after each case. The proxy knows every host as loopback and
answers plain requests itself ("via proxy: URL"), so a host that resolves nowhere is
reached only through it, and a body tells which way a request went.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
SUPPORT = HERE.parent / "support"
SETTINGS_KEY = r"HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Internet Settings"
VALUES = ("ProxyEnable", "ProxyServer", "ProxyOverride", "AutoConfigURL")
PROXY_VARIABLES = ("http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY")

ARGS = None


def start(argv):
    """A loopback server that reports its port on its first line; the process and port."""
    process = subprocess.Popen([sys.executable] + argv, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                               text=True)
    line = process.stdout.readline()
    if not line.startswith("PORT "):
        process.kill()
        raise RuntimeError(f"{argv[0]} did not report its port")
    return process, int(line.split()[1])


def pattern(n):
    """The bytes http_test_server.py serves for /fixed/N."""
    return bytes((((i * 2654435761) & 0xFFFFFFFF) >> 13) & 0xFF for i in range(n))


def dead_port():
    """A loopback port nobody listens on."""
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ProxySettings(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = Path(ARGS.work)
        if cls.work.exists():
            shutil.rmtree(cls.work)
        cls.work.mkdir(parents=True)
        cls.record = cls.work / "proxy-requests.txt"
        cls.script = cls.work / "proxy.pac"
        cls.processes = []
        try:
            proxy, cls.proxy_port = start([str(SUPPORT / "forward_proxy.py"), "--record", str(cls.record),
                                           "--script", str(cls.script)])
            cls.processes.append(proxy)
            plain, cls.http_port = start([str(SUPPORT / "http_test_server.py")])
            cls.processes.append(plain)
            tls, cls.https_port = start([str(SUPPORT / "http_test_server.py"), "--cert",
                                         str(Path(ARGS.pki) / "server.pem"), "--key",
                                         str(Path(ARGS.pki) / "server.key")])
            cls.processes.append(tls)
        except Exception:
            cls.tearDownClass()
            raise
        cls.proxy = f"127.0.0.1:{cls.proxy_port}"
        cls.env = {k: v for k, v in os.environ.items() if k not in PROXY_VARIABLES}
        cls.env["QV_WINEPREFIX"] = ARGS.prefix

    @classmethod
    def tearDownClass(cls):
        for process in cls.processes:
            process.terminate()
            process.wait()

    def setUp(self):
        self.record.write_text("")
        self.addCleanup(self.set_settings)

    def wine(self, argv, env=None, timeout=300):
        return subprocess.run([ARGS.wine_run] + argv, cwd=self.work, env=env or self.env, capture_output=True,
                              timeout=timeout)

    def set_settings(self, **values):
        """Writes the given values and removes the others, in one registry import."""
        lines = ["REGEDIT4", "", f"[{SETTINGS_KEY}]"]
        for name in VALUES:
            value = values.get(name)
            if value is None:
                lines.append(f'"{name}"=-')
            elif isinstance(value, int):
                lines.append(f'"{name}"=dword:{value:08x}')
            else:
                lines.append(f'"{name}"="{value}"')
        (self.work / "settings.reg").write_text("\r\n".join(lines) + "\r\n")
        done = self.wine(["reg", "import", "settings.reg"])
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))

    def download(self, url, env=None):
        """download_file of `url`: whether it succeeded, and the file's bytes."""
        target = self.work / "download.bin"
        target.unlink(missing_ok=True)
        done = self.wine([ARGS.windows, "download_file", json.dumps({"url": url, "path": target.name})], env=env)
        lines = done.stdout.decode(errors="replace").replace("\r\n", "\n").splitlines()
        ok = done.returncode == 0 and lines and json.loads(lines[-1]) == {"ok": None}
        return ok, target.read_bytes() if ok else None

    def proxy_saw(self):
        return self.record.read_text().splitlines()

    def assert_via_proxy(self, url, env=None):
        ok, body = self.download(url, env)
        self.assertTrue(ok, url)
        self.assertEqual(body, b"via proxy: " + url.encode())
        self.assertIn(f"GET {url}", self.proxy_saw())

    def assert_served(self, url, size, env=None):
        ok, body = self.download(url, env)
        self.assertTrue(ok, url)
        self.assertEqual(body, pattern(size))

    def test_manual_proxy_serves_a_host_that_resolves_nowhere(self):
        self.set_settings(ProxyEnable=1, ProxyServer=self.proxy)
        self.assert_via_proxy("http://game.invalid/x.zip")
        # https goes through a tunnel, to the real server behind it.
        url = f"https://www.quorvale.localhost:{self.https_port}/fixed/5000"
        self.assert_served(url, 5000)
        self.assertIn(f"CONNECT www.quorvale.localhost:{self.https_port}", self.proxy_saw())

    def test_per_scheme_form(self):
        self.set_settings(ProxyEnable=1, ProxyServer=f"ftp=127.0.0.1:{dead_port()};https={self.proxy}")
        self.assert_served(f"http://127.0.0.1:{self.http_port}/fixed/700", 700)
        self.assertEqual(self.proxy_saw(), [])
        self.assert_served(f"https://www.quorvale.localhost:{self.https_port}/fixed/900", 900)
        self.assertEqual(self.proxy_saw(), [f"CONNECT www.quorvale.localhost:{self.https_port}"])
        # The scheme's proxy down: the request fails, it does not slip past it.
        self.set_settings(ProxyEnable=1, ProxyServer=f"http=127.0.0.1:{dead_port()};https={self.proxy}")
        self.assertEqual(self.download(f"http://127.0.0.1:{self.http_port}/fixed/700"), (False, None))

    def test_override_sends_matching_hosts_direct(self):
        direct = f"http://127.0.0.1:{self.http_port}/fixed/1000"
        self.set_settings(ProxyEnable=1, ProxyServer=self.proxy)
        self.assert_via_proxy(direct)
        self.record.write_text("")
        self.set_settings(ProxyEnable=1, ProxyServer=self.proxy, ProxyOverride="*.example;127.0.0.*;<local>")
        self.assert_served(direct, 1000)
        self.assert_served(f"http://localhost:{self.http_port}/fixed/1200", 1200)
        self.assertEqual(self.proxy_saw(), [])
        self.assert_via_proxy("http://game.invalid/x.zip")

    def test_environment_applies_only_when_nothing_is_set(self):
        env = dict(self.env, http_proxy=f"http://{self.proxy}")
        self.set_settings(ProxyEnable=0, ProxyServer=f"127.0.0.1:{dead_port()}")
        self.assert_via_proxy("http://game.invalid/x.zip", env)
        # A setting wins over the variables, a no_proxy among them included.
        env = dict(self.env, http_proxy=f"http://127.0.0.1:{dead_port()}", no_proxy="*")
        self.set_settings(ProxyEnable=1, ProxyServer=self.proxy)
        self.assert_via_proxy("http://game.invalid/y.zip", env)
        env = dict(self.env, http_proxy=f"http://{self.proxy}")
        self.set_settings(ProxyEnable=1, ProxyServer=self.proxy, ProxyOverride="127.0.0.1")
        self.record.write_text("")
        self.assert_served(f"http://127.0.0.1:{self.http_port}/fixed/800", 800, env)
        self.assertEqual(self.proxy_saw(), [])

    def test_proxy_script(self):
        self.script.write_text(
            "function FindProxyForURL(url, host) {\n"
            f'  if (dnsDomainIs(host, ".invalid")) return "PROXY {self.proxy}; DIRECT";\n'
            '  return "DIRECT";\n'
            "}\n")
        script_url = f"http://127.0.0.1:{self.proxy_port}/proxy.pac"
        self.set_settings(AutoConfigURL=script_url)
        self.assert_via_proxy("http://game.invalid/x.zip")
        self.record.write_text("")
        self.assert_served(f"http://127.0.0.1:{self.http_port}/fixed/600", 600)
        self.assertEqual(self.proxy_saw(), ["GET /proxy.pac"])
        # A script that cannot be fetched leaves the manual proxy in charge.
        self.set_settings(AutoConfigURL=f"http://127.0.0.1:{dead_port()}/proxy.pac", ProxyEnable=1,
                          ProxyServer=self.proxy)
        self.assert_via_proxy("http://game.invalid/z.zip")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    for name in ("--windows", "--wine-run", "--pki", "--work", "--prefix"):
        parser.add_argument(name, required=True)
    ARGS, rest = parser.parse_known_args()
    # The programs run in the work folder: every path must hold from there.
    for name in ("windows", "wine_run", "pki", "work", "prefix"):
        setattr(ARGS, name, str(Path(getattr(ARGS, name)).resolve()))
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
