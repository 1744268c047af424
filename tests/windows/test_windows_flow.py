"""The launch flow of the Windows build, end to end under wine: quorvale-pipe.exe (the
launcher with its view on its standard streams) driven by the page's own script in node
(tools/node-view), against the maker's servers on loopback, with the Windows demo game.
One wine prefix of the tests' own, with its own wine server, and one launcher at a time.

Environment (tests/windows/flow.cmake sets it): QV_PIPE_LAUNCHER, QV_DEMO_GAME,
QV_WINE_RUN, QV_NODE_VIEW, QV_UPDATE_INSTALLERS, QV_FLOW_PREFIX, QV_LAUNCHER_VERSION, and
the test deployment's QV_TEST_PKI and QV_TEST_HTTPS_PORT."""

import hashlib
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
from support import TEST_PKI, Deployment, MakerServer, Program, Request, make_update_keys, wait_until  # noqa: E402
from support.maker import REQUEST  # noqa: E402
from support.tmpfs import SmallTmpfs  # noqa: E402

PARAM_PATH = "/v2/rpc/getparameter"
SERVER = "Cannot reach the game server"
BUNDLE_ID = "com.tandrelstudiosinc.quorvale"
FLOW_LINES = ("Init events", "force version", "new game", "old game", "check Version?", "Open game", "download ",
              "checkHashSum", "unzip game")
ENTRY = "quorvale-demo/quorvale-demo-game"
DATA_FILE = "quorvale-demo/data/world.pak"
UPDATE_KEYS = TEST_PKI.parent / "keys"
# A studio's game folder for the chunk path: the data file below folders whose names take
# its path in the install folder past 260 characters, one of them not ASCII.
DEEP_DATA = "/".join(["quorvale-demo", "donn\u00e9es"] + [f"niveau-{i}-" + "r\u00e9gion" * 6 for i in range(4)]
                     + ["world.pak"])
WORDS = [w.encode() for w in "the of quorvale pak world mesh texture shader bone sound level door key "
         "torch river stone gate tower 0 1 2 3 4 5 6 7 8 9".split()]
GAME_RUN = re.compile(r"^started (\d+\.\d+) pid (\d+) cwd (.*)$")


def env_path(name):
    value = os.environ.get(name)
    if not value:
        raise unittest.SkipTest(f"{name} is not set (tests/windows/flow.cmake sets it)")
    return Path(value)


def wine_tool(name):
    for folder in ("/usr/lib/wine", "/usr/lib/x86_64-linux-gnu/wine"):
        if os.access(f"{folder}/{name}", os.X_OK):
            return f"{folder}/{name}"
    raise unittest.SkipTest(f"wine's {name} is not installed")


def size(path):
    try:
        return path.stat().st_size
    except FileNotFoundError:
        return -1


def windows_path(path):
    """A path of this machine as wine's programs name it (drive Z: is the root)."""
    return "Z:" + str(path).replace("/", "\\")


def game_data(size, seed):
    """Bytes that deflate about as well as a game's packed data: the pieces go through the
    compressor, not only stored."""
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        out += b" ".join(rng.choices(WORDS, k=rng.randint(3, 14))) + (b".\n" if rng.random() < 0.2 else b", ")
    return bytes(out[:size])


def allocated(path):
    """The bytes a file or folder takes on the disk (holes take none)."""
    if path.is_file():
        return path.stat().st_blocks * 512
    return sum(p.lstat().st_blocks * 512 for p in path.rglob("*") if p.is_file() and not p.is_symlink())


SCREEN = re.compile(r'^(".*") (\d+)%$')


def steps_back(screens):
    """Where a recorded run of the view goes back, as the player would see it: a new status
    that comes in with a percentage, or a percentage of one status that falls or goes away."""
    found, status, percent = [], None, None
    for screen in screens:
        m = SCREEN.match(screen)
        text, shown = (m.group(1), int(m.group(2))) if m else (screen, None)
        if text != status:
            if shown is not None:
                found.append(f"{screen} starts with a percentage")
        elif percent is not None and (shown is None or shown < percent):
            found.append(f"{screen} after {percent}%")
        status, percent = text, shown
    return found


