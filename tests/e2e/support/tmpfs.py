"""A small tmpfs mounted over a folder of a test's own, so that a disk fills up for real."""

import os
import subprocess
import time
import unittest
from pathlib import Path


class SmallTmpfs:
    """Mounts a tmpfs of `mib` MiB on `path` (made if missing). Needs root: without the
    right to mount, the test is skipped, saying so."""

    def __init__(self, path, mib):
        self.path = Path(path)
        self.mounted = False
        self.path.mkdir(parents=True, exist_ok=True)
        if os.geteuid() != 0:
            raise unittest.SkipTest("a full disk needs a tmpfs, and mounting one needs root")
        r = self._mount(f"size={mib}m,mode=0755")
        if r.returncode != 0:
            raise unittest.SkipTest(f"mounting a tmpfs is not permitted here: {r.stderr.strip()}")
        self.mounted = True

    def _mount(self, options):
        return subprocess.run(["mount", "-t", "tmpfs", "-o", options, "qv-test-tmpfs", str(self.path)],
                              capture_output=True, text=True)

    def resize(self, mib):
        """Gives the disk room again, keeping what is on it."""
        r = subprocess.run(["mount", "-o", f"remount,size={mib}m", str(self.path)], capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError(f"remount failed: {r.stderr.strip()}")

    def free_mib(self):
        st = os.statvfs(self.path)
        return st.f_bavail * st.f_frsize / (1 << 20)

    def unmount(self):
        """Unmounts; a process still holding a file there gets a few seconds to let go."""
        if not self.mounted:
            return
        for _ in range(50):
            if subprocess.run(["umount", str(self.path)], capture_output=True).returncode == 0:
                self.mounted = False
                return
            time.sleep(0.1)
        subprocess.run(["umount", "-l", str(self.path)], check=True, capture_output=True)
        self.mounted = False
