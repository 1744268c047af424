"""Reading the launcher's status line off the screen, as a player would: screenshots of
the window, the line's strip cut out, and OCR (tesseract) on it.

Taking a picture is quick and reading it is slow, so a watcher takes pictures all along
and the reader goes through every one whose status line changed: a status shown for a
moment is still read."""

import os
import re
import subprocess
import tempfile
import threading
import time
from pathlib import Path

from .paths import require_programs
from .x11 import _parse_ppm, window_geometry, window_title

# Where the view puts its one line of text in the 1440 x 810 window: 65 px above the middle
# sits a column of the 150 px logo, 50 px, the 16 px line, 10 px and the 20 px bar.
_COLUMN = 150 + 50 + 16 + 10 + 20
_LINE_TOP = 810 / 2 - 65 - _COLUMN / 2 + 150 + 50
# Wider than the 350 px row: a long text overflows it on both sides.
STATUS_STRIP = (320, int(_LINE_TOP) - 6, 800, 28)
# One thread: on a busy machine tesseract's own threads only slow it down.
_OCR_ENV = dict(os.environ, OMP_THREAD_LIMIT="1")


def _strip_bytes(ppm):
    width, height, pixels = _parse_ppm(ppm)
    x, y, w, h = STATUS_STRIP
    if width < x + w or height < y + h:
        return None
    return b"".join(pixels[((y + r) * width + x) * 3:((y + r) * width + x + w) * 3] for r in range(h))


def read_picture(ppm_path):
    """The status line of a window picture, as OCR reads it, whitespace collapsed."""
    x, y, w, h = STATUS_STRIP
    with tempfile.TemporaryDirectory(prefix="qv-ocr-") as tmp:
        strip = Path(tmp) / "strip.png"
        # Amber on a dark hall: grey, inverted, cut at the middle and enlarged, it reads as print.
        subprocess.run(["convert", str(ppm_path), "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-colorspace", "gray",
                        "-negate", "-threshold", "55%", "-resize", "300%", str(strip)], check=True, capture_output=True)
        out = subprocess.run(["tesseract", str(strip), "-", "--psm", "7"], check=True, capture_output=True,
                             text=True, env=_OCR_ENV).stdout
    return " ".join(out.split())


class StatusWatcher:
    """Takes pictures of a window until stopped or the window is gone; keeps those whose
    status line differs from the one before."""

    def __init__(self, display, window, folder):
        require_programs("import", "convert", "tesseract")
        self.display, self.window, self.folder = display, window, Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        # The window's part of the whole screen: taking the window itself can hang while it goes.
        g = window_geometry(display, window)
        self._crop = f"{g.width}x{g.height}+{g.x}+{g.y}"
        self.frames = []  # paths of the kept pictures, in order
        self.gone = False
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        last, n = None, 0
        env = dict(os.environ, DISPLAY=self.display)
        while not self._stop.is_set():
            try:
                # A window that goes while it is taken can leave import waiting for ever.
                r = subprocess.run(["import", "-window", "root", "-crop", self._crop, "-depth", "8", "ppm:-"],
                                   env=env, capture_output=True, timeout=10)
                strip = _strip_bytes(r.stdout) if r.returncode == 0 and r.stdout else None
            except (subprocess.TimeoutExpired, ValueError):
                strip = None
            if strip is None:
                # A window not yet shown cannot be taken either: only one that has gone ends the watch.
                if window_title(self.display, self.window) is None:
                    self.gone = True
                    return
                time.sleep(0.1)
                continue
            if strip != last:
                n += 1
                path = self.folder / f"frame-{n:03d}.ppm"
                path.write_bytes(r.stdout)
                with self._lock:
                    self.frames.append(path)
                last = strip
            self._stop.wait(0.15)

    def stop(self):
        self._stop.set()
        self._thread.join(10)

    def wait_for(self, pattern, timeout, keep=None):
        """Reads the kept pictures in order until one matches the regular expression; returns
        its text and saves it as `keep` (a PNG). TimeoutError names the last readings."""
        deadline = time.monotonic() + timeout
        read, seen = 0, []
        while True:
            with self._lock:
                frames = self.frames[read:]
            for frame in frames:
                read += 1
                text = read_picture(frame)
                seen.append(text)
                if re.search(pattern, text):
                    if keep:
                        Path(keep).parent.mkdir(parents=True, exist_ok=True)
                        subprocess.run(["convert", str(frame), str(keep)], check=True, capture_output=True)
                    return text
            if time.monotonic() >= deadline or (self.gone and read == len(self.frames)):
                why = "the window is gone" if self.gone else f"timed out after {timeout} s"
                raise TimeoutError(f"{why} waiting for the status line to match {pattern!r}; read: {seen[-4:]!r}")
            time.sleep(0.1)


def wait_for_status(display, window, pattern, timeout, keep=None):
    """Waits until the status line on the screen matches the regular expression; returns what was read."""
    with tempfile.TemporaryDirectory(prefix="qv-watch-") as tmp:
        watcher = StatusWatcher(display, window, tmp)
        try:
            return watcher.wait_for(pattern, timeout, keep)
        finally:
            watcher.stop()


def read_status(display, window):
    """The status line as it is now."""
    require_programs("import", "convert", "tesseract")
    with tempfile.TemporaryDirectory(prefix="qv-ocr-") as tmp:
        picture = Path(tmp) / "window.ppm"
        g = window_geometry(display, window)
        subprocess.run(["import", "-window", "root", "-crop", f"{g.width}x{g.height}+{g.x}+{g.y}", str(picture)],
                       env=dict(os.environ, DISPLAY=display), check=True, capture_output=True, timeout=10)
        return read_picture(picture)
