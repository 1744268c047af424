"""The launch flow in the real launcher under Xvfb, against the maker's servers: installs
and reinstalls. What a failure shows and how the flow recovers: test_recovery."""

import json
import re
import unittest

from support import (LiveDeploymentTest, Request, UserHome, demo_game_exe, launcher_exe, start_launcher,
                     wait_for_game_runs, wait_for_quiet)

PARAM_PATH = "/v2/rpc/getparameter"
# The game closes by itself; a short life keeps finished games from piling up.
GAME_ENV = {"QV_DEMO_GAME_SECONDS": "1"}
# Standard output mixes the host's own lines and log records with the flow's diagnostics.
FLOW_LINES = ("Init events", "force version", "new game", "old game", "check Version?", "Open game", "download ",
              "checkHashSum", "unzip game", '{"event":"UNZIP_DONE"')


def diagnostics(stdout):
    return [line for line in stdout.splitlines() if line.startswith(FLOW_LINES)]


def ordered(text):
    """A JSON text with every object as its list of (name, value) pairs, so order counts."""
    return json.loads(text, object_pairs_hook=list)


def is_compact(text):
    outside_strings = re.sub(r'"(?:[^"\\]|\\.)*"', '""', text)
    return not re.search(r"\s", outside_strings)


class FlowTest(LiveDeploymentTest):
    """One X server and one maker server for all; each test writes its own manifest and
    starts as a new user."""

    @classmethod
    def setUpClass(cls):
        cls.exe = launcher_exe()
        cls.game = demo_game_exe()
        super().setUpClass()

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

    def game_runs(self, n):
        """Waits for n starts of the game; each must have run in the entry's own folder,
        not in the launcher's (the player's home here), where a game that reads its data
        by relative paths finds nothing."""
        runs = wait_for_game_runs(self.home, n, 30)
        entry_folder = (self.home.install_dir / self.deploy.manifest()["entry"]).parent
        self.assertEqual([r.folder for r in runs], [str(entry_folder)] * len(runs))
        return runs

    def archive_gets(self, manifest):
        """Whole downloads of the manifest's archive since the mark (each reads the archive's
        directory by range first, for the figures it says)."""
        return len(self.requests(f"/files/{self.deploy.archive(manifest).name}", "GET", ("200",)))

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
        self.assertEqual(len(self.game_runs(1)), 1)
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

        self.mark()
        second = self.run_to_end()
        self.assertEqual(diagnostics(second),
                         ["Init events", "force version 1.0.0", "old game", "check Version? false", "Open game"])
        self.assertEqual(len(self.game_runs(2)), 2)
        self.assertEqual(self.archive_gets(manifest), 0, "the second start downloaded")
        # The launcher asks ahead of the page, and the page takes that answer.
        self.assertEqual(len(self.requests(PARAM_PATH, "POST")), 1)
        self.assertEqual(self.home.version_file.read_bytes().decode("utf-8"), stored)

    def test_a_higher_force_updates_the_install_in_place_and_keeps_the_players_files(self):
        old = self.publish("1.0.0")
        self.run_to_end()
        keepsake = self.home.install_dir / "saves" / "slot1.sav"
        keepsake.parent.mkdir()
        keepsake.write_text("the player's own file")

        new = self.publish("1.0.1")
        result = self.run_to_end()
        self.assertIn("check Version? true", result.splitlines())
        # Only what the old release installed is replaced or removed.
        self.assertEqual(keepsake.read_text(), "the player's own file")
        self.assertFalse((self.home.install_dir / self.deploy.archive(old).name).exists())
        self.assertTrue((self.home.install_dir / self.deploy.archive(new).name).is_file())
        self.assertEqual(json.loads(self.home.version_file.read_text())["force"], "1.0.1")
        self.assertGreaterEqual(len(self.requests(f"/files/{self.deploy.archive(new).name}", "GET", ("200", "206"))), 1)
        self.assertEqual(len(self.game_runs(2)), 2)

    def test_an_error_status_with_a_good_body_is_used(self):
        manifest = self.publish("1.0.0")
        self.server.set_fault("status500")
        output = self.run_to_end()
        # The request sent at start-up takes no error status, so the page asks at once
        # itself; then one pass before the download and one after unpacking.
        self.assertEqual(len(self.requests(PARAM_PATH, "POST", "500")), 3, output)
        self.assertEqual(len(self.requests(PARAM_PATH, "POST")), 3)
        self.assertIn("the manifest asked for at start-up failed; asking again", output)
        self.assertEqual(self.archive_gets(manifest), 1)
        self.game_runs(1)


if __name__ == "__main__":
    unittest.main()
