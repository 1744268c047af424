"""The launcher's shell, driven from a real page in the real launcher under Xvfb."""

import functools
import http.server
import json
import os
import re
import signal
import socket
import tempfile
import threading
import time
import unittest
from pathlib import Path

from support import (Image, Program, UserHome, Xvfb, launcher_exe, screenshot, start_launcher, wait_for_window,
                     wait_until, window_geometry)

TEST_PAGE = "qv://localhost/test/ipc.html"
PAGES = Path(__file__).parent / "pages" / "test"


def unescaped(message):
    """A record's message as it was logged: the log writes line breaks as escapes and a
    backslash as two."""
    def one(match):
        name = match.group(1)
        return {"\\": "\\", "n": "\n", "r": "\r", "t": "\t"}.get(name) or chr(int(match.group(2), 16))
    return re.sub(r"\\(\\|n|r|t|u\{([0-9a-f]+)\})", one, message)


def reports(home, name):
    """The test page's reports of one kind, from the launcher's log."""
    found = []
    for line in home.launcher_log().splitlines():
        match = re.search(r"\]\[INFO\]\[QVlauncher\] E2E (.*)$", line)
        if match:
            report = json.loads(unescaped(match.group(1)))
            if report["name"] == name:
                found.append(report["value"])
    return found


def wait_for_report(home, name, timeout=30, count=1):
    return wait_until(lambda: reports(home, name)[count - 1] if len(reports(home, name)) >= count else None,
                      timeout, what=f"the test page's '{name}' report")


class ShellTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.xvfb = Xvfb()
        cls.xvfb.start()
        cls.exe = launcher_exe()

    @classmethod
    def tearDownClass(cls):
        cls.xvfb.stop()

    def setUp(self):
        self.home = UserHome()
        self.addCleanup(self.home.cleanup)

    def start(self, page=TEST_PAGE + "?run=commands", args=(), cwd=None):
        program = start_launcher(self.exe, self.home, self.xvfb.display, {"QV_TEST_START_URL": page}, args, cwd)
        self.addCleanup(program.stop)
        return program

    def test_window_and_command_path(self):
        self.start()
        window = wait_for_window(self.xvfb.display, "Quorvale")
        geometry = window_geometry(self.xvfb.display, window)
        self.assertEqual((geometry.width, geometry.height), (1440, 810))

        results = wait_for_report(self.home, "commands")
        self.assertEqual(results["greet"], {"ok": None})
        self.assertEqual(results["greetEvent"]["payload"], {"appPath": 'hello "quoted" \\ é'})
        self.assertEqual(results["greetEvent"]["windowLabel"], "main")
        self.assertEqual(results["notFound"], {"error": "command Greet not found"})
        self.assertEqual(results["missingKey"], {"error": "invalid args `path` for command `download_file`: "
                                                          "command download_file missing required key path"})
        self.assertEqual(results["keyOrder"]["error"][:50], "invalid args `path` for command `extract_file`: [j")
        self.assertIn("but is number", results["keyOrder"]["error"])
        self.assertIn("but is null", results["wrongType"]["error"])
        # The greeting's own record, in the exact format, in the log file.
        self.assertRegex(self.home.launcher_log(),
                         r"(?m)^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[INFO\]\[QVlauncher\] hello \"quoted\" \\\\ é$")

    def test_the_window_fits_a_small_screen(self):
        # 1440 x 810 is larger than this screen: the window shrinks to it and stays 16:9.
        with Xvfb(1280, 720) as small:
            program = start_launcher(self.exe, self.home, small.display, {"QV_TEST_START_URL": TEST_PAGE}, (), None)
            self.addCleanup(program.stop)
            window = wait_for_window(small.display, "Quorvale")

            def fitted():
                geometry = window_geometry(small.display, window)
                return geometry if geometry.width < 1440 else None

            geometry = wait_until(fitted, 10, what="the window fitted to the screen")
            self.assertLessEqual(geometry.x + geometry.width, 1280)
            self.assertLessEqual(geometry.y + geometry.height, 720)
            self.assertGreaterEqual(geometry.width, 1280 - 2, "the window uses the room the screen has")
            self.assertLessEqual(abs(geometry.width * 9 - geometry.height * 16), 16,
                                 f"{geometry.width} x {geometry.height} is not 16:9")
            program.stop()

    def test_line_breaks_from_the_page_stay_inside_one_line(self):
        program = self.start(page=TEST_PAGE + "?run=forged")
        names = wait_for_report(self.home, "forged")
        escapes = {"LF": "\\n", "CR": "\\r", "VT": "\\u{b}", "FF": "\\u{c}", "FS": "\\u{1c}", "GS": "\\u{1d}",
                   "RS": "\\u{1e}", "NEL": "\\u{85}", "LS": "\\u{2028}", "PS": "\\u{2029}"}
        self.assertEqual(sorted(names), sorted(escapes))
        texts = {name: "1.0.0" + escapes[name] + "[2026-01-05][00:00:00][ERROR][qv::update] forged " + name
                 for name in names}
        # Read as Python reads lines: every one of those characters would end one.
        out = program.stdout_path.read_bytes().decode("utf-8").splitlines()
        log = self.home.launcher_log_path.read_bytes().decode("utf-8").splitlines()
        for name, text in texts.items():
            with self.subTest(name):
                self.assertIn(text, out, "the page's diagnostic line")
                record = "][INFO][webview] " + text
                self.assertEqual(sum(line.endswith(record) for line in out), 1, "the page's record on standard output")
                self.assertEqual(sum(line.endswith(record) for line in log), 1, "the page's record in the log file")
        for line in out + log:
            self.assertFalse(line.startswith("[2026-01-05][00:00:00][ERROR]"), line)

    def test_calls_from_another_origin_are_refused(self):
        handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=str(PAGES))
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.shutdown)
        origin = f"http://127.0.0.1:{server.server_address[1]}"

        self.start(page=origin + "/foreign.html")
        wait_until(lambda: f"refused a call from origin {origin}" in self.home.launcher_log(), 30,
                   what="the refusal in the log")
        time.sleep(0.5)
        self.assertNotIn("FOREIGN CALL RAN", self.home.launcher_log())

    def test_the_window_is_black_until_the_page_paints(self):
        # A server that takes the connection and never answers: the page never paints, so
        # the window shows only what is under it, for as long as a slow first frame would.
        server = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(server.close)
        folder = tempfile.TemporaryDirectory(prefix="qv-unpainted-")
        self.addCleanup(folder.cleanup)
        self.start(page=f"http://127.0.0.1:{server.getsockname()[1]}/never.html")
        window = wait_for_window(self.xvfb.display, "Quorvale")
        for i in range(3):
            time.sleep(0.5)
            shot = Image(screenshot(self.xvfb.display, Path(folder.name) / f"unpainted-{i}.ppm", window))
            self.assertEqual((shot.width, shot.height), (1440, 810))
            light = shot.bounding_box(lambda rgb: max(rgb) > 24)
            self.assertIsNone(light, f"shot {i}: light pixels in {light}")

    def test_second_launch_hands_over_and_ends(self):
        first = self.start(page=TEST_PAGE + "?run=single-instance")
        wait_for_report(self.home, "listening")
        with tempfile.TemporaryDirectory() as cwd:
            started = time.monotonic()
            second = Program(self.exe, self.home, self.xvfb.display, ["a|b", 'say "hi"', "back\\slash"],
                             {"QV_TEST_START_URL": TEST_PAGE}, cwd=cwd, name="second")
            code = second.wait(10)
            elapsed = time.monotonic() - started
            self.assertEqual(code, 0)
            self.assertLess(elapsed, 1.0, "a second launch must end at once")
            event = wait_for_report(self.home, "single-instance")
            exe = str(self.exe)
            self.assertEqual(event["payload"], {"args": [exe, "a", "b", 'say "hi"', "back\\slash"], "cwd": cwd})
            self.assertIsNone(event["windowLabel"])
            line = f'Quorvale, ["{exe}", "a", "b", "say \\"hi\\"", "back\\\\slash"], {cwd}\n'
            wait_until(lambda: line in first.stdout(), 10, what="the second-launch line")
        self.assertEqual(second.stdout(), "")
        self.assertTrue(first.running())

        # A launcher that died leaves no lock behind: the next start is a normal one.
        os.killpg(first.pid, signal.SIGKILL)
        first.wait(10)
        self.start(page=TEST_PAGE + "?run=single-instance")
        wait_for_report(self.home, "listening", count=2)

    def test_shared_runtime_folder_and_a_long_home_path(self):
        # A runtime folder others may write to is not used; the folder of our own under
        # the data folder is far past a socket address's 108 bytes, and still works.
        shared = self.home.root / "shared-runtime"
        shared.mkdir()
        os.chmod(shared, 0o1777)
        env = {"QV_TEST_START_URL": TEST_PAGE + "?run=single-instance", "XDG_RUNTIME_DIR": str(shared)}
        first = start_launcher(self.exe, self.home, self.xvfb.display, env)
        self.addCleanup(first.stop)
        wait_for_report(self.home, "listening")
        own = self.home.data_home / "com.tandrelstudiosinc.quorvale" / "run"
        self.assertGreater(len(str(own / "com.tandrelstudiosinc.quorvale-sic.sock")), 108)
        self.assertEqual(os.listdir(shared), [])
        self.assertEqual(os.stat(own).st_mode & 0o777, 0o700)
        second = Program(self.exe, self.home, self.xvfb.display, ["again"], env, name="second")
        self.assertEqual(second.wait(10), 0)
        event = wait_for_report(self.home, "single-instance")
        self.assertEqual(event["payload"]["args"], [str(self.exe), "again"])
        self.assertTrue(first.running())

    def test_fatal_start_up_error(self):
        # A data folder that is a file: the log cannot be set up, so the launcher stops.
        blocker = self.home.root / "not-a-folder"
        blocker.write_text("")
        program = Program(self.exe, self.home, None, extra_env={"XDG_DATA_HOME": str(blocker)}, name="fatal")
        self.assertEqual(program.wait(20), 1)
        self.assertIn("Quorvale could not start: ", program.stderr())
        self.assertIn("log folder", program.stderr())

    def test_log_size_rule_at_start_up(self):
        log = self.home.launcher_log_path
        log.parent.mkdir(parents=True)
        for size, survives in ((40000, True), (40001, False)):
            log.write_bytes(b"x" * size)
            program = self.start()
            wait_until(lambda: "QVlauncher] E2E" in self.home.launcher_log(), 30, what="the page's report")
            program.stop()
            kept = log.read_bytes().startswith(b"x" * size)
            self.assertEqual(kept, survives, f"a log of {size} bytes")
            if not survives:
                self.assertTrue(log.read_bytes().startswith(b"["))


if __name__ == "__main__":
    unittest.main()
