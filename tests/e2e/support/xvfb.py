"""A private X server for one test: Xvfb on a display number it picks itself."""

import os
import select
import subprocess
import tempfile

from .paths import require_programs


class Xvfb:
    """Xvfb with one screen of width x height x depth; use as a context manager or start()/stop()."""

    def __init__(self, width=1920, height=1080, depth=24):
        self.screen = f"{width}x{height}x{depth}"
        self.width, self.height = width, height
        self.display = None
        self.process = None

    def start(self, timeout=15):
        require_programs("Xvfb")
        # -displayfd: the server picks a free display number and writes it to us once it
        # accepts clients, so there is neither a race on the number nor a sleep.
        read_fd, write_fd = os.pipe()
        # A file, not a pipe: nobody reads the server's chatter while it runs.
        self._errors = tempfile.TemporaryFile()
        try:
            self.process = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", self.screen,
                 "-nolisten", "tcp", "-noreset"],
                pass_fds=(write_fd,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=self._errors, start_new_session=True)
            os.close(write_fd)
            write_fd = None
            number = b""
            while not number.endswith(b"\n"):
                ready, _, _ = select.select([read_fd], [], [], timeout)
                chunk = os.read(read_fd, 16) if ready else b""
                if not chunk:
                    raise RuntimeError(f"Xvfb did not start: {self._stop_and_collect()}")
                number += chunk
        finally:
            os.close(read_fd)
            if write_fd is not None:
                os.close(write_fd)
        self.display = f":{int(number)}"
        return self

    def _stop_and_collect(self):
        self.process.kill()
        self.process.wait()
        self._errors.seek(0)
        text = self._errors.read().decode(errors="replace").strip()
        self._errors.close()
        self.process = None
        return text

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process:
            self._errors.close()
        self.process = None

    def env(self):
        """The variables a client needs to reach this server."""
        return {"DISPLAY": self.display}

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
