"""Looking at a display: windows by title, their geometry, screenshots and their pixels."""

import os
import subprocess
from dataclasses import dataclass
from pathlib import Path

from .paths import require_programs
from .waiting import wait_until


def _x(display, args, check=True):
    r = subprocess.run(args, env=dict(os.environ, DISPLAY=display), stdin=subprocess.DEVNULL, capture_output=True)
    if check and r.returncode != 0:
        raise RuntimeError(f"{args[0]} failed ({r.returncode}): {r.stderr.decode(errors='replace').strip()}")
    return r


@dataclass(frozen=True)
class Geometry:
    x: int  # of the window's inside, relative to the root window
    y: int
    width: int
    height: int


def find_windows(display, title, pid=None):
    """Ids of the mapped windows whose title is exactly `title` (of process `pid` only, if given:
    the demo game's window bears the launcher's title)."""
    require_programs("xdotool")
    pattern = "^" + "".join("\\" + c if not c.isalnum() and c != " " else c for c in title) + "$"
    owner = ["--all", "--pid", str(pid)] if pid else []
    r = _x(display, ["xdotool", "search", "--onlyvisible", *owner, "--name", pattern], check=False)
    # The search ignores case; the title must match exactly.
    return [int(w) for w in r.stdout.split() if window_title(display, int(w)) == title]


def wait_for_window(display, title, timeout=20, pid=None):
    """The id of the first mapped window titled `title` (of process `pid`); TimeoutError when none appears."""
    return wait_until(lambda: (find_windows(display, title, pid) or [None])[0], timeout,
                      interval=0.1, what=f"a window titled {title!r}")


def window_title(display, window):
    """The window's title, or None when the window is gone."""
    r = _x(display, ["xdotool", "getwindowname", str(window)], check=False)
    return r.stdout.decode(errors="replace").rstrip("\n") if r.returncode == 0 else None


def window_geometry(display, window):
    """Position (inside, on the root window) and size of a window, from xwininfo."""
    require_programs("xwininfo")
    out = _x(display, ["xwininfo", "-id", str(window)]).stdout.decode()
    fields = {}
    for line in out.splitlines():
        key, _, value = line.strip().partition(":")
        fields[key] = value.strip()
    return Geometry(int(fields["Absolute upper-left X"]), int(fields["Absolute upper-left Y"]),
                    int(fields["Width"]), int(fields["Height"]))


def screenshot(display, path, window=None):
    """Saves the root window, or one window, as an image file (format from the suffix, e.g. .png)."""
    require_programs("import")
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    _x(display, ["import", "-window", "root" if window is None else str(window), str(path)])
    return path


class Image:
    """The pixels of an image file, read through ImageMagick as 8-bit RGB."""

    def __init__(self, path):
        require_programs("convert")
        r = subprocess.run(["convert", str(path), "-depth", "8", "ppm:-"], stdin=subprocess.DEVNULL,
                           capture_output=True, check=True)
        self.width, self.height, self._pixels = _parse_ppm(r.stdout)

    def pixel(self, x, y):
        """(r, g, b) at column x, row y."""
        if not (0 <= x < self.width and 0 <= y < self.height):
            raise IndexError(f"({x}, {y}) is outside {self.width} x {self.height}")
        i = (y * self.width + x) * 3
        return tuple(self._pixels[i:i + 3])

    def row(self, y):
        return [self.pixel(x, y) for x in range(self.width)]

    def column(self, x):
        return [self.pixel(x, y) for y in range(self.height)]

    def crop(self, geometry):
        """A new Image of the rectangle `geometry` (a Geometry or an (x, y, width, height) tuple)."""
        x, y, w, h = (geometry.x, geometry.y, geometry.width, geometry.height) \
            if isinstance(geometry, Geometry) else geometry
        out = bytearray()
        for row in range(y, y + h):
            start = (row * self.width + x) * 3
            out += self._pixels[start:start + w * 3]
        img = Image.__new__(Image)
        img.width, img.height, img._pixels = w, h, bytes(out)
        return img

    def bounding_box(self, predicate):
        """(x, y, width, height) of the pixels for which predicate((r, g, b)) holds, or None.
        Looks at every pixel: crop first on a full screen."""
        xs, ys = [], []
        for y in range(self.height):
            for x in range(self.width):
                if predicate(self.pixel(x, y)):
                    xs.append(x)
                    ys.append(y)
        if not xs:
            return None
        return (min(xs), min(ys), max(xs) - min(xs) + 1, max(ys) - min(ys) + 1)


def _parse_ppm(data):
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos) + 1
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    if fields[0] != b"P6" or int(fields[3]) != 255:
        raise ValueError("not an 8-bit binary PPM")
    width, height = int(fields[1]), int(fields[2])
    pixels = data[pos + 1:pos + 1 + width * height * 3]
    if len(pixels) != width * height * 3:
        raise ValueError("truncated PPM")
    return width, height, pixels
