"""The launcher's self-update under Xvfb, against the maker's servers: a signed newer build
replaces the running program, and an update without an installer leaves the launcher
waiting once the game has started."""

import os
import shutil
import signal
import stat
import tempfile
import time
import unittest
from pathlib import Path

from support import (TEST_PKI, Deployment, MakerServer, UserHome, Xvfb, demo_game_exe, launcher_exe,
                     make_update_keys, require_programs, start_launcher, wait_for_game_runs, wait_until)

UPDATE_KEYS = TEST_PKI.parent / "keys"  # the key pair whose public half the test build carries


def processes_of(program):
    """Pids of the processes that run `program` (also after its file was replaced)."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            exe = os.readlink(entry / "exe")
        except OSError:
            continue
        if exe == str(program) or exe == f"{program} (deleted)":
            found.append(int(entry.name))
    return found


def stop_all(program):
    for pid in processes_of(program):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


class UpdateTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_programs("Xvfb", "minisign")
        cls.exe = launcher_exe()
        cls.game = demo_game_exe()
        cls.secret_key = UPDATE_KEYS / "update.key"
        make_update_keys(UPDATE_KEYS)
        cls.xvfb = Xvfb()
        cls.xvfb.start()

    @classmethod
    def tearDownClass(cls):
        cls.xvfb.stop()

    def setUp(self):
        self.home = UserHome()
        self.addCleanup(self.home.cleanup)
        self.deploy = Deployment()
        self.addCleanup(self.deploy.cleanup)
        self.server = MakerServer(self.deploy.root).start()
        self.addCleanup(self.server.stop)
        self.deploy.make_game(self.game, "1.0.0", self.server.https_url("www"))

    def launch(self, exe):
        program = start_launcher(exe, self.home, self.xvfb.display)
        self.addCleanup(program.stop)
        return program

    def test_a_newer_signed_build_replaces_the_program_and_starts(self):
        folder = Path(tempfile.mkdtemp(prefix="qv-update-e2e-"))
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        copy = folder / "quorvale"
        shutil.copy2(self.exe, copy)
        self.addCleanup(stop_all, copy)
        before = copy.stat()
        self.deploy.make_update("v1.0.1", self.secret_key, self.server.https_url("www"), launcher=self.exe)

        old = self.launch(copy)
        self.assertEqual(old.wait(90), 0, old.stderr())
        self.assertGreaterEqual(len(self.server.downloads("quorvale-update-v1.0.1.zip")), 1)
        # From now on the endpoint has nothing newer, so the new build goes on to the game.
        self.deploy.remove_update()

        # Only a new build can start the game: the old one ended in the update. Had it
        # started while the old one held the single instance, it would have handed over
        # and ended without doing anything.
        wait_for_game_runs(self.home, 1, 90)
        wait_until(lambda: not processes_of(copy), 30, what="the new build to end")
        self.assertGreaterEqual(self.server.count("/qv.json", status=204), 1)

        after = copy.stat()
        self.assertNotEqual(after.st_ino, before.st_ino, "replaced by a rename")
        self.assertTrue(after.st_mode & stat.S_IXUSR)
        self.assertEqual(copy.read_bytes(), self.exe.read_bytes())
        self.assertEqual(list(folder.iterdir()), [copy], "nothing left beside the program")
        self.assertIn("replaced " + str(copy), self.home.launcher_log())

    def test_a_copy_that_a_cut_left_beside_the_program_goes_at_the_next_start(self):
        folder = Path(tempfile.mkdtemp(prefix="qv-update-e2e-"))
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        copy = folder / "quorvale"
        shutil.copy2(self.exe, copy)
        self.addCleanup(stop_all, copy)
        # Written, flushed, never renamed over the program: the power went in between.
        leftover = folder / ".quorvale.update-Ab3dE9"
        leftover.write_bytes(self.exe.read_bytes()[:4096])
        # Names the update step never gives its copy, and a link, are not its to remove.
        others = [folder / ".quorvale.update-short", folder / ".other.update-Ab3dE9", folder / "quorvale.update-Ab3dE9"]
        for other in others:
            other.write_bytes(b"not a copy of ours\n")
        outside = folder / "outside"
        outside.write_bytes(b"named by a link\n")
        link = folder / ".quorvale.update-L1nk00"
        link.symlink_to(outside)

        self.launch(copy)
        wait_for_game_runs(self.home, 1, 90)
        self.assertFalse(leftover.exists())
        for other in others + [outside]:
            self.assertTrue(other.exists(), other)
        self.assertTrue(link.is_symlink())
        self.assertIn("removed the leftover copy " + str(leftover), self.home.launcher_log())

    def test_an_update_without_installer_leaves_the_launcher_waiting(self):
        self.deploy.make_update("1.0.1", self.secret_key, self.server.https_url("www"), no_installer=True)
        launcher = self.launch(self.exe)
        wait_for_game_runs(self.home, 1, 90)
        self.assertEqual(len(self.server.downloads("quorvale-update-1.0.1.zip")), 1)
        # The flow stays on "Updating launcher..." instead of ending the launcher.
        time.sleep(3)
        self.assertTrue(launcher.running(), launcher.stderr())
        lines = launcher.stdout().splitlines()
        self.assertIn("should update", lines)
        # The install completed ("Please, restart the app manually") and the pass went
        # on at once: a failed install would have written its error in between.
        # The host's own line that the window shows may fall anywhere in between.
        after = [line for line in lines[lines.index("should update") + 1:] if "showing the window" not in line]
        self.assertTrue(after and after[0].startswith("force version"), after[:1])


if __name__ == "__main__":
    unittest.main()
