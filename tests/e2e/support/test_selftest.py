"""The support library against the real tools: the maker's servers over HTTPS with the
throwaway CA (as curl sees them), the packer's output, and the display helpers with the
demo game under Xvfb."""

import base64
import hashlib
import json
import os
import subprocess
import tempfile
import time
import unittest
import urllib.error
import zipfile
from pathlib import Path

from support import (Deployment, Image, MakerServer, Program, UserHome, Xvfb, demo_game_exe, make_ca,
                     make_update_keys, require_programs, run_launcher, screenshot, start_launcher, wait_for_window,
                     window_geometry)

PARAM = "/v2/rpc/getparameter?unwrap=true"
JSON_UTF8 = "application/json; charset=utf-8"


class Curl:
    def __init__(self, ca, workdir):
        self.ca, self.workdir = ca, Path(workdir)

    def __call__(self, url, *options, data=None):
        """(curl exit code, HTTP status, headers as a lower-cased dict, body bytes)."""
        body, head = self.workdir / "body", self.workdir / "head"
        for f in (body, head):
            f.unlink(missing_ok=True)
        args = ["curl", "-sS", "--noproxy", "*", "--cacert", str(self.ca), "-o", str(body), "-D", str(head),
                "-w", "%{http_code}", *options]
        if data is not None:
            args += ["--data-binary", data]
        r = subprocess.run(args + [url], capture_output=True, text=True, timeout=60)
        headers = {}
        if head.exists():
            for line in head.read_text(errors="replace").splitlines()[1:]:
                name, _, value = line.partition(":")
                if value:
                    headers[name.strip().lower()] = value.strip()
        return r.returncode, int(r.stdout or 0), headers, body.read_bytes() if body.exists() else b""


class MakerServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_programs("curl", "openssl", "minisign")
        cls.tmp = tempfile.TemporaryDirectory(prefix="qv-support-")
        root = Path(cls.tmp.name)
        cls.pki = make_ca(root / "pki")
        cls.deploy = Deployment(root / "deploy")
        cls.game = root / "game-program"
        cls.game.write_bytes(os.urandom(300_000))
        (cls.deploy.root / "files" / "big.bin").write_bytes(os.urandom(4 << 20))
        cls.server = MakerServer(cls.deploy.root, cls.pki, https_port=0, http_port=0).start()
        cls.manifest = cls.deploy.make_game(cls.game, "1.2.3", cls.server.http_url)
        cls.curl = Curl(cls.pki / "ca.pem", root)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.tmp.cleanup()

    def tearDown(self):
        self.server.set_fault("none")

    def ask_parameter_service(self, content_type=JSON_UTF8, data=b'{"key":"version2"}', query=PARAM):
        return self.curl(self.server.https_url("api") + query, "-X", "POST", "-H", f"Content-Type: {content_type}",
                         data=data)

    def test_parameter_service_answers_the_manifest_as_text(self):
        code, status, _, body = self.ask_parameter_service()
        self.assertEqual((code, status), (0, 200))
        meta = json.loads(body)["meta"]
        self.assertIsInstance(meta, str)
        self.assertEqual(json.loads(meta), self.manifest)
        self.assertEqual(list(self.manifest), ["force", "entry", "download"])
        archive = self.deploy.archive().read_bytes()
        for platform in ("win", "mac", "linux"):
            self.assertEqual(self.manifest["download"][platform]["checksum"], hashlib.sha1(archive).hexdigest())
        with zipfile.ZipFile(self.deploy.archive()) as z:
            entry = z.getinfo("quorvale-demo/quorvale-demo-game")
            self.assertEqual(z.read(entry), self.game.read_bytes())
            self.assertEqual(entry.external_attr >> 16 & 0o777, 0o755)
        logged = self.server.requests("/v2/rpc/getparameter", "POST", 200)
        self.assertTrue(any(r.host == f"api.quorvale.localhost:{self.server.https_port}" for r in logged))

    def test_parameter_service_refuses_other_requests(self):
        cases = {
            "other query": dict(query="/v2/rpc/getparameter?unwrap=false"),
            "extra query member": dict(query=PARAM + "&x=1"),
            "spaced body": dict(data=b'{"key": "version2"}'),
            "other key": dict(data=b'{"key":"version1"}'),
            "no charset": dict(content_type="application/json"),
            "text body": dict(content_type="text/plain; charset=utf-8"),
        }
        for name, case in cases.items():
            with self.subTest(name):
                code, status, _, body = self.ask_parameter_service(**case)
                self.assertEqual((code, status), (0, 400))
                self.assertNotIn("meta", json.loads(body))
        self.assertEqual(self.curl(self.server.https_url("api") + PARAM)[1], 405)

    def test_files_over_both_schemes_with_ranges(self):
        name = self.deploy.archive().name
        data = self.deploy.archive().read_bytes()
        before = len(self.server.downloads(name))

        code, status, headers, body = self.curl(f"{self.server.http_url}/files/{name}")
        self.assertEqual((code, status, body), (0, 200, data))
        self.assertEqual(headers["content-length"], str(len(data)))

        code, status, headers, body = self.curl(f"{self.server.https_url()}/files/{name}", "-r", "1000-1999")
        self.assertEqual((code, status, body), (0, 206, data[1000:2000]))
        self.assertEqual(headers["content-range"], f"bytes 1000-1999/{len(data)}")

        _, status, _, body = self.curl(f"{self.server.https_url()}/files/{name}", "-r", "-100")
        self.assertEqual((status, body), (206, data[-100:]))
        _, status, _, body = self.curl(f"{self.server.http_url}/files/{name}", "-r", f"{len(data) - 10}-")
        self.assertEqual((status, body), (206, data[-10:]))

        # Several ranges: one multipart/byteranges answer, each part with its Content-Range.
        _, status, headers, body = self.curl(f"{self.server.https_url()}/files/{name}", "-r", "0-9,100-199,-5")
        self.assertEqual(status, 206)
        kind, _, boundary = headers["content-type"].partition("; boundary=")
        self.assertEqual(kind, "multipart/byteranges")
        expected = b"".join(b"\r\n--%s\r\nContent-Type: application/zip\r\nContent-Range: bytes %d-%d/%d\r\n\r\n%s"
                            % (boundary.encode(), a, b, len(data), data[a:b + 1])
                            for a, b in [(0, 9), (100, 199), (len(data) - 5, len(data) - 1)])
        self.assertEqual(body, expected + b"\r\n--%s--\r\n" % boundary.encode())
        # Ranges that ask for more than the file together get the whole file.
        _, status, _, body = self.curl(f"{self.server.http_url}/files/{name}", "-r", f"0-,0-{len(data) - 1}")
        self.assertEqual((status, body), (200, data))

        _, status, headers, _ = self.curl(f"{self.server.http_url}/files/{name}", "-I")
        self.assertEqual((status, headers["content-length"], headers["accept-ranges"]), (200, str(len(data)), "bytes"))

        _, status, headers, _ = self.curl(f"{self.server.http_url}/files/{name}", "-r", f"{len(data)}-")
        self.assertEqual((status, headers["content-range"]), (416, f"bytes */{len(data)}"))
        for missing in ("nothing.zip", "..%2Fmanifest.json"):
            with self.subTest(missing):
                self.assertEqual(self.curl(f"{self.server.http_url}/files/{missing}")[1], 404)

        self.assertEqual(len(self.server.downloads(name)) - before, 6)  # the HEAD and the 416 are no downloads

    def test_update_endpoint_and_signed_update(self):
        url = self.server.https_url() + "/qv.json"
        self.deploy.remove_update()
        self.assertEqual(self.curl(url)[:2], (0, 204))

        keys = Path(self.tmp.name) / "keys"
        setting = make_update_keys(keys)
        self.assertEqual(len(setting), 152)
        # minisign drops a key ID's leading zeros; the fixed-length setting writes all 16 digits.
        comment, key_line = base64.b64decode(setting).decode().splitlines()
        file_comment, file_key_line = (keys / "update.pub").read_text().splitlines()[:2]
        self.assertEqual(key_line, file_key_line)
        prefix = "untrusted comment: minisign public key "
        self.assertTrue(comment.startswith(prefix) and file_comment.startswith(prefix), (comment, file_comment))
        key_id = comment[len(prefix):]
        self.assertEqual((len(key_id), int(key_id, 16)), (16, int(file_comment[len(prefix):], 16)))
        try:
            offered = self.deploy.make_update("1.0.1", keys / "update.key", self.server.https_url(),
                                              launcher=self.game)
            code, status, _, body = self.curl(url)
            self.assertEqual((code, status), (0, 200))
            self.assertEqual(json.loads(body), offered)
            self.assertEqual(offered["version"], "1.0.1")
            time.strptime(offered["pub_date"], "%Y-%m-%dT%H:%M:%SZ")
            record = offered["platforms"]["linux-x86_64"]
            _, status, _, archive = self.curl(record["url"])
            self.assertEqual(status, 200)
            signed = self.deploy.root / "files" / "quorvale-update-1.0.1.zip"
            self.assertEqual(archive, signed.read_bytes())
            self.assertEqual(base64.b64decode(record["signature"]),
                             signed.with_name(signed.name + ".minisig").read_bytes())
            verify = subprocess.run(["minisign", "-V", "-p", str(keys / "update.pub"), "-m", str(signed)],
                                    capture_output=True, text=True)
            self.assertEqual(verify.returncode, 0, verify.stderr)
            with zipfile.ZipFile(signed) as z:
                self.assertEqual(z.namelist(), ["quorvale"])
                self.assertEqual(z.getinfo("quorvale").external_attr >> 16 & 0o777, 0o755)

            self.deploy.make_update("1.0.2", keys / "update.key", self.server.https_url(), no_installer=True)
            with zipfile.ZipFile(self.deploy.root / "files" / "quorvale-update-1.0.2.zip") as z:
                self.assertEqual(z.namelist(), ["README.txt"])
        finally:
            self.deploy.remove_update()

    def test_fault_modes_switch_at_run_time(self):
        manifest_text = (self.deploy.root / "manifest.json").read_text().strip()

        self.server.set_fault("status500")
        _, status, _, body = self.ask_parameter_service()
        self.assertEqual((status, json.loads(body)["meta"]), (500, manifest_text))

        self.server.set_fault("shape")
        _, status, _, body = self.ask_parameter_service()
        self.assertEqual((status, json.loads(body)["meta"]), (200, self.manifest))

        self.server.set_fault("down")
        code, status, _, _ = self.ask_parameter_service()
        self.assertNotEqual(code, 0)
        self.assertEqual(status, 0)
        self.assertEqual(self.server.requests("/v2/rpc/getparameter", "POST")[-1].status, "dropped")

        self.server.set_fault("cut-archive")
        name = self.deploy.archive().name
        code, status, _, body = self.curl(f"{self.server.http_url}/files/{name}")
        self.assertEqual((code, status), (18, 200))  # 18: transfer closed with bytes outstanding
        self.assertEqual(len(body), len(self.deploy.archive().read_bytes()) // 2)

        self.server.set_fault("corrupt-archive")
        code, status, _, body = self.curl(f"{self.server.http_url}/files/{name}")
        whole = self.deploy.archive().read_bytes()
        self.assertEqual((code, status, len(body)), (0, 200, len(whole)))
        self.assertEqual([i for i in range(len(whole)) if body[i] != whole[i]], [len(whole) // 2])
        # A range that starts behind the middle arrives unchanged.
        code, status, _, body = self.curl(f"{self.server.http_url}/files/{name}", "-r", f"{len(whole) // 2 + 1}-")
        self.assertEqual((status, body), (206, whole[len(whole) // 2 + 1:]))

        self.server.set_fault("none")
        self.assertEqual(self.ask_parameter_service()[:2], (0, 200))

        with self.assertRaises(urllib.error.HTTPError):
            self.server.set_fault("no-such-fault")

    def test_stuck_and_trickling_answers(self):
        # fault, request → a client with a 3 s limit gets nothing; the status the log gives
        update = lambda: self.curl(self.server.https_url() + "/qv.json", "-m", "3")
        cases = [
            ("update-stuck", update, "/qv.json", "GET", "held"),
            ("param-stuck", lambda: self.ask_parameter_service_within(3), "/v2/rpc/getparameter", "POST", "held"),
            ("update-trickle", update, "/qv.json", "GET", "dropped"),
        ]
        for fault, ask, path, method, logged in cases:
            with self.subTest(fault=fault):
                self.server.set_fault(fault)
                before = len(self.server.requests(path, method))
                started = time.monotonic()
                code, status, _, body = ask()
                self.assertEqual(code, 28)  # 28: the time limit
                self.assertGreaterEqual(time.monotonic() - started, 2.9)
                self.assertEqual((status, body), (0, b""))
                # The other endpoint answers meanwhile.
                self.assertEqual(self.curl(self.server.http_url + "/files/big.bin", "-I")[1], 200)
                found = self.server.wait_for_requests(path, before + 1, 10, method=method)
                self.assertEqual(found[-1].status, logged)

    def ask_parameter_service_within(self, seconds):
        return self.curl(self.server.https_url("api") + PARAM, "-m", str(seconds), "-X", "POST",
                         "-H", f"Content-Type: {JSON_UTF8}", data=b'{"key":"version2"}')

    def test_slow_archive_does_not_hold_up_other_requests(self):
        self.server.set_fault("slow-archive")
        slow = subprocess.Popen(["curl", "-sS", "--noproxy", "*", "-o", os.devnull,
                                 f"{self.server.http_url}/files/big.bin"])
        try:
            self.server.wait_for_requests("/files/big.bin", 1, 10)
            self.assertEqual(self.ask_parameter_service()[:2], (0, 200))
            # 4 MiB at 64 KiB per 100 ms takes over 6 s: the answer above came meanwhile.
            self.assertIsNone(slow.poll())
        finally:
            slow.kill()
            slow.wait()


class MakerServerLifeTest(unittest.TestCase):
    def test_ends_cleanly_on_sigterm_and_reports_a_taken_port(self):
        with tempfile.TemporaryDirectory(prefix="qv-support-") as tmp:
            pki = make_ca(Path(tmp) / "pki")
            first = MakerServer(Path(tmp), pki, https_port=0, http_port=0).start()
            try:
                second = MakerServer(Path(tmp), pki, https_port=first.https_port, http_port=0,
                                     log_dir=Path(tmp) / "second")
                with self.assertRaisesRegex(RuntimeError, "exited"):
                    second.start()
            finally:
                self.assertEqual(first.stop(), 0)
            self.assertEqual(first.log_lines()[-1], "maker-server stopped")


class DisplayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        try:
            cls.game = demo_game_exe()
        except FileNotFoundError as e:
            raise unittest.SkipTest(str(e))
        require_programs("Xvfb", "xdotool", "xwininfo", "import", "convert")

    def setUp(self):
        self.x = Xvfb().start()
        self.addCleanup(self.x.stop)
        self.home = UserHome()
        self.addCleanup(self.home.cleanup)

    def test_demo_game_window_is_found_measured_and_photographed(self):
        started = time.time()
        game = Program(self.game, self.home, self.x.display, args=["--seconds", "3"])
        self.addCleanup(game.stop)
        window = wait_for_window(self.x.display, "Quorvale")
        geometry = window_geometry(self.x.display, window)
        self.assertEqual((geometry.width, geometry.height), (720, 405))
        self.assertLessEqual(abs(geometry.x * 2 + geometry.width - 1920), 1)
        self.assertLessEqual(abs(geometry.y * 2 + geometry.height - 1080), 1)

        shot = Image(screenshot(self.x.display, self.home.output_dir / "root.png"))
        self.assertEqual((shot.width, shot.height), (1920, 1080))
        inside = shot.crop(geometry)
        self.assertTrue(all(c < 48 for c in inside.pixel(5, 5)), inside.pixel(5, 5))
        gold = inside.bounding_box(lambda p: p[0] > 180 and 110 < p[1] < 200 and p[2] < 120)
        self.assertIsNotNone(gold, "no title text")
        self.assertLessEqual(abs(gold[0] * 2 + gold[2] - geometry.width), 16)  # centred, give or take the spacing
        self.assertEqual(Image(screenshot(self.x.display, self.home.output_dir / "w.png", window)).width, 720)

        self.assertEqual(game.wait(20), 0)
        runs = self.home.game_runs()
        self.assertEqual([r.pid for r in runs], [game.pid])
        self.assertTrue(started - 1 <= runs[0].time <= time.time())
        # Started from the home folder, as Program starts every program.
        self.assertEqual(runs[0].folder, str(self.home.home))

    def test_timeout_stops_the_program_and_displays_are_private(self):
        with Xvfb() as other:
            self.assertNotEqual(other.display, self.x.display)
        result = run_launcher(self.game, self.home, self.x.display, timeout=1,
                              extra_env={"QV_DEMO_GAME_SECONDS": "60"})
        self.assertTrue(result.timed_out)
        self.assertIsNone(result.returncode)
        [run] = self.home.game_runs()
        self.assertFalse(Path(f"/proc/{run.pid}").exists())
        program = start_launcher(self.game, self.home, self.x.display, extra_env={"QV_DEMO_GAME_SECONDS": "1"})
        self.assertEqual(program.wait(20), 0)


if __name__ == "__main__":
    unittest.main()
