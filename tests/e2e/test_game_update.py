"""Game updates with the real launcher: a release rebuilt from the installed one with byte
ranges from a real static host (nginx), hosts that answer ranges badly or not at all, and
an update cut short by kill -9 at each step or by a full disk. The installed release stays
whole throughout: the next start, offline too, runs the old release or the new one."""

import hashlib
import json
import shutil
import struct
import subprocess
import sys
import unittest
import zipfile

from support import (LiveDeploymentTest, BUILD, UserHome, demo_game_exe, launcher_exe, require_programs,
                     start_launcher, wait_for_game_runs, wait_for_quiet, wait_for_status, wait_for_window, wait_until)
from support.paths import REPO
from support.tmpfs import SmallTmpfs

sys.path.insert(0, str(REPO / "tests" / "support"))
import nginx_host  # noqa: E402

GAME_ENV = {"QV_DEMO_GAME_SECONDS": "1"}
DATA_MIB = 24
SHOTS = BUILD / "e2e-screenshots"


def tree(folder):
    """Every file below folder, by its path relative to it, with its SHA-1."""
    return {p.relative_to(folder).as_posix(): hashlib.sha1(p.read_bytes()).hexdigest()
            for p in sorted(folder.rglob("*")) if p.is_file() and not p.is_symlink()}


def directory_offset(data):
    """Where the central directory of the archive `data` starts (no ZIP64, no comment)."""
    return struct.unpack_from("<I", data, len(data) - 22 + 16)[0]


def is_chunked(data):
    """Whether the archive carries a chunk index: its trailer just before the directory."""
    return data[directory_offset(data) - 8:directory_offset(data)] == b"QVCHUNK1"


def kept_archive(archive):
    """What the install folder keeps of `archive`: a chunked one hollow (its directory and end
    at their places, zeros before them), another maker's whole."""
    data = archive.read_bytes()
    if is_chunked(data):
        data = bytes(directory_offset(data)) + data[directory_offset(data):]
    return data


def release_tree(archive, manifest):
    """What the install folder holds once `archive` is installed: its files, what it keeps of
    the archive, and version.json."""
    files = {}
    with zipfile.ZipFile(archive) as z:
        for info in z.infolist():
            if not info.is_dir():
                files[info.filename] = hashlib.sha1(z.read(info)).hexdigest()
    files[archive.name] = hashlib.sha1(kept_archive(archive)).hexdigest()
    files["version.json"] = hashlib.sha1(json.dumps(manifest, separators=(",", ":")).encode()).hexdigest()
    return files


def to_write(archive, installed=None):
    """What installing `archive` writes: itself and its files that `installed` lacks as they are."""
    kept = set()
    if installed is not None:
        with zipfile.ZipFile(installed) as z:
            kept = {(i.filename, i.CRC, i.compress_type, i.compress_size, i.file_size) for i in z.infolist()}
    with zipfile.ZipFile(archive) as z:
        unpacked = sum(i.file_size for i in z.infolist()
                       if not i.is_dir() and (i.filename, i.CRC, i.compress_type, i.compress_size, i.file_size) not in kept)
    return archive.stat().st_size + unpacked


def size_text(n):
    """A size as the status line shows it."""
    if n >= 1e9:
        return f"{n / 1e9:.1f} GB"
    if n >= 1e6:
        return f"{round(n / 1e6)} MB"
    return f"{max(1, round(n / 1e3))} KB"