class Launcher(Program):
    """One run of node-view driving quorvale-pipe.exe under wine, in a process group of its own."""

    def __init__(self, test, extra_env=None):
        test.serial += 1
        self.stdout_path = test.out / f"launcher-{test.serial}.stdout"
        self.stderr_path = test.out / f"launcher-{test.serial}.stderr"
        env = dict(test.base_env)
        env.update(extra_env or {})
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen(
                ["node", str(test.node_view), "--", str(test.wine_run), str(test.exe)], env=env,
                stdin=subprocess.DEVNULL, stdout=out, stderr=err, start_new_session=True, cwd=test.out)
        self.pid = self.process.pid

    def stop(self, grace=10):
        # Whatever the launcher started (the game, an installer) goes with its group too.
        code = super().stop(grace)
        self._signal(signal.SIGKILL)
        return code

    def screens(self):
        """What the view showed, in order: the status line and its percentage."""
        return [line[6:] for line in self.stdout().splitlines() if line.startswith("view: ")]

    def diagnostics(self):
        return [line for line in self.stdout().splitlines() if line.startswith(FLOW_LINES)]


class WindowsFlowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.exe = env_path("QV_PIPE_LAUNCHER")
        cls.game = env_path("QV_DEMO_GAME")
        cls.wine_run = env_path("QV_WINE_RUN")
        cls.node_view = env_path("QV_NODE_VIEW")
        cls.installers = env_path("QV_UPDATE_INSTALLERS")
        cls.prefix = env_path("QV_FLOW_PREFIX")
        # The version this build carries (the test build overrides the project's).
        cls.version = str(env_path("QV_LAUNCHER_VERSION"))
        if not os.environ.get("DISPLAY"):
            raise unittest.SkipTest("the Windows flow needs a display (run it under xvfb-run)")
        cls.secret_key = UPDATE_KEYS / "update.key"
        make_update_keys(UPDATE_KEYS)
        cls.tmp = tempfile.TemporaryDirectory(prefix="qv-windows-flow-")
        cls.out = Path(cls.tmp.name)
        cls.serial = 0
        cls.base_env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": os.environ.get("HOME", "/root"),
            "DISPLAY": os.environ["DISPLAY"],
            "LANG": "C.UTF-8",
            "QV_WINEPREFIX": str(cls.prefix),
            "QV_DEMO_GAME_SECONDS": "1",
            "no_proxy": "*",
            "NO_PROXY": "*",
        }
        # The prefix's wine server for this display (wine-run starts one of its own for it),
        # started here, so that no launcher's process group, killed below, holds it.
        cls.wineserver = wine_tool("wineserver")
        local = subprocess.run([str(cls.wine_run), "cmd", "/c", "echo", "%LOCALAPPDATA%"], env=dict(cls.base_env),
                               stdin=subprocess.DEVNULL, capture_output=True, text=True).stdout.strip()
        if not re.match(r"^C:\\", local):
            raise RuntimeError(f"wine names no local application-data folder: {local!r}")
        cls.local = cls.prefix / "drive_c" / Path(*local[3:].split("\\"))
        # Where the game must run: its own folder, as the game names it.
        cls.entry_folder = "\\".join([local, "Tandrel Studios Inc", "Quorvale Launcher", *ENTRY.split("/")[:-1]])
        cls.deploy = Deployment()
        cls.server = MakerServer(cls.deploy.root).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.deploy.cleanup()
        subprocess.run([cls.wineserver, "-k"], env=dict(os.environ, WINEPREFIX=str(cls.prefix)),
                       stderr=subprocess.DEVNULL, check=False)
        cls.tmp.cleanup()

    def setUp(self):
        self.server.set_fault("none")
        self.deploy.remove_update()
        self.new_player()

    # -- the player ----------------------------------------------------------------------

    @property
    def install_dir(self):
        return self.local / "Tandrel Studios Inc" / "Quorvale Launcher"

    @property
    def marker(self):
        return self.install_dir.parent / "Quorvale Launcher.incomplete"

    @property
    def staging(self):
        return self.install_dir.parent / "Quorvale Launcher.staging"

    @property
    def log_file(self):
        return self.local / BUNDLE_ID / "logs" / "Quorvale.log"

    @property
    def programs(self):
        return self.local / "Programs" / "Quorvale"

    def new_player(self):
        """Forgets what an earlier test's launcher left in the prefix: a first start."""
        for folder in (self.local / "Tandrel Studios Inc", self.local / BUNDLE_ID, self.programs):
            shutil.rmtree(folder, ignore_errors=True)
        self.game_log = self.out / f"game-runs-{self.id().rsplit('.', 1)[1]}.log"
        self.game_log.unlink(missing_ok=True)
        self.mark()

    def mark(self):
        """From now on only requests that come after this count."""
        self.log_mark = len(self.server.log_lines())

    def requests(self, path, method):
        found = []
        for line in self.server.log_lines()[self.log_mark:]:
            m = REQUEST.match(line)
            if m and Request(*m.groups()).path == path and m.group(2) == method:
                found.append(Request(*m.groups()))
        return found

    def game_starts(self):
        """(time, working folder) of each start of the demo game."""
        try:
            lines = self.game_log.read_text(encoding="utf-8").splitlines()
        except FileNotFoundError:
            return []
        return [(float(m.group(1)), m.group(3)) for m in map(GAME_RUN.match, lines) if m]

    def game_runs(self):
        return [when for when, _ in self.game_starts()]

    def wait_for_game_runs(self, n, timeout=60):
        """The times of at least n starts; each must have run in the entry's own folder, not
        in the launcher's, where a game that reads its data by relative paths finds nothing."""
        starts = wait_until(lambda: (found := self.game_starts()) and len(found) >= n and found, timeout,
                            what=f"{n} start(s) of the demo game")
        # Windows names are case-blind.
        self.assertEqual([folder.lower() for _, folder in starts], [self.entry_folder.lower()] * len(starts))
        return [when for when, _ in starts]

    def start(self, extra_env=None):
        launcher = Launcher(self, {"QV_DEMO_GAME_LOG": windows_path(self.game_log), **(extra_env or {})})
        # Runs once the launcher has stopped: every run of the tables keeps to it.
        self.addCleanup(lambda: self.assertEqual(steps_back(launcher.screens()), [], launcher.screens()))
        self.addCleanup(launcher.stop)
        return launcher

    def run_to_end(self, timeout=120):
        launcher = self.start()
        code = launcher.wait(timeout)
        self.assertIsNotNone(code, "the launcher did not end:\n" + launcher.stdout()[-3000:])
        self.assertEqual(code, 0, launcher.stdout()[-3000:] + launcher.stderr()[-2000:])
        return launcher

    def wait_for_screen(self, launcher, pattern, timeout=90):
        def shown():
            return any(re.search(pattern, screen) for screen in launcher.screens())
        try:
            wait_until(shown, timeout, what=f"the view to show {pattern}")
        except TimeoutError:
            self.fail(f"the view never showed {pattern}: {launcher.screens()}\n{launcher.stderr()[-2000:]}")

    # -- the maker -----------------------------------------------------------------------

    def publish(self, force, **options):
        """The demo game as release `force`, with the manifest a Windows-only studio publishes."""
        return self.deploy.make_game(self.game, force, self.server.http_url, platforms=["win"], **options)

    def archive(self, manifest):
        return self.deploy.archive(manifest, platform="win")

    def gets(self, manifest):
        """Downloads of the manifest's archive since the mark."""
        return self.downloads(self.archive(manifest).name)

    def downloads(self, name):
        """Whole downloads: a download of the game reads the archive's directory by range first."""
        return sum(1 for r in self.requests(f"/files/{name}", "GET") if r.status == "200")

    def assert_installed(self, manifest):
        """Every file of the archive is in place, byte for byte, and the install is complete."""
        with zipfile.ZipFile(self.archive(manifest)) as z:
            for info in z.infolist():
                if info.is_dir():
                    continue
                with z.open(info) as packed, open(self.install_dir / info.filename, "rb") as unpacked:
                    self.assertEqual(hashlib.sha1(unpacked.read()).digest(), hashlib.sha1(packed.read()).digest(),
                                     f"{info.filename} differs from the archive")
        self.assertFalse(self.marker.exists())
        self.assertFalse(self.staging.exists())
        self.assertEqual(json.loads((self.install_dir / "version.json").read_text())["force"], manifest["force"])

    # -- installs ------------------------------------------------------------------------

    def test_a_fresh_install_starts_the_game_and_the_next_start_opens_it_at_once(self):
        manifest = self.publish("1.0.0")
        self.assertEqual(list(manifest["download"]), ["win"])
        first = self.run_to_end()
        self.assertEqual(len(self.wait_for_game_runs(1)), 1)
        self.assertEqual(first.diagnostics()[:3], ["Init events", "force version 1.0.0", "new game"])
        self.assertIn("Open game", first.diagnostics())
        # The entry gets the Windows suffix; the archive stays beside it.
        self.assertTrue((self.install_dir / (ENTRY + ".exe")).is_file())
        self.assertTrue(self.archive(manifest).name in os.listdir(self.install_dir))
        self.assert_installed(manifest)
        self.assertEqual(self.gets(manifest), 1)
        screens = first.screens()
        for status in ('"Checking..."', '"Loading..."', '"Installing..."', '"Unzip..."', '"Open..."'):
            self.assertTrue(any(s.startswith(status) for s in screens), f"{status} never shown: {screens}")
        # What it fetches and writes, said before the download and shown to its end.
        self.assertTrue(any(re.match(r'^"Downloading the game \(\d+ (KB|MB), \d+ (KB|MB) to write\)\.\.\." 100%$', s)
                            for s in screens), screens)
        # The log tells what happened: the instance, the update check, the early request,
        # each command.
        log = self.log_file.read_text(errors="replace")
        for record in ("[qv::single-instance] this is the one instance", "[qv::update] launcher update: asking",
                       "[qv::http] asking ahead of the page", "[qv::http] the page takes the answer asked ahead",
                       "[qv::commands] download_whole [", "[qv::commands] download_whole done",
                       "[qv::commands] hash_sha1 [", "[qv::commands] recover_update [",
                       "[qv::commands] install_update [", "[qv::commands] install_update done"):
            self.assertIn(record, log, f"the log lacks {record}")

        self.mark()
        second = self.run_to_end()
        self.assertEqual(second.diagnostics(),
                         ["Init events", "force version 1.0.0", "old game", "check Version? false", "Open game"])
        self.assertEqual(len(self.wait_for_game_runs(2)), 2)
        self.assertEqual(self.gets(manifest), 0, "the second start downloaded")
        self.assertEqual(len(self.requests(PARAM_PATH, "POST")), 1, "the page did not take the early answer")

    def test_a_higher_force_updates_by_delta_and_keeps_the_players_files(self):
        self.publish("1.0.0", data_mib=8)
        self.run_to_end()
        keepsake = self.install_dir / "saves" / "slot1.sav"
        keepsake.parent.mkdir()
        keepsake.write_text("the player's own file")
        new = self.publish("1.0.1", data_mib=8, data_seed="1.0.0", patch_kib=256)
        self.mark()
        result = self.run_to_end()
        self.assertIn("check Version? true", result.diagnostics())
        self.assertEqual(keepsake.read_text(), "the player's own file")
        self.assert_installed(new)
        self.assertEqual(len(self.wait_for_game_runs(2)), 2)
        # Rebuilt from the installed archive: only byte ranges of the new one were asked for.
        asked = self.requests(f"/files/{self.archive(new).name}", "GET")
        self.assertTrue(asked and all(r.status == "206" for r in asked), asked)
        self.assertTrue(any(re.match(r'^"Downloading update \(\d+ (KB|MB), \d+ MB to write\)', s) for s in result.screens()),
                        result.screens())

    def test_a_chunked_release_updates_by_the_pieces_that_changed_and_keeps_the_game_once(self):
        # 4 KiB inserted at a fifth of a 6 MiB data file: every piece after it moves.
        data = game_data(6 << 20, "chunked 1.0.0")
        at = len(data) // 5
        releases = {"1.0.0": data, "1.0.1": data[:at] + game_data(4096, "inserted") + data[at:]}
        manifests = {}
        for force, content in releases.items():
            folder = self.out / f"chunked-{force}"
            (folder / DEEP_DATA).parent.mkdir(parents=True, exist_ok=True)
            (folder / DEEP_DATA).write_bytes(content)
            shutil.copy(self.game, folder / (ENTRY + ".exe"))
            manifests[force] = manifest = self.publish(force, tree=folder, entry=ENTRY)
            if force == "1.0.0":
                self.run_to_end()
                self.assert_installed(manifest)
        old, new = manifests["1.0.0"], manifests["1.0.1"]
        self.assertGreater(len(windows_path(self.install_dir / DEEP_DATA)), 260)
        self.mark()
        result = self.run_to_end()
        self.assertIn("check Version? true", result.diagnostics())
        self.assert_installed(new)
        self.assertEqual(len(self.wait_for_game_runs(2)), 2)
        self.assertTrue(any(s.startswith('"Downloading update (') for s in result.screens()), result.screens())
        archive = self.archive(new)
        archive_size = archive.stat().st_size
        sent = sum(int(line.split()[2]) for line in self.server.log_lines()[self.log_mark:]
                   if line.startswith(f"sent /files/{archive.name} "))
        self.assertGreater(sent, 0)
        self.assertLess(sent, archive_size / 10, f"{sent} of {archive_size} bytes sent")
        # Every piece the installed files hold was compressed again to the packer's bytes.
        log = self.log_file.read_text(errors="replace")
        self.assertRegex(log, r"pieces in \d+ files? indexed; [1-9]\d* of them \(\d+ bytes\) reproduced from")
        self.assertNotIn("did not match", log)
        # At rest the game is on the disk once: of the archive only its directory takes room.
        kept = self.install_dir / archive.name
        self.assertEqual(size(kept), archive_size)
        self.assertLess(allocated(kept), archive_size / 20)
        self.assertFalse((self.install_dir / self.archive(old).name).exists())
        game = sum(len(b) for b in (releases["1.0.1"], self.game.read_bytes()))
        self.assertLess(allocated(self.install_dir), 1.1 * game)

    def test_an_install_killed_at_any_step_is_redone_at_the_next_start(self):
        manifest = self.publish("2.0.0", data_mib=96)
        archive_size = size(self.archive(manifest))
        name = self.archive(manifest).name
        full = 96 << 20
        # step, fault during the first start, the moment to kill it
        cases = [
            ("download", "slow-archive", lambda: 0 < size(self.staging / name) < archive_size),
            ("unpack", "none", lambda: 0 < size(self.staging / "files" / DATA_FILE) < full),
        ]
        for step, fault, moment in cases:
            with self.subTest(step=step):
                self.new_player()
                self.server.set_fault(fault)
                launcher = self.start()
                wait_until(moment, 120, interval=0.005, what=f"the {step}")
                launcher.kill()
                self.assertNotIn("Open game", launcher.diagnostics())
                self.assertFalse((self.install_dir / (ENTRY + ".exe")).exists(),
                                 f"the kill came after the install:\n{launcher.stdout()[-2000:]}")
                self.assertEqual(self.game_runs(), [])

                self.server.set_fault("none")
                before = self.gets(manifest)
                self.run_to_end(timeout=240)
                self.wait_for_game_runs(1)
                self.assertEqual(self.gets(manifest), before + 1)
                self.assert_installed(manifest)

    def test_a_release_that_does_not_fit_is_not_fetched(self):
        # The local application-data folder is a small tmpfs; GetDiskFreeSpaceExW under wine
        # reads the file system the folder lies on. (Mounted lower, the mount point would be
        # a reparse point to wine, which the launcher's file facilities refuse as a link.)
        # What is installed → the disk in MiB, what is shown before nothing is fetched.
        shortage = r'^"Not enough disk space: \d+ MB needed, [\d.]+ (KB|MB) free\. '
        cases = [
            ("nothing", 8, shortage + r'Retrying in \d+ s'),
            ("the release before", None, shortage + r'Starting the installed version'),
        ]
        for installed, mib, shown in cases:
            with self.subTest(installed=installed):
                self.new_player()
                old = self.publish("1.0.0", data_mib=8)
                disk = SmallTmpfs(self.local, mib or int(self.archive(old).stat().st_size * 2 / (1 << 20)) + 16)
                self.addCleanup(disk.unmount)
                (self.local / "Temp").mkdir()  # wine's %TEMP% lies there too
                manifest = old
                if mib is None:
                    first = self.run_to_end()
                    # The game notes its start on its own, after the launcher has ended.
                    try:
                        self.wait_for_game_runs(1)
                    except TimeoutError:
                        self.fail(first.stdout()[-4000:])
                    manifest = self.publish("1.0.1", data_mib=8)
                    (self.install_dir / "filler").write_bytes(b"\0" * int(disk.free_mib() - 2) * (1 << 20))
                self.mark()
                launcher = self.start()
                try:
                    self.wait_for_screen(launcher, shown)
                except AssertionError as e:
                    raise AssertionError(f"{e}\n{launcher.stdout()[-4000:]}") from None
                self.assertEqual(self.gets(manifest), 0, "the archive was fetched")
                self.assertFalse((self.staging / self.archive(manifest).name).exists())
                if mib is None:
                    self.assertEqual(launcher.wait(60), 0)
                    self.assertEqual(len(self.wait_for_game_runs(2)), 2)
                    self.assertEqual(json.loads((self.install_dir / "version.json").read_text())["force"], "1.0.0")
                launcher.stop()
                disk.unmount()

    # -- servers that fail --------------------------------------------------------------

    def test_with_the_service_down_the_installed_game_starts(self):
        self.publish("1.0.0")
        self.run_to_end()
        self.server.set_fault("down")
        launcher = self.run_to_end()
        self.assertTrue(any(s.startswith(f'"{SERVER}. Starting the installed version') for s in launcher.screens()),
                        launcher.screens())
        self.assertEqual(len(self.wait_for_game_runs(2)), 2)

    def test_a_damaged_archive_is_fetched_three_times_then_not_again_until_it_changes(self):
        manifest = self.publish("1.0.0")
        self.server.set_fault("corrupt-archive")
        launcher = self.start()
        self.wait_for_screen(launcher, r"^\"The download is damaged\. Checking for a new download in \d+ ?s")
        self.assertEqual(self.gets(manifest), 3)
        # After the slow pause the service is asked again; the same archive is not fetched.
        asked = len(self.requests(PARAM_PATH, "POST"))
        wait_until(lambda: len(self.requests(PARAM_PATH, "POST")) > asked, 90, what="the service asked again")
        time.sleep(2)
        self.assertEqual(self.gets(manifest), 3)
        self.assertNotIn("unzip game", launcher.diagnostics())
        self.assertTrue(launcher.running())
        self.assertEqual(self.game_runs(), [])

    def test_a_failed_answer_at_start_up_is_asked_again_and_the_update_installs(self):
        self.publish("1.0.0")
        self.run_to_end()
        newer = self.publish("1.0.1")
        self.mark()
        self.server.set_fault("param-fail-once")
        launcher = self.run_to_end()
        self.assertEqual(len(self.wait_for_game_runs(2)), 2)
        # The failed one (asked ahead by the host), the page's own at once, and the one after the unpack.
        self.assertEqual([r.status for r in self.requests(PARAM_PATH, "POST")], ["dropped", "200", "200"])
        self.assertIn("the manifest asked for at start-up failed; asking again", launcher.stdout())
        self.assert_installed(newer)

    def test_an_update_endpoint_that_stalls_does_not_hold_up_the_game(self):
        self.publish("1.0.0")
        self.run_to_end()
        self.server.set_fault("update-stuck")
        launched = time.time()
        self.run_to_end(timeout=60)
        runs = self.wait_for_game_runs(2)
        # The host gives the check 10 s; wine's start-up comes on top.
        self.assertLessEqual(runs[-1] - launched, 25)
        self.assertGreaterEqual(len(self.server.requests("/qv.json", "GET")), 1)

    # -- the launcher's own update --------------------------------------------------------

    def test_a_signed_update_runs_its_installer_and_the_new_files_are_in_place(self):
        # The exe installer puts quorvale-pipe.exe and a release note in place; the MSI
        # route installs the launcher's own package, made from this build at 1.0.1.
        new_builds = {"exe": ("quorvale-pipe.exe", self.installers / "quorvale-pipe.exe"),
                      "msi": ("quorvale.exe", self.installers / "programs" / "quorvale.exe")}
        powershell = self.prefix / "drive_c/windows/system32/WindowsPowerShell/v1.0/powershell.exe"
        for kind in ("exe", "msi"):
            with self.subTest(installer=kind):
                self.new_player()
                self.publish("1.0.0")
                installer = self.installers / f"launcher-update-1.0.1.{kind}"
                self.deploy.make_update("1.0.1", self.secret_key, self.server.https_url("www"),
                                        installer=installer, platform="windows-x86_64")
                if kind == "msi":
                    # A package left installed by an earlier run would only be repaired.
                    subprocess.run([str(self.wine_run), "msiexec", "/x", windows_path(installer), "/qn"],
                                   env=dict(self.base_env), stdin=subprocess.DEVNULL, capture_output=True)
                    # Wine's powershell.exe runs nothing and answers 0, so the update would
                    # "succeed" without installing: set it aside, and msiexec runs directly.
                    aside = powershell.with_name("powershell.exe.aside")
                    if powershell.exists():
                        powershell.rename(aside)
                        self.addCleanup(aside.rename, powershell)
                launcher = self.run_to_end()
                self.assertIn("should update", launcher.stdout().splitlines())
                # Compared with the version this build carries, not the project's.
                self.assertIn(f"launcher update: 1.0.1 offered, {self.version} runs: newer",
                              self.log_file.read_text(errors="replace"))
                self.assertEqual(self.downloads("quorvale-update-1.0.1.zip"), 1)
                name, new_build = new_builds[kind]
                installed = self.programs / name
                wait_until(lambda: size(installed) == size(new_build), 60, what=f"the new launcher in place ({kind})")
                self.assertEqual(installed.read_bytes(), new_build.read_bytes())
                if kind == "exe":
                    self.assertIn("1.0.1", (self.programs / "release.txt").read_text())
                else:
                    wait_until((self.programs / "licences" / "curl-LICENSE.txt").exists, 30,
                               what="the package's licence texts")
                # The launcher ended for the installer: the game was not started.
                self.assertEqual(self.game_runs(), [])
                self.deploy.remove_update()

    def test_an_update_of_the_version_it_carries_is_not_installed(self):
        self.publish("1.0.0")
        self.deploy.make_update(self.version, self.secret_key, self.server.https_url("www"),
                                installer=self.installers / "launcher-update-1.0.1.exe", platform="windows-x86_64")
        launcher = self.run_to_end()
        self.assertEqual(len(self.wait_for_game_runs(1)), 1)
        self.assertNotIn("should update", launcher.stdout().splitlines())
        self.assertIn(f"launcher update: {self.version} offered, {self.version} runs: up to date",
                      self.log_file.read_text(errors="replace"))
        self.assertEqual(self.downloads(f"quorvale-update-{self.version}.zip"), 0)
        self.assertFalse((self.programs / "release.txt").exists())


if __name__ == "__main__":
    unittest.main()
