"""What the player sees when something goes wrong, and how the real launcher recovers:
installs cut short by kill -9 or a full disk, servers that are down, stuck or trickling,
damaged downloads. The status line is read off the screen."""

import hashlib
import json
import shutil
import subprocess
import time
import unittest
import zipfile

from support import (LiveDeploymentTest, BUILD, UserHome, demo_game_exe, launcher_exe,
                     require_programs, start_launcher, wait_for_game_runs, wait_for_quiet, wait_for_status,
                     wait_for_window, wait_until)
from support.tmpfs import SmallTmpfs

PARAM_PATH = "/v2/rpc/getparameter"
GAME_ENV = {"QV_DEMO_GAME_SECONDS": "1"}
# Large enough that each step of an install lasts long enough to be cut short.
BIG_MIB = 160
DATA_FILE = "quorvale-demo/data/world.pak"
# Pictures of the states the player sees, kept for a look after the run.
SHOTS = BUILD / "e2e-screenshots"
SERVER = r"Cannot reach the game server"


def size(path):
    try:
        return path.stat().st_size
    except FileNotFoundError:
        return -1


class RecoveryTest(LiveDeploymentTest):
    @classmethod
    def setUpClass(cls):
        require_programs("tesseract", "import", "convert")
        cls.exe = launcher_exe()
        cls.game = demo_game_exe()
        super().setUpClass()

    def setUp(self):
        self.server.set_fault("none")
        self.programs = []

    # -- helpers -------------------------------------------------------------------------

    def new_home(self):
        home = UserHome()
        self.addCleanup(home.cleanup)
        self.addCleanup(wait_for_quiet, home, self.programs)
        return home

    def start(self, home):
        program = start_launcher(self.exe, home, self.xvfb.display, GAME_ENV)
        self.programs.append(program)
        self.addCleanup(program.stop)
        return program

    def run_to_end(self, home, timeout=90):
        launcher = self.start(home)
        code = launcher.wait(timeout)
        self.assertEqual(code, 0, f"the launcher did not end by itself with 0:\n{launcher.stdout()}")
        return launcher

    def window(self):
        """The window of the launcher started last (the game's window bears the same title)."""
        return wait_for_window(self.xvfb.display, "Quorvale", 30, pid=self.programs[-1].pid)

    def status(self, pattern, name, timeout=60):
        """Waits until the status line on the screen matches; keeps a picture of the window."""
        return wait_for_status(self.xvfb.display, self.window(), pattern, timeout, keep=SHOTS / f"{name}.png")

    def publish(self, force, **options):
        return self.deploy.make_game(self.game, force, self.server.http_url, **options)

    def publish_archive(self, name, data):
        """Serves arbitrary bytes as the archive, with their true digest."""
        (self.deploy.root / "files" / name).write_bytes(data)
        record = {"url": f"{self.server.http_url}/files/{name}", "checksum": hashlib.sha1(data).hexdigest()}
        self.deploy.write_manifest({"force": "1.0.0", "entry": "quorvale-demo/quorvale-demo-game",
                                    "download": {"win": record, "mac": record, "linux": record}})

    def gets(self, name):
        """Whole downloads (each reads the archive's directory by range first)."""
        return len([r for r in self.server.downloads(name) if r.status == "200"])

    @staticmethod
    def marker(home):
        """What an earlier launcher left while an install was under way."""
        return home.install_dir.parent / (home.install_dir.name + ".incomplete")

    @staticmethod
    def staging(home):
        return home.install_dir.parent / (home.install_dir.name + ".staging")

    def assert_nothing_installed(self, home, manifest, out=""):
        self.assertFalse((home.install_dir / manifest["entry"]).exists(), f"the kill came after the install:\n{out}")
        self.assertFalse(home.version_file.exists(), "version.json names a release that is not installed")

    def assert_whole(self, home, manifest):
        """Every file of the archive is in the install folder, byte for byte, and the install is complete."""
        with zipfile.ZipFile(self.deploy.archive(manifest)) as z:
            for info in z.infolist():
                if info.is_dir():
                    continue
                path = home.install_dir / info.filename
                with z.open(info) as packed, open(path, "rb") as unpacked:
                    self.assertEqual(hashlib.sha1(unpacked.read()).digest(), hashlib.sha1(packed.read()).digest(),
                                     f"{info.filename} differs from the archive")
        self.assertFalse(self.marker(home).exists())
        self.assertFalse(self.staging(home).exists())

    # -- an install cut short ------------------------------------------------------------

    def test_an_install_killed_at_any_step_is_redone_at_the_next_start(self):
        manifest = self.publish("2.0.0", data_mib=BIG_MIB)
        archive_size = size(self.deploy.archive(manifest))
        name = self.deploy.archive(manifest).name
        full = BIG_MIB << 20
        # step, fault during the first start, the moment to kill it
        cases = [
            ("download", "slow-archive", lambda home, out: 0 < size(self.staging(home) / name) < archive_size),
            ("check", "none", lambda home, out: size(self.staging(home) / name) == archive_size),
            ("unpack", "none", lambda home, out: 0 < size(self.staging(home) / "files" / DATA_FILE) < full),
        ]
        for step, fault, moment in cases:
            with self.subTest(step=step):
                self.server.set_fault(fault)
                home = self.new_home()
                launcher = self.start(home)
                wait_until(lambda: moment(home, launcher.stdout()), 90, interval=0.005, what=f"the {step}")
                launcher.kill()
                out = launcher.stdout()
                self.assertNotIn("Open game", out)
                if step == "check":
                    self.assertNotIn("unzip game", out, "the kill came after the check")
                self.assert_nothing_installed(home, manifest, out)
                self.assertEqual(home.game_runs(), [])

                self.server.set_fault("none")
                before = self.gets(name)
                self.run_to_end(home)
                wait_for_game_runs(home, 1, 30)
                self.assertEqual(self.gets(name), before + 1, "the next start did not download again")
                self.assert_whole(home, manifest)

    def test_a_full_disk_is_shown_and_the_install_redone_once_there_is_room(self):
        manifest = self.publish("2.0.0", data_mib=BIG_MIB)
        archive_mib = size(self.deploy.archive(manifest)) / (1 << 20)
        name = self.deploy.archive(manifest).name
        # what the disk lacks room for → MiB of the disk: the archive, or the archive and the
        # unpacked game together. Either is known before the download, which then never starts.
        for step, mib in (("download", 48), ("unpack", int(archive_mib + BIG_MIB / 2))):
            with self.subTest(step=step):
                home = self.new_home()
                disk = SmallTmpfs(home.install_dir.parent, mib)
                self.addCleanup(disk.unmount)
                self.addCleanup(home.kill_games)  # before the unmount: a game runs from the disk
                before = self.gets(name)
                launcher = self.start(home)
                self.status(r"disk space: \d+ MB needed, \d+ MB free\. Retrying in", f"disk-full-{step}", 120)
                self.assertEqual(size(self.staging(home) / name), -1)
                self.assertNotIn("unzip game", launcher.stdout())
                self.assertEqual(self.gets(name), before, "the archive was fetched")
                launcher.kill()
                self.assert_nothing_installed(home, manifest)

                disk.resize(int(archive_mib + BIG_MIB) + 64)
                self.run_to_end(home)
                wait_for_game_runs(home, 1, 30)
                self.assert_whole(home, manifest)

    # -- servers that fail --------------------------------------------------------------

    def test_failures_are_shown_and_retried(self):
        not_a_zip = b"this archive is no ZIP at all\n" * 500
        # fault, bytes served as the archive (else the packed game), what the screen says
        cases = [
            ("down", None, SERVER + r"\. Retrying in \d+ ?s"),
            ("shape", None, SERVER + r"\. Retrying in \d+ ?s"),
            ("param-stuck", None, SERVER + r"\. Retrying in \d+ ?s"),
            ("cut-archive", None, r"The download was interrupted\. Retrying in \d+ ?s"),
            ("none", not_a_zip, r"The game could not be installed\. Retrying in \d+ ?s"),
        ]
        for fault, archive, shown in cases:
            with self.subTest(fault=fault, broken_archive=archive is not None):
                self.server.set_fault("none")
                self.publish_archive("broken.zip", archive) if archive else self.publish("1.0.0")
                self.server.set_fault(fault)
                home = self.new_home()
                asked = len(self.server.requests(PARAM_PATH, "POST"))
                launcher = self.start(home)
                started = time.monotonic()
                self.status(shown, f"retry-{fault}{'-not-a-zip' if archive else ''}")
                if fault == "param-stuck":
                    self.assertGreaterEqual(time.monotonic() - started, 14, "gave up on the service too soon")
                # It keeps trying by itself: the first pause is 5 s.
                self.server.wait_for_requests(PARAM_PATH, asked + 2, 40, method="POST")
                self.assertTrue(launcher.running())
                self.assertEqual(home.game_runs(), [])
                launcher.stop()

    def test_a_damaged_download_is_fetched_three_times_in_a_row_then_not_again_until_it_changes(self):
        manifest = self.publish("1.0.0")
        name = self.deploy.archive(manifest).name
        self.server.set_fault("corrupt-archive")
        home = self.new_home()
        before = self.gets(name)
        launcher = self.start(home)
        self.status(r"The download is damaged\. Checking for a new download in \d+ ?s", "damaged", 90)
        self.assertEqual(self.gets(name), before + 3)
        # After the slow pause the service is asked again; the same archive is not fetched.
        asked = len(self.server.requests(PARAM_PATH, "POST"))
        self.server.wait_for_requests(PARAM_PATH, asked + 1, 75, method="POST")
        time.sleep(2)
        self.assertEqual(self.gets(name), before + 3)
        self.assertNotIn("unzip game", launcher.stdout())
        self.assertTrue(launcher.running())

    def test_a_manifest_the_install_cannot_finish_with_leaves_the_installed_game_alone(self):
        self.publish("1.0.0")
        home = self.new_home()
        self.run_to_end(home)
        newer = self.publish("1.0.1")
        record = newer["download"]["linux"]
        before = {p: p.read_bytes() for p in home.install_dir.rglob("*") if p.is_file()}
        # what the service offers for this platform (with a higher force) → a wrong answer
        wrong = [
            ("no-checksum", {"url": record["url"]}),
            ("empty-url", dict(record, url="")),
            ("relative-url", dict(record, url="files/" + self.deploy.archive(newer).name)),
            ("file-url", dict(record, url="file:///etc/passwd")),
        ]
        for n, (name, offered) in enumerate(wrong, start=2):
            with self.subTest(offered=name):
                self.deploy.write_manifest(dict(newer, download={"linux": offered}))
                launcher = self.start(home)
                self.status(SERVER + r"\. Starting the installed version", f"manifest-{name}", 30)
                self.assertEqual(launcher.wait(30), 0)
                self.assertEqual(len(wait_for_game_runs(home, n, 30)), n)
                self.assertEqual({p: p.read_bytes() for p in home.install_dir.rglob("*") if p.is_file()}, before)
                self.assertFalse(self.marker(home).exists())
        # A checksum in capitals is the same digest.
        self.deploy.write_manifest(dict(newer, download={"linux": dict(record, checksum=record["checksum"].upper())}))
        self.run_to_end(home)
        wait_for_game_runs(home, len(wrong) + 2, 30)
        self.assert_whole(home, newer)
        self.assertEqual(json.loads((home.install_dir / "version.json").read_text())["force"], "1.0.1")

    def test_a_failed_answer_at_start_up_is_asked_again_and_the_update_installs(self):
        self.publish("1.0.0")
        home = self.new_home()
        self.run_to_end(home)
        for n, fault in enumerate(("param-fail-once", "shape-once"), start=2):
            with self.subTest(fault=fault):
                newer = self.publish(f"1.0.{n - 1}")
                asked = len(self.server.requests(PARAM_PATH, "POST"))
                self.server.set_fault(fault)
                launcher = self.run_to_end(home)
                wait_for_game_runs(home, n, 30)
                # The failed one, the page's own at once, and the one after the unpack.
                self.assertEqual(len(self.server.requests(PARAM_PATH, "POST")), asked + 3)
                self.assertIn("asking again", launcher.stdout())
                self.assert_whole(home, newer)

    def test_the_unpack_never_writes_through_a_link_left_in_the_install_folder(self):
        require_programs("chattr")
        # link planted in the install folder → where it leads
        planted = [
            ("file", "quorvale-demo/README.txt"),
            ("folder", "quorvale-demo/data"),
        ]
        for kind, name in planted:
            with self.subTest(link=kind):
                self.server.set_fault("none")
                self.publish("1.0.0", data_mib=1)
                home = self.new_home()
                self.run_to_end(home)
                outside = home.root / "outside"
                outside.mkdir()
                target = outside / "notes.txt"
                if kind == "file":
                    target.write_text("the player's own text\n")
                else:
                    target = outside / "folder"
                    target.mkdir()
                link = home.install_dir / name
                shutil.rmtree(link) if link.is_dir() else link.unlink()
                link.symlink_to(target)
                # A folder the wipe cannot remove keeps the link in place for the unpack.
                game = link.parent
                if subprocess.run(["chattr", "+i", str(game)], capture_output=True).returncode != 0:
                    self.skipTest("this file system cannot make a folder immutable")
                self.addCleanup(subprocess.run, ["chattr", "-i", str(game)], check=False)
                self.publish("1.0.1", data_mib=1)
                launcher = self.start(home)
                # The swap cannot move the link out of the immutable folder: it rolls back.
                self.status(r"The update could not be finished\. (Starting the installed version|Retrying)",
                            f"planted-{kind}-link", 90)
                launcher.stop()
                self.assertEqual(sorted(p.name for p in outside.rglob("*")), sorted([target.name]))
                if kind == "file":
                    self.assertEqual(target.read_text(), "the player's own text\n")

    def test_with_the_service_down_the_installed_game_starts(self):
        self.publish("1.0.0")
        home = self.new_home()
        self.run_to_end(home)
        self.server.set_fault("down")
        launcher = self.start(home)
        self.status(SERVER + r"\. Starting the installed version", "offline", 30)
        self.assertEqual(launcher.wait(30), 0)
        self.assertEqual(len(wait_for_game_runs(home, 2, 30)), 2)

    def test_an_update_endpoint_that_hangs_or_trickles_does_not_hold_up_the_game(self):
        manifest = self.publish("1.0.0")
        home = self.new_home()
        before = self.gets(self.deploy.archive(manifest).name)
        self.run_to_end(home)
        for n, fault in enumerate(("update-stuck", "update-trickle"), start=2):
            with self.subTest(fault=fault):
                self.server.set_fault(fault)
                launched = time.time()
                self.run_to_end(home, timeout=40)
                runs = wait_for_game_runs(home, n, 30)
                self.assertLessEqual(runs[-1].time - launched, 12, f"the game started late with {fault}")
                self.assertGreaterEqual(len(self.server.requests("/qv.json", "GET")), n - 1)
        self.assertEqual(self.gets(self.deploy.archive(manifest).name), before + 1)


if __name__ == "__main__":
    unittest.main()