class GameUpdateTest(LiveDeploymentTest):
    @classmethod
    def setUpClass(cls):
        require_programs("nginx", "tesseract", "import", "convert")
        cls.exe = launcher_exe()
        cls.game = demo_game_exe()
        super().setUpClass()
        cls.nginx = nginx_host.start(cls.deploy.root)
        cls.nginx_one_range = nginx_host.start(cls.deploy.root, max_ranges=1)
        cls.nginx_no_ranges = nginx_host.start(cls.deploy.root, max_ranges=0)
        # Slow enough that a kill lands while the update's ranges arrive.
        cls.nginx_slow = nginx_host.start(cls.deploy.root, total_rate=64 << 10)

        # Hosts that answer ranges with no end (tests/support/range_server.py).
        cls.hostile = subprocess.Popen([sys.executable, str(REPO / "tests" / "support" / "range_server.py"),
                                        "--root", str(cls.deploy.root)], stdout=subprocess.PIPE, text=True)
        line = cls.hostile.stdout.readline()
        if not line.startswith("PORT "):
            cls.hostile.kill()
            raise RuntimeError(f"range_server.py did not start: {line!r}")
        cls.hostile_url = f"http://127.0.0.1:{int(line.split()[1])}"

    @classmethod
    def tearDownClass(cls):
        for host in (cls.nginx, cls.nginx_one_range, cls.nginx_no_ranges, cls.nginx_slow):
            host.stop()
        cls.hostile.kill()
        cls.hostile.wait()
        super().tearDownClass()

    def setUp(self):
        self.server.set_fault("none")
        self.programs = []

    # -- helpers -------------------------------------------------------------------------

    def new_home(self):
        home = UserHome()
        self.addCleanup(home.cleanup)
        self.addCleanup(wait_for_quiet, home, self.programs)
        return home

    def start(self, home, env=None):
        program = start_launcher(self.exe, home, self.xvfb.display, {**GAME_ENV, **(env or {})})
        self.programs.append(program)
        self.addCleanup(program.stop)
        return program

    def run_to_end(self, home, env=None, timeout=120):
        launcher = self.start(home, env)
        code = launcher.wait(timeout)
        self.assertEqual(code, 0, f"the launcher did not end by itself with 0:\n{launcher.stdout()}")
        return launcher

    def status(self, pattern, name, timeout=60):
        window = wait_for_window(self.xvfb.display, "Quorvale", 30, pid=self.programs[-1].pid)
        return wait_for_status(self.xvfb.display, window, pattern, timeout, keep=SHOTS / f"{name}.png")

    def publish(self, force, base_url, plain=False):
        """1.0.0, or a later release that keeps 1.0.0's data file and changes a small part;
        chunked, or `plain` as another maker packs it."""
        later = {} if force == "1.0.0" else {"data_seed": "1.0.0", "patch_kib": 256}
        manifest = self.deploy.make_game(self.game, force, base_url, data_mib=DATA_MIB, plain=plain, **later)
        return manifest, self.deploy.archive(manifest)

    def installed_home(self, base_url, plain=False):
        """A player with 1.0.0 installed from base_url."""
        home = self.new_home()
        old, old_archive = self.publish("1.0.0", base_url, plain)
        self.run_to_end(home)
        wait_for_game_runs(home, 1, 30)
        self.assertEqual(tree(home.install_dir), release_tree(old_archive, old))
        return home, (old, release_tree(old_archive, old))

    def assert_release(self, home, *releases):
        """The install folder holds exactly one of the releases, and nothing is staged."""
        found = tree(home.install_dir)
        self.assertIn(found, [files for _, files in releases], "the install folder is a mix of releases")
        self.assertFalse((home.install_dir.parent / (home.install_dir.name + ".staging")).exists())
        return next(manifest for manifest, files in releases if files == found)

    # -- delta -----------------------------------------------------------------------------

    def test_an_update_fetches_what_changed_from_any_host_and_installs_whole(self):
        # host, how it answers ranges, at most the share of the archive it may send
        # (A host that answers one range per request is told by the whole file it starts to send
        # for several: that answer is cut off, costing a little of it.)
        cases = [
            ("nginx", self.nginx, 0.05),
            ("nginx, single ranges only", self.nginx_one_range, 0.10),
            ("nginx, no ranges", self.nginx_no_ranges, 1.01),
        ]
        for name, host, share in cases:
            with self.subTest(host=name):
                home, _ = self.installed_home(host.url)
                new, archive = self.publish("1.0.1", host.url)
                mark = host.mark()
                launcher = self.run_to_end(home)
                wait_for_game_runs(home, 2, 30)
                self.assertEqual(tree(home.install_dir), release_tree(archive, new))
                sent = sum(r.body_bytes for r in host.requests(mark) if archive.name in r.uri)
                size = archive.stat().st_size
                self.assertLessEqual(sent, share * size, f"{sent} of {size} bytes sent:\n{launcher.stdout()}")
                # At rest the game is on the disk once: the kept archive is a hole but for its directory.
                kept = home.install_dir / archive.name
                self.assertLess(kept.stat().st_blocks * 512, size / 20)
                if host is self.nginx:
                    # The next update too goes by the installed files alone.
                    newer, archive = self.publish("1.0.2", host.url)
                    mark = host.mark()
                    launcher = self.run_to_end(home)
                    wait_for_game_runs(home, 3, 30)
                    self.assertEqual(tree(home.install_dir), release_tree(archive, newer))
                    sent = sum(r.body_bytes for r in host.requests(mark) if archive.name in r.uri)
                    self.assertLessEqual(sent, share * size, f"{sent} of {size} bytes sent:\n{launcher.stdout()}")
                if host is self.nginx_no_ranges:
                    # The answer to the first range request is the whole archive, and is kept.
                    self.assertEqual(len([r for r in host.requests(mark) if archive.name in r.uri]), 1)
                    self.assertEqual(sent, size)

    def test_a_host_that_sends_the_wrong_bytes_for_a_range_ends_in_the_whole_download(self):
        home, _ = self.installed_home(self.server.http_url)
        new, archive = self.publish("1.0.1", self.server.http_url)
        self.server.set_fault("wrong-range")
        asked = len(self.server.requests(f"/files/{archive.name}", "GET"))
        self.run_to_end(home)
        wait_for_game_runs(home, 2, 30)
        self.assertEqual(tree(home.install_dir), release_tree(archive, new))
        # Ranges first; whatever they gave away, the whole archive then.
        answers = [r.status for r in self.server.requests(f"/files/{archive.name}", "GET")[asked:]]
        self.assertEqual(answers[0], "206", answers)
        self.assertEqual(answers[-1], "200", answers)

    def test_the_update_size_is_shown(self):
        # What is fetched and what is written, said before the download, for a first install
        # and for the update that follows.
        # (The status stays up the second between the download and the check.)
        home = self.new_home()
        _, old_archive = self.publish("1.0.0", self.nginx.url)
        self.start(home)
        shown = self.status(r"Downloading the game \(\d+ MB, \d+ MB to write\)", "install-size", 60)
        self.assertIn(f"Downloading the game ({size_text(old_archive.stat().st_size)}, "
                      f"{size_text(to_write(old_archive))} to write)", shown)
        wait_for_game_runs(home, 1, 60)
        self.programs[-1].wait(60)
        _, archive = self.publish("1.0.1", self.nginx.url)
        self.start(home)
        shown = self.status(r"Downloading update \(\d+ (KB|MB), \d+ MB to write\)", "update-size", 60)
        self.assertIn(f", {size_text(to_write(archive, old_archive))} to write)", shown)
        self.programs[-1].wait(120)
        # The host's own figures, exact.
        self.assertIn(f"writes {to_write(archive, old_archive)};", home.launcher_log())

    def test_a_rebuild_that_fails_its_digest_is_downloaded_whole_and_keeps_the_players_files(self):
        # Another maker's archive (no chunk index: kept whole, matched by entries), damaged
        # where the new release shares its data (a power cut left zeroed pages in it): the
        # rebuilt archive cannot match, and the whole download that follows must still treat
        # the installed release as the base of the install.
        home, _ = self.installed_home(self.nginx.url, plain=True)
        new, archive = self.publish("1.0.1", self.nginx.url, plain=True)
        kept = next(p for p in home.install_dir.iterdir() if p.suffix == ".zip")
        with zipfile.ZipFile(kept) as z:
            largest = max(z.infolist(), key=lambda i: i.compress_size)
        with open(kept, "r+b") as f:
            f.seek(largest.header_offset + largest.compress_size // 2)
            f.write(b"\0" * 4096)
        players = {"saves/slot1.sav": b"level 7", "settings.ini": b"volume=3\n"}
        for name, data in players.items():
            (home.install_dir / name).parent.mkdir(parents=True, exist_ok=True)
            (home.install_dir / name).write_bytes(data)
        self.run_to_end(home)
        wait_for_game_runs(home, 2, 30)
        # The rebuild first, then the whole download of the same archive.
        log = home.launcher_log()
        rebuilt = log.find(f'download_update ["{self.nginx.url}/files/{archive.name}"')
        self.assertGreaterEqual(rebuilt, 0, log)
        self.assertGreater(log.find(f'download_whole ["{self.nginx.url}/files/{archive.name}"', rebuilt), rebuilt, log)
        expected = release_tree(archive, new)
        expected.update({name: hashlib.sha1(data).hexdigest() for name, data in players.items()})
        self.assertEqual(tree(home.install_dir), expected)

    def test_a_host_whose_answers_never_end_costs_a_bounded_wait_and_a_game_still_starts(self):
        # host mode, whether the update still arrives (whole) or the installed release plays
        cases = [("endless", True), ("epilogue", True), ("partheads", True), ("trickle", False)]
        for mode, updated in cases:
            with self.subTest(host=mode):
                home, old = self.installed_home(self.nginx.url)
                new, archive = self.publish("1.0.1", f"{self.hostile_url}/{mode}")
                launcher = self.run_to_end(home, timeout=90)
                wait_for_game_runs(home, 2, 30)
                if updated:
                    self.assertEqual(tree(home.install_dir), release_tree(archive, new), launcher.stdout())
                else:
                    self.assertEqual(tree(home.install_dir), old[1], launcher.stdout())

    # -- an update cut short ----------------------------------------------------------------

    def test_an_update_killed_at_any_step_leaves_the_old_or_the_new_release_to_play(self):
        home, old = self.installed_home(self.nginx.url)
        template = home.root / "installed"
        shutil.copytree(home.data_home, template, symlinks=True)
        new_manifest, new_archive = self.publish("1.0.1", self.nginx_slow.url)
        new = (new_manifest, release_tree(new_archive, new_manifest))
        staged_archive = home.install_dir.parent / (home.install_dir.name + ".staging") / new_archive.name
        # "download": kill -9 while the ranges arrive; the others: where the host kills its own
        # process (test builds only), each step of the staged install.
        steps = ["download", "staged", "ready", "swap:1", "swap:2", "swap:5", "swapped", "done"]
        for step in steps:
            with self.subTest(step=step):
                shutil.rmtree(home.data_home)
                shutil.copytree(template, home.data_home, symlinks=True)
                if step == "download":
                    launcher = self.start(home)
                    wait_until(lambda: staged_archive.exists(), 60, interval=0.01, what="the update's download")
                    launcher.kill()
                    self.assertNotIn("download_update done", launcher.stdout(), "the kill came after the download")
                else:
                    launcher = self.start(home, {"QV_TEST_INSTALL_STOP": step})
                    launcher.wait(120)
                self.assertNotIn("Open game", launcher.stdout())
                # The next start, with the parameter service down, plays what is installed.
                self.server.set_fault("down")
                runs = len(home.game_runs())
                self.run_to_end(home)
                wait_for_game_runs(home, runs + 1, 30)
                self.server.set_fault("none")
                got = self.assert_release(home, old, new)
                if step in ("swapped", "done"):
                    self.assertEqual(got["force"], "1.0.1", "a finished swap was undone")

    def test_an_update_that_does_not_fit_is_not_fetched_and_the_old_release_plays(self):
        home = self.new_home()
        old_manifest, old_archive = self.publish("1.0.0", self.nginx.url)
        old_mib = to_write(old_archive) / (1 << 20)
        disk = SmallTmpfs(home.install_dir.parent, int(old_mib + 16))
        self.addCleanup(disk.unmount)
        self.addCleanup(home.kill_games)  # before the unmount: a game runs from the disk
        self.run_to_end(home)
        wait_for_game_runs(home, 1, 30)
        # The next release does not fit beside the installed one.
        _, archive = self.publish("1.0.1", self.nginx.url)
        (home.install_dir / "filler").write_bytes(b"\0" * int(disk.free_mib() - 2) * (1 << 20))
        mark = self.nginx.mark()
        self.start(home)
        shown = self.status(r"disk space: \d+ MB needed, [\d.]+ (KB|MB) free\. Starting the installed version",
                            "update-disk-full", 120)
        wait_for_game_runs(home, 2, 30)
        # The figures are the host's, and only the new archive's directory was fetched.
        log = home.launcher_log()
        needed = int(log.split("the update needs ", 1)[1].split(" ", 1)[0])
        self.assertGreaterEqual(needed, to_write(archive, old_archive), log)
        self.assertIn(f"{size_text(needed)} needed", shown)
        sent = [r for r in self.nginx.requests(mark) if archive.name in r.uri]
        self.assertTrue(sent and all(r.status == 206 for r in sent), sent)
        self.assertLess(sum(r.body_bytes for r in sent), archive.stat().st_size // 10)
        (home.install_dir / "filler").unlink()
        self.assertEqual(tree(home.install_dir), release_tree(old_archive, old_manifest))


    # -- an update that cannot be finished ---------------------------------------------------

    def test_a_staging_folder_that_can_go_neither_way_is_set_aside_and_the_installed_release_plays(self):
        home, old = self.installed_home(self.nginx.url)
        staging = home.install_dir.parent / (home.install_dir.name + ".staging")
        outside = home.root / "outside"
        new_manifest, new_archive = self.publish("1.0.1", self.nginx.url)
        new = (new_manifest, release_tree(new_archive, new_manifest))

        def journal_link():
            (outside / "journal.json").write_bytes((staging / "journal.json").read_bytes())
            (staging / "journal.json").unlink()
            (staging / "journal.json").symlink_to(outside / "journal.json")

        def journal_folder():
            (staging / "journal.json").unlink()
            (staging / "journal.json" / "inside").mkdir(parents=True)

        def backup_link():
            shutil.rmtree(staging / "backup", ignore_errors=True)
            (outside / "backup").mkdir()
            (staging / "backup").symlink_to(outside / "backup")

        # what is done to the ready staging folder → what the status line says, online
        cases = [
            ("journal-link", journal_link, r"The update could not be finished"),
            ("journal-folder", journal_folder, r"The update could not be finished"),
            ("backup-link", backup_link, r"The update could not be finished"),
        ]
        for name, tamper, online_text in cases:
            for fault, shown in (("none", online_text), ("down", r"Cannot reach the game server")):
                with self.subTest(tamper=name, service=fault):
                    shutil.rmtree(outside, ignore_errors=True)
                    outside.mkdir()
                    self.server.set_fault("none")
                    self.start(home, {"QV_TEST_INSTALL_STOP": "ready"}).wait(120)
                    self.assertTrue((staging / "journal.json").exists())
                    tamper()
                    before = tree(outside)
                    self.server.set_fault(fault)
                    runs = len(home.game_runs())
                    launcher = self.start(home)
                    self.status(shown + r"\. Starting the installed version", f"set-aside-{name}-{fault}", 60)
                    self.assertEqual(launcher.wait(60), 0)
                    wait_for_game_runs(home, runs + 1, 30)
                    self.assertEqual(self.assert_release(home, old), old[0])
                    self.assertEqual(tree(outside), before, "the set-aside folder was followed through a link")
        # The next start removes what was set aside and tries the update again.
        self.server.set_fault("none")
        self.run_to_end(home)
        self.assertEqual(self.assert_release(home, new)["force"], "1.0.1")
        self.assertEqual(list(home.install_dir.parent.glob("*.aside*")), [])

    def test_a_full_disk_while_the_swap_is_recorded_plays_the_installed_release(self):
        home = self.new_home()
        old_manifest, old_archive = self.publish("1.0.0", self.nginx.url)
        disk = SmallTmpfs(home.install_dir.parent, int(old_archive.stat().st_size * 3 / (1 << 20)) + 16)
        self.addCleanup(disk.unmount)
        self.addCleanup(home.kill_games)  # before the unmount: a game runs from the disk
        self.run_to_end(home)
        wait_for_game_runs(home, 1, 30)
        old = (old_manifest, release_tree(old_archive, old_manifest))
        new_manifest, new_archive = self.publish("1.0.1", self.nginx.url)
        filler = home.install_dir.parent / "filler"
        for fault, shown in (("down", r"Cannot reach the game server"), ("none", r"Not enough disk space")):
            with self.subTest(service=fault):
                self.server.set_fault("none")
                self.start(home, {"QV_TEST_INSTALL_STOP": "ready"}).wait(120)
                # Nothing is left for the journal that says the swap has begun.
                with open(filler, "wb") as out:
                    try:
                        while True:
                            out.write(b"\0" * (1 << 16))
                            out.flush()
                    except OSError:
                        pass
                self.server.set_fault(fault)
                runs = len(home.game_runs())
                self.start(home)
                self.status(shown + r"\. Starting the installed version", f"swap-disk-full-{fault}", 60)
                wait_for_game_runs(home, runs + 1, 30)
                self.assertEqual(self.assert_release(home, old), old[0])
                filler.unlink()
        self.server.set_fault("none")
        self.run_to_end(home)
        self.assertEqual(self.assert_release(home, (new_manifest, release_tree(new_archive, new_manifest)))["force"],
                         "1.0.1")

    def test_an_archive_url_ending_in_a_name_of_the_launchers_own_installs_and_plays(self):
        # the URL's last component → the name the archive is kept under
        for last, kept in (("version.json", "version.json.zip"), ("files", "files.zip"),
                           ("quorvale-demo", "quorvale-demo.zip")):
            with self.subTest(url_ends_in=last):
                home = self.new_home()
                for n, force in enumerate(("1.0.0", "1.0.1"), start=1):
                    manifest, archive = self.publish(force, self.nginx.url)
                    shutil.copyfile(archive, self.deploy.root / "files" / last)
                    for record in manifest["download"].values():
                        record["url"] = record["url"].rsplit("/", 1)[0] + "/" + last
                    self.deploy.write_manifest(manifest)
                    self.run_to_end(home)
                    wait_for_game_runs(home, n, 30)
                    files = release_tree(archive, manifest)
                    files[kept] = files.pop(archive.name)
                    self.assertEqual(tree(home.install_dir), files)


if __name__ == "__main__":
    unittest.main()
