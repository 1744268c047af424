"""A user of our own for each test: fresh home and XDG folders, and the programs run as that user."""

import os
import re
import signal
import subprocess
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

from .paths import BUNDLE_ID
from .waiting import wait_until

# Passed through from the test runner's environment; everything else is left behind,
# so the user's session bus, proxy settings and folders never reach the program.
PASS_THROUGH = {"PATH", "LANG", "LC_ALL", "LD_LIBRARY_PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                "LIBGL_ALWAYS_SOFTWARE", "GALLIUM_DRIVER", "G_DEBUG", "G_MESSAGES_DEBUG"}
PASS_THROUGH_PREFIXES = ("WEBKIT_", "QV_TEST_")

GAME_RUN = re.compile(r"^started (\d+\.\d+) pid (\d+) cwd (.*)$")


@dataclass(frozen=True)
class GameRun:
    time: float
    pid: int
    folder: str  # its working folder


class UserHome:
    """Fresh HOME, XDG_DATA_HOME, XDG_STATE_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME and
    XDG_RUNTIME_DIR (mode 0700) under one temporary folder. Reuse one UserHome across
    launcher runs to model the same user starting the launcher again."""

    def __init__(self, root=None):
        self._tmp = None
        if root is None:
            self._tmp = tempfile.TemporaryDirectory(prefix="qv-user-")
            root = self._tmp.name
        self.root = Path(root)
        self.home = self.root / "home"
        self.data_home = self.home / ".local" / "share"
        self.state_home = self.home / ".local" / "state"
        self.config_home = self.home / ".config"
        self.cache_home = self.home / ".cache"
        self.runtime_dir = self.root / "runtime"
        self.output_dir = self.root / "output"
        for d in (self.data_home, self.state_home, self.config_home, self.cache_home, self.output_dir):
            d.mkdir(parents=True, exist_ok=True)
        self.runtime_dir.mkdir(mode=0o700, exist_ok=True)
        os.chmod(self.runtime_dir, 0o700)
        self.game_log = self.root / "game-runs.log"

    # -- where the launcher puts things -----------------------------------------------

    @property
    def install_dir(self):
        return self.data_home / "Tandrel Studios Inc" / "Quorvale Launcher"

    @property
    def version_file(self):
        return self.install_dir / "version.json"

    @property
    def launcher_log_path(self):
        return self.data_home / BUNDLE_ID / "logs" / "Quorvale.log"

    def launcher_log(self):
        """The launcher's log file, "" when it has none yet."""
        try:
            return self.launcher_log_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    # -- the demo game ------------------------------------------------------------------

    def game_runs(self):
        """Each start of the demo game noted in this user's game log."""
        try:
            lines = self.game_log.read_text().splitlines()
        except FileNotFoundError:
            return []
        return [GameRun(float(m.group(1)), int(m.group(2)), m.group(3)) for m in map(GAME_RUN.match, lines) if m]

    def kill_games(self):
        """Ends demo games that this user started and that still run (they are detached from the launcher)."""
        for run in self.game_runs():
            try:
                # The pid may have been reused since the game noted it.
                if b"quorvale-demo-game" not in Path(f"/proc/{run.pid}/cmdline").read_bytes():
                    continue
                os.kill(run.pid, signal.SIGTERM)
            except (FileNotFoundError, ProcessLookupError, PermissionError):
                pass

    # -- environment --------------------------------------------------------------------

    def env(self, display=None, extra=None):
        env = {k: v for k, v in os.environ.items() if k in PASS_THROUGH or k.startswith(PASS_THROUGH_PREFIXES)}
        env.setdefault("PATH", "/usr/bin:/bin")
        env.setdefault("LANG", "C.UTF-8")
        env.update({
            "HOME": str(self.home),
            "XDG_DATA_HOME": str(self.data_home),
            "XDG_STATE_HOME": str(self.state_home),
            "XDG_CONFIG_HOME": str(self.config_home),
            "XDG_CACHE_HOME": str(self.cache_home),
            "XDG_RUNTIME_DIR": str(self.runtime_dir),
            "QV_DEMO_GAME_LOG": str(self.game_log),
            "GDK_BACKEND": "x11",
            "NO_AT_BRIDGE": "1",
            "no_proxy": "*",
            "NO_PROXY": "*",
        })
        if display:
            env["DISPLAY"] = display
        env.update(extra or {})
        return env

    def cleanup(self):
        self.kill_games()
        if self._tmp:
            # A web process of a launcher that just ended may still write its caches here.
            for _ in range(40):
                try:
                    self._tmp.cleanup()
                    break
                except OSError:
                    time.sleep(0.25)
            else:
                self._tmp.cleanup()
            self._tmp = None


@dataclass
class Result:
    returncode: int  # None when the program was stopped at the time limit
    timed_out: bool
    stdout: str
    stderr: str


class Program:
    """One program run as the user of a UserHome in its own process group, its output
    captured to files in home.output_dir (named after `name` and a sequence number)."""

    _serial = 0

    def __init__(self, exe, home, display=None, args=(), extra_env=None, cwd=None, name=None):
        Program._serial += 1
        stem = f"{name or Path(exe).name}-{Program._serial}"
        self.stdout_path = home.output_dir / f"{stem}.stdout"
        self.stderr_path = home.output_dir / f"{stem}.stderr"
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen(
                [str(exe), *map(str, args)], env=home.env(display, extra_env), cwd=str(cwd or home.home),
                stdin=subprocess.DEVNULL, stdout=out, stderr=err, start_new_session=True)
        self.pid = self.process.pid

    def running(self):
        return self.process.poll() is None

    def wait(self, timeout):
        """The exit code, or None when the program still runs after timeout seconds."""
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self, grace=5):
        """SIGTERM to the program's process group, SIGKILL after grace seconds; returns the exit code."""
        if self.process.poll() is None:
            self._signal(signal.SIGTERM)
            try:
                self.process.wait(grace)
            except subprocess.TimeoutExpired:
                self._signal(signal.SIGKILL)
                self.process.wait()
        return self.process.returncode

    def kill(self):
        """SIGKILL to the program's process group at once, as a crash or a power cut would end it."""
        self._signal(signal.SIGKILL)
        self.process.wait()
        return self.process.returncode

    def _signal(self, sig):
        try:
            os.killpg(self.pid, sig)
        except ProcessLookupError:
            pass

    def stdout(self):
        return self.stdout_path.read_text(errors="replace")

    def stderr(self):
        return self.stderr_path.read_text(errors="replace")

    def result(self, timed_out=False):
        return Result(None if timed_out else self.process.returncode, timed_out, self.stdout(), self.stderr())

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def start_launcher(exe, home, display, extra_env=None, args=(), cwd=None):
    """Starts the launcher as home's user on display and returns the running Program."""
    return Program(exe, home, display, args, extra_env, cwd, name="launcher")


def run_launcher(exe, home, display, timeout, extra_env=None, args=(), cwd=None):
    """Runs the launcher until it ends or timeout seconds pass (then it is stopped); returns a Result."""
    program = start_launcher(exe, home, display, extra_env, args, cwd)
    if program.wait(timeout) is None:
        program.stop()
        return program.result(timed_out=True)
    return program.result()


def wait_for_game_runs(home, n, timeout):
    """Waits until the demo game has noted at least n starts for home's user; returns them."""
    def enough():
        runs = home.game_runs()
        return runs if len(runs) >= n else None

    return wait_until(enough, timeout, what=f"{n} start(s) of the demo game")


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
