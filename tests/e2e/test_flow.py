"""The launch flow in the real launcher under Xvfb, against the maker's servers: installs,
reinstalls and repeated downloads, and the failures on which the launcher stays open."""

import hashlib
import json
import os
import re
import time
import unittest
from pathlib import Path

from support import (Deployment, MakerServer, Request, UserHome, Xvfb, demo_game_exe, launcher_exe, start_launcher,
                     wait_for_game_runs, wait_until)

PARAM_PATH = "/v2/rpc/getparameter"
# The game closes by itself; a short life keeps finished games from piling up.
GAME_ENV = {"QV_DEMO_GAME_SECONDS": "1"}
# Standard output mixes the host's own lines and log records with the flow's diagnostics.
FLOW_LINES = ("Init events", "force version", "new game", "old game", "check Version?", "Open game", "download ",
              "checkHashSum", "unzip game", '{"event":"UNZIP_DONE"')
# How long a stalled launcher is watched for a step that must not come.
SETTLE = 2.0


def wait_for_quiet(home, programs, timeout=15):
    """Waits until the launchers' process groups (their web processes outlive them for a
    moment) and the games have ended: they write caches into the user's folders to the last."""
    def group_ended(pid):
        try:
            os.killpg(pid, 0)
        except ProcessLookupError:
            return True
        return False

    def game_ended(pid):
        try:
            return b"quorvale-demo-game" not in Path(f"/proc/{pid}/cmdline").read_bytes()
        except (FileNotFoundError, ProcessLookupError):
            return True

    try:
        wait_until(lambda: all(group_ended(p.pid) for p in programs)
                   and all(game_ended(r.pid) for r in home.game_runs()), timeout, interval=0.1)
    except TimeoutError:
        pass  # the user's cleanup stops what is left


def diagnostics(stdout):
    return [line for line in stdout.splitlines() if line.startswith(FLOW_LINES)]


def ordered(text):
    """A JSON text with every object as its list of (name, value) pairs, so order counts."""
    return json.loads(text, object_pairs_hook=list)


def is_compact(text):
    outside_strings = re.sub(r'"(?:[^"\\]|\\.)*"', '""', text)
    return not re.search(r"\s", outside_strings)


