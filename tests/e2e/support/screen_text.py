"""Reading the launcher's status line off the screen, as a player would: a screenshot of
the window, the line's strip cut out, and OCR (tesseract) on it."""

import re
import subprocess
import tempfile
from pathlib import Path

from .paths import require_programs
from .waiting import wait_until
from .x11 import screenshot, window_geometry

# Where the view puts its one line of text in the 1440 x 810 window: 65 px above the middle
# sits a column of the 150 px logo, 50 px, the 16 px line, 10 px and the 20 px bar.
_COLUMN = 150 + 50 + 16 + 10 + 20
_LINE_TOP = 810 / 2 - 65 - _COLUMN / 2 + 150 + 50
# Wider than the 350 px row: a long text overflows it on both sides.
STATUS_STRIP = (320, int(_LINE_TOP) - 6, 800, 28)


def read_status(display, window, keep=None):
    """The status line as OCR reads it, whitespace collapsed. `keep`: a path for a picture of the window."""
    require_programs("import", "convert", "tesseract")
    g = window_geometry(display, window)
    x, y, w, h = STATUS_STRIP
    with tempfile.TemporaryDirectory(prefix="qv-ocr-") as tmp:
        screen = screenshot(display, Path(tmp) / "screen.ppm")
        strip = Path(tmp) / "strip.png"
        if keep:
            Path(keep).parent.mkdir(parents=True, exist_ok=True)
            subprocess.run(["convert", str(screen), "-crop", f"{g.width}x{g.height}+{g.x}+{g.y}", "+repage",
                            str(keep)], check=True, capture_output=True)
        # Amber on a dark hall: grey, inverted and enlarged, it reads as print.
        subprocess.run(["convert", str(screen), "-crop", f"{w}x{h}+{g.x + x}+{g.y + y}", "+repage",
                        "-colorspace", "gray", "-negate", "-resize", "400%", "-level", "10%,70%", str(strip)],
                       check=True, capture_output=True)
        out = subprocess.run(["tesseract", str(strip), "-", "--psm", "7"], check=True, capture_output=True,
                             text=True).stdout
    return " ".join(out.split())


def wait_for_status(display, window, pattern, timeout, keep=None):
    """Polls the status line until it matches the regular expression; returns what was read.
    TimeoutError names the last reading."""
    seen = []

    def matches():
        text = read_status(display, window, keep)
        seen.append(text)
        return text if re.search(pattern, text) else None

    try:
        return wait_until(matches, timeout, interval=0.3, what=f"the status line to match {pattern!r}")
    except TimeoutError as e:
        raise TimeoutError(f"{e}; last read: {seen[-3:]!r}") from None