class FlowTest(unittest.TestCase):
    """One X server and one maker server for all; each test writes its own manifest and
    starts as a new user."""

    @classmethod
    def setUpClass(cls):
        cls.exe = launcher_exe()
        cls.game = demo_game_exe()
        cls.xvfb = Xvfb().start()
        cls.deploy = Deployment()
        try:
            cls.server = MakerServer(cls.deploy.root).start()
        except BaseException:
            cls.xvfb.stop()
            cls.deploy.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.deploy.cleanup()
        cls.xvfb.stop()

    def setUp(self):
        self.server.set_fault("none")
        self.programs = []
        self.home = self.new_home()
        self.mark()

    def mark(self):
        """From now on only requests that come after this count."""
        self.log_mark = len(self.server.log_lines())

    def requests(self, path, method, status=None):
        """Requests the server answered since the mark; `status` is one or more texts."""
        statuses = (status,) if isinstance(status, str) else status
        found = []
        for line in self.server.log_lines()[self.log_mark:]:
            fields = line.split()
            if fields[:1] == ["request"] and len(fields) == 6:
                r = Request(*fields[1:])
                if r.path == path and r.method == method and (statuses is None or r.status in statuses):
                    found.append(r)
        return found

    def server_said(self, start):
        """Whether the server logged a line beginning with `start` since the mark."""
        return any(line.startswith(start) for line in self.server.log_lines()[self.log_mark:])

    def new_home(self):
        home = UserHome()
        self.addCleanup(home.cleanup)
        # Runs before the cleanup above, after the launchers' own stops.
        self.addCleanup(wait_for_quiet, home, self.programs)
        return home

    def publish(self, force, base_url=None, **options):
        """Packs the demo game as release `force` and serves its manifest."""
        return self.deploy.make_game(self.game, force, base_url or self.server.http_url, **options)

    def publish_archive(self, name, data):
        """Serves arbitrary bytes as the archive, with their true digest."""
        (self.deploy.root / "files" / name).write_bytes(data)
        record = {"url": f"{self.server.http_url}/files/{name}", "checksum": hashlib.sha1(data).hexdigest()}
        manifest = {"force": "1.0.0", "entry": "quorvale-demo/quorvale-demo-game",
                    "download": {"win": record, "mac": record, "linux": record}}
        self.deploy.write_manifest(manifest)
        return manifest

    def run_to_end(self, home=None):
        """Runs the launcher until it ends by itself, with exit code 0; returns its standard output."""
        launcher = self.start(home)
        code = launcher.wait(90)
        self.assertIsNotNone(code, "the launcher did not end:\n" + launcher.stdout())
        self.assertEqual(code, 0, launcher.stdout() + launcher.stderr())
        return launcher.stdout()

    def start(self, home=None):
        program = start_launcher(self.exe, home or self.home, self.xvfb.display, GAME_ENV)
        self.programs.append(program)
        self.addCleanup(program.stop)
        return program

    def archive_gets(self, manifest):
        """Downloads of the manifest's archive since the mark."""
        return len(self.requests(f"/files/{self.deploy.archive(manifest).name}", "GET", ("200", "206")))

    # -- installs ------------------------------------------------------------------------

    def test_first_install_starts_the_game_and_a_second_start_opens_it_at_once(self):
        # The archive over HTTPS here, trusting the deployment's own CA; plain HTTP elsewhere.
        manifest = self.publish("1.0.0", self.server.https_url("files"))
        # Extra members travel into version.json untouched; an integer-like name would jump
        # to the front if the manifest were parsed and written out again.
        manifest = {"notes": "Grüße aus Tandrel", "force": manifest["force"], "10": "ten",
                    "entry": manifest["entry"], "download": manifest["download"]}
        self.deploy.write_manifest(manifest)
        sent = json.dumps(manifest)

        first = self.run_to_end()
        self.assertEqual(len(wait_for_game_runs(self.home, 1, 30)), 1)
        self.assertEqual(diagnostics(first)[:3], ["Init events", "force version 1.0.0", "new game"])
        self.assertIn("check Version? false", first.splitlines())
        self.assertEqual(self.archive_gets(manifest), 1)

        stored = self.home.version_file.read_bytes().decode("utf-8")
        self.assertEqual(ordered(stored), ordered(sent))
        self.assertTrue(is_compact(stored), stored)
        entry = self.home.install_dir / manifest["entry"]
        self.assertEqual(entry.read_bytes(), self.game.read_bytes())
        # The archive stays beside the unpacked game.
        self.assertTrue((self.home.install_dir / self.deploy.archive(manifest).name).is_file())

        second = self.run_to_end()
        self.assertEqual(diagnostics(second),
                         ["Init events", "force version 1.0.0", "old game", "check Version? false", "Open game"])
        self.assertEqual(len(wait_for_game_runs(self.home, 2, 30)), 2)
        self.assertEqual(self.archive_gets(manifest), 1, "the second start downloaded")
        self.assertEqual(self.home.version_file.read_bytes().decode("utf-8"), stored)

    def test_a_higher_force_wipes_the_install_directory_and_reinstalls(self):
        old = self.publish("1.0.0")
        self.run_to_end()
        keepsake = self.home.install_dir / "saves" / "slot1.sav"
        keepsake.parent.mkdir()
        keepsake.write_text("the player's own file")

        new = self.publish("1.0.1")
        result = self.run_to_end()
        self.assertIn("check Version? true", result.splitlines())
        self.assertFalse(keepsake.parent.exists(), "the wipe left the player's folder")
        self.assertFalse((self.home.install_dir / self.deploy.archive(old).name).exists())
        self.assertEqual(json.loads(self.home.version_file.read_text())["force"], "1.0.1")
        self.assertEqual(self.archive_gets(new), 1)
        self.assertEqual(len(wait_for_game_runs(self.home, 2, 30)), 2)

    def test_an_error_status_with_a_good_body_is_used(self):
        manifest = self.publish("1.0.0")
        self.server.set_fault("status500")
        self.run_to_end()
        # One pass before the download and one after unpacking.
        self.assertEqual(len(self.requests(PARAM_PATH, "POST", "500")), 2)
        self.assertEqual(len(self.requests(PARAM_PATH, "POST")), 2)
        self.assertEqual(self.archive_gets(manifest), 1)
        wait_for_game_runs(self.home, 1, 30)

    def test_a_wrong_checksum_downloads_again_and_again(self):
        wrong = "0123456789abcdef0123456789abcdef01234567"
        manifest = self.publish("1.0.0", checksum_override=wrong)
        launcher = self.start()
        name = self.deploy.archive(manifest).name
        wait_until(lambda: self.archive_gets(manifest) >= 3, 60, what="three downloads of the archive")
        launcher.stop()

        digest = hashlib.sha1(self.deploy.archive(manifest).read_bytes()).hexdigest()
        archive = self.home.install_dir / name
        lines = diagnostics(launcher.stdout())
        self.assertIn(f"checkHashSum {archive} {digest} {wrong}", lines)
        self.assertGreaterEqual(sum(line.startswith("download ") for line in lines), 3)
        self.assertNotIn("unzip game", lines)
        self.assertEqual(self.home.game_runs(), [])

    # -- failures that leave the launcher open ---------------------------------------------

    def test_failures_stall_the_flow_with_the_launcher_open(self):
        not_a_zip = b"this archive is no ZIP at all\n" * 500
        # fault, bytes served as the archive (else the packed game), the sign that the flow
        # got as far as it can, the flow's last diagnostic, archive GETs.
        cases = [
            ("down", None, lambda out: self.requests(PARAM_PATH, "POST", "dropped"), "Init events", 0),
            ("shape", None, lambda out: self.requests(PARAM_PATH, "POST", "200"), "Init events", 0),
            ("cut-archive", None, lambda out: self.server_said("cut "), "download ", 1),
            ("none", not_a_zip, lambda out: "unzip game" in diagnostics(out), "unzip game", 1),
        ]
        for fault, archive, reached, last, gets in cases:
            with self.subTest(fault=fault, broken_archive=archive is not None):
                self.server.set_fault("none")
                manifest = self.publish_archive("broken.zip", archive) if archive else self.publish("1.0.0")
                self.server.set_fault(fault)
                self.mark()
                home = self.new_home()
                launcher = self.start(home)
                wait_until(lambda: reached(launcher.stdout()), 60, what=f"the flow to reach {last!r}")
                time.sleep(SETTLE)

                self.assertTrue(launcher.running(), launcher.stdout() + launcher.stderr())
                lines = diagnostics(launcher.stdout())
                self.assertTrue(lines and lines[-1].startswith(last), lines)
                self.assertEqual(len(self.requests(PARAM_PATH, "POST")), 1, "the parameter service was asked again")
                self.assertEqual(len(self.requests(f"/files/{self.deploy.archive(manifest).name}", "GET")), gets)
                self.assertEqual(home.game_runs(), [])
                if fault in ("down", "shape"):
                    self.assertFalse(home.install_dir.exists(), "the flow went on without a manifest")
                launcher.stop()


if __name__ == "__main__":
    unittest.main()
