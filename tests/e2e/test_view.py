"""The launcher's view measured from the pixels of its window: the background, the logo
and the bar where the layout puts them, and the bar's fill following the download."""

import hashlib
import os
import re
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from support import (LiveDeploymentTest, REPO, Image, UserHome, find_windows, launcher_exe, require_programs,
                     screenshot, start_launcher, wait_for_window, wait_until, window_geometry)

ASSETS = REPO / "page" / "public" / "assets"
BACKGROUND = ASSETS / "bgr-ad00e5a3.png"
LOGO = ASSETS / "logo-59080728.png"

WINDOW = (1440, 810)
LOGO_HEIGHT = 150
BAR = (350, 20)
# The column: logo, 50 px margin, one 14 px text line, 10 px margin, the bar; its 130 px
# bottom padding lifts the content 65 px above the middle.
TEXT_LINE = 16  # "normal" line height of 14 px Arial
CONTENT_HEIGHT = LOGO_HEIGHT + 50 + TEXT_LINE + 10 + BAR[1]
CONTENT_TOP = WINDOW[1] / 2 - 65 - CONTENT_HEIGHT / 2
BAR_TOP = CONTENT_TOP + CONTENT_HEIGHT - BAR[1]
# The line box of an inline image adds the font's descent below the logo, and the text
# line's exact height is the font's: a few pixels either way.
LAYOUT_SLACK = 4

# A screen pixel belongs to the view when it differs this much from the bare background.
DIFFERENT = "10%"
# The fill's width animates over .3 s behind the events, which reach the page with some delay.
FILL_LAG = 1.5
ARCHIVE_MIB = 24  # served at 640 KiB/s by the slow-archive fault: about 40 s

PROGRESS = re.compile(r"\[QVlauncher\] (\d+) (\d+) \S+$")


def wait_for_group_to_end(pid, timeout=15):
    """The launcher's web processes outlive it for a moment, writing caches into the
    user's folders: the folders go only after them."""
    def ended():
        try:
            os.killpg(pid, 0)
        except ProcessLookupError:
            return True
        return False

    try:
        wait_until(ended, timeout, interval=0.1)
    except TimeoutError:
        pass


def is_fill(rgb):
    """The orange-amber of the bar fill's middle rows, unlike the near-black track and its rim."""
    r, g, b = rgb
    return r > 180 and 60 < g < 200 and b < 100 and r - b > 120


def magick(*args):
    subprocess.run(["convert", *map(str, args)], check=True, capture_output=True)


def opaque_box(png):
    """(x, y, width, height) of the picture's pixels that are more than half opaque."""
    out = subprocess.run(["convert", str(png), "-alpha", "extract", "-threshold", "50%", "-format", "%@", "info:"],
                         check=True, capture_output=True, text=True).stdout
    w, h, x, y = map(int, re.fullmatch(r"(\d+)x(\d+)\+(\d+)\+(\d+)", out.strip()).groups())
    return x, y, w, h


def picture_size(png):
    out = subprocess.run(["identify", "-format", "%w %h", str(png)], check=True, capture_output=True,
                         text=True).stdout
    return tuple(map(int, out.split()))


class Screen:
    """One screenshot of the launcher window, compared with the bare background as the view
    should lay it out (scaled to cover the window, anchored at the bottom). Taken at once,
    looked at later, so that taking it does not hold up a test racing a download."""

    def __init__(self, display, window, folder, name):
        g = window_geometry(display, window)
        self.size = (g.width, g.height)
        self._crop = f"{g.width}x{g.height}+{g.x}+{g.y}"
        # Uncompressed, so that taking the picture costs as little as it can.
        self._full = screenshot(display, folder / f"{name}-screen.ppm")
        self._path = None
        self._name, self._folder, self._image, self._rows = name, folder, None, None

    @property
    def path(self):
        """The window's part of the screen."""
        if self._path is None:
            self._path = self._folder / f"{self._name}.png"
            magick(self._full, "-crop", self._crop, "+repage", self._path)
        return self._path

    @property
    def image(self):
        if self._image is None:
            self._image = Image(self.path)
        return self._image

    @property
    def rows(self):
        """Per row, the first and last column that differs from the background, or None."""
        if self._rows is None:
            w, h = self.size
            background = self._folder / f"background-{w}x{h}.png"
            if not background.exists():
                magick(BACKGROUND, "-resize", f"{w}x{h}^", "-gravity", "south", "-crop", f"{w}x{h}+0+0",
                       "+repage", background)
            mask = subprocess.run(
                ["convert", self.path, background, "-compose", "difference", "-composite", "-colorspace", "gray",
                 "-threshold", DIFFERENT, "-depth", "8", "gray:-"], check=True, capture_output=True).stdout
            self._rows = []
            for y in range(h):
                row = mask[y * w:(y + 1) * w]
                first = w - len(row.lstrip(b"\0"))
                self._rows.append((first, len(row.rstrip(b"\0")) - 1) if first < w else None)
        return self._rows

    def bands(self, gap=8):
        """(x, y, width, height) of each run of rows that differ, runs split by `gap` rows that do not."""
        found, run, blank = [], [], 0
        for y, extent in enumerate(self.rows + [None] * gap):
            if extent:
                run.append((y, extent))
                blank = 0
            elif run:
                blank += 1
                if blank >= gap:
                    x0 = min(e[0] for _, e in run)
                    x1 = max(e[1] for _, e in run)
                    found.append((x0, run[0][0], x1 - x0 + 1, run[-1][0] - run[0][0] + 1))
                    run = []
        return found

    def parts(self):
        """Logo, status line and bar, top to bottom; None until the page shows all three.
        Thin strokes of the logo may lie apart from its body: all above the line are the logo."""
        bands = self.bands()
        if len(bands) < 3:
            return None
        x0 = min(b[0] for b in bands[:-2])
        x1 = max(b[0] + b[2] for b in bands[:-2])
        y1 = max(b[1] + b[3] for b in bands[:-2])
        return (x0, bands[0][1], x1 - x0, y1 - bands[0][1]), bands[-2], bands[-1]

    def fill_width(self, bar):
        """Columns of fill along the bar's middle row, counted from its left end."""
        x, y, width, height = bar
        middle = y + height // 2
        filled = [i for i in range(width) if is_fill(self.image.pixel(x + i, middle))]
        return filled[-1] + 1 if filled else 0


def brightness(png, box, statistic="mean"):
    """The mean (or maxima) of the grey levels, 0 to 1, in (x, y, width, height) of the picture."""
    x, y, w, h = map(int, box)
    out = subprocess.run(["convert", str(png), "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-colorspace", "gray",
                          "-format", f"%[fx:{statistic}]", "info:"], check=True, capture_output=True, text=True)
    return float(out.stdout)


# The status line and the bar, and a strip of the background beside them.
CONTENT_BOX = ((WINDOW[0] - BAR[0]) / 2, BAR_TOP - 10 - TEXT_LINE, BAR[0], TEXT_LINE + 10 + BAR[1])
SIDE_BOX = (0, 0, 300, WINDOW[1])


class ViewTest(LiveDeploymentTest):
    @classmethod
    def setUpClass(cls):
        require_programs("convert", "identify", "import")
        cls.exe = launcher_exe()
        super().setUpClass()
        # Not a ZIP, but its digest matches: the flow downloads it, verifies it and stalls
        # on unpacking, which leaves the full bar on the screen.
        data = os.urandom(ARCHIVE_MIB << 20)
        (cls.deploy.root / "files" / "world.zip").write_bytes(data)
        record = {"url": f"{cls.server.http_url}/files/world.zip", "checksum": hashlib.sha1(data).hexdigest()}
        cls.deploy.write_manifest({"force": "1.0.0", "entry": "quorvale-demo/quorvale-demo-game",
                                   "download": {"win": record, "mac": record, "linux": record}})

    def setUp(self):
        self.home = UserHome()
        self.addCleanup(self.home.cleanup)
        self.folder = Path(tempfile.mkdtemp(prefix="qv-view-", dir=self.home.root))

    def launch(self):
        launcher = start_launcher(self.exe, self.home, self.xvfb.display)
        self.addCleanup(wait_for_group_to_end, launcher.pid)
        self.addCleanup(launcher.stop)
        window = wait_for_window(self.xvfb.display, "Quorvale", 30)
        geometry = window_geometry(self.xvfb.display, window)
        self.assertEqual((geometry.width, geometry.height), WINDOW)
        return launcher, window

    def shoot(self, window, name):
        return Screen(self.xvfb.display, window, self.folder, name)

    def painted(self, window, name):
        """The first screenshot on which the page shows its three parts."""
        def shown():
            screen = self.shoot(window, name)
            return screen if screen.parts() else None

        return wait_until(shown, 30, interval=0.2, what="the page to show logo, text and bar")

    def check_layout(self, screen):
        """Logo and bar where the style rules put them; nothing else differs from the background."""
        parts = screen.parts()
        msg = f"logo, text, bar {parts} in {screen.path}"
        self.assertIsNotNone(parts, msg)
        logo, text, bar = parts

        picture_w, picture_h = picture_size(LOGO)
        scale = LOGO_HEIGHT / picture_h
        ox, oy, ow, oh = opaque_box(LOGO)
        left = (WINDOW[0] - picture_w * scale) / 2
        self.assertAlmostEqual(logo[3], oh * scale, delta=3, msg=msg)
        self.assertAlmostEqual(logo[2], ow * scale, delta=3, msg=msg)
        self.assertAlmostEqual(logo[0], left + ox * scale, delta=2, msg=msg)
        self.assertAlmostEqual(logo[1], CONTENT_TOP + oy * scale, delta=LAYOUT_SLACK, msg=msg)

        self.assertEqual(bar[2:], BAR, msg)
        self.assertAlmostEqual(bar[0], (WINDOW[0] - BAR[0]) / 2, delta=1, msg=msg)
        self.assertAlmostEqual(bar[1], BAR_TOP, delta=LAYOUT_SLACK, msg=msg)
        # The status line sits between them.
        self.assertLess(logo[1] + logo[3], text[1], msg)
        self.assertLess(text[1] + text[3], bar[1], msg)
        return bar

    def progress(self, launcher):
        """Fraction of the archive received, from the download's last log record."""
        for line in reversed(launcher.stdout().splitlines()):
            m = PROGRESS.search(line)
            if m:
                return int(m.group(1)) / int(m.group(2))
        return 0.0

    def shoot_during_download(self, launcher, window, name, at_least):
        """A screenshot once `at_least` of the archive has arrived, and the bounds its fill
        must lie within: the progress FILL_LAG before the shot, and just after it."""
        history = []

        def ready():
            now = time.monotonic()
            history.append((now, self.progress(launcher)))
            return history[-1][1] >= at_least and history[0][0] <= now - FILL_LAG

        wait_until(ready, 60, interval=0.1, what=f"{at_least:.0%} of the archive")
        taken = time.monotonic()
        screen = self.shoot(window, name)
        # Progress records come at most four a second: one written after the shot shows
        # at least what had arrived when it was taken.
        time.sleep(0.35)
        after = self.progress(launcher)
        before = max(p for t, p in history if t <= taken - FILL_LAG)
        return screen, before, after

    def test_layout_and_the_fill_through_a_download(self):
        self.server.set_fault("slow-archive")
        self.addCleanup(self.server.set_fault, "none")
        launcher, window = self.launch()
        # On a busy machine the page may paint its pictures only after the download began.
        self.painted(window, "painted")
        start = max(0.15, self.progress(launcher) + 0.05)

        first, low1, high1 = self.shoot_during_download(launcher, window, "early", start)
        second, low2, high2 = self.shoot_during_download(launcher, window, "later", high1 + 0.1)
        self.assertLess(high2, 1, "the download ended before the second screenshot")
        wait_until(lambda: "unzip game" in launcher.stdout(), 60, what="the unpacking step")
        time.sleep(0.6)  # the last widening runs .3 s
        last = self.painted(window, "complete")

        bars = [self.check_layout(screen) for screen in (first, second, last)]
        self.assertEqual(bars[0], bars[1])
        self.assertEqual(bars[0], bars[2])
        widths = [screen.fill_width(bars[0]) for screen in (first, second, last)]
        for width, low, high in ((widths[0], low1, high1), (widths[1], low2, high2)):
            self.assertGreater(width, 0)
            self.assertLess(width, BAR[0])
            self.assertGreaterEqual(width, BAR[0] * low - 2, f"fill {width} px, progress {low:.3f}..{high:.3f}")
            self.assertLessEqual(width, BAR[0] * high + 2, f"fill {width} px, progress {low:.3f}..{high:.3f}")
        self.assertGreater(widths[1], widths[0])
        self.assertEqual(widths[2], 0, "the unpacking, a new status, starts with an empty bar")
        self.assertTrue(launcher.running())

    def test_the_first_frame_shown_has_the_pictures(self):
        self.server.set_fault("slow-archive")
        self.addCleanup(self.server.set_fault, "none")
        launcher = start_launcher(self.exe, self.home, self.xvfb.display)
        self.addCleanup(wait_for_group_to_end, launcher.pid)
        self.addCleanup(launcher.stop)
        window = wait_until(lambda: (find_windows(self.xvfb.display, "Quorvale") or [None])[0], 30, interval=0.02,
                            what="the launcher's window")
        screens = []
        until = time.monotonic() + 3
        while time.monotonic() < until:
            screens.append(self.shoot(window, f"first-{len(screens)}"))
        background = self.folder / f"background-{WINDOW[0]}x{WINDOW[1]}.png"
        magick(BACKGROUND, "-resize", f"{WINDOW[0]}x{WINDOW[1]}^", "-gravity", "south", "-crop",
               f"{WINDOW[0]}x{WINDOW[1]}+0+0", "+repage", background)
        side = brightness(background, SIDE_BOX)
        self.assertGreater(side, 0.03, "the background's side is too dark to tell from black")
        for screen in screens:
            content = brightness(screen.path, CONTENT_BOX, "maxima")
            shown = brightness(screen.path, SIDE_BOX)
            # A frame with nothing yet is black all over; one with the status shows the picture too.
            if content > 0.3:
                self.assertGreater(shown, side / 2, f"the status on black in {screen.path}")
        self.assertTrue(any(brightness(s.path, CONTENT_BOX, "maxima") > 0.3 for s in screens), "the status never showed")

    def test_checking_shows_an_empty_bar(self):
        self.server.set_fault("down")
        self.addCleanup(self.server.set_fault, "none")
        launcher, window = self.launch()
        self.server.wait_for_requests("/v2/rpc/getparameter", 1, 30, method="POST", status="dropped")
        screen = self.painted(window, "checking")
        bar = self.check_layout(screen)
        self.assertEqual(screen.fill_width(bar), 0)
        self.assertTrue(launcher.running())


if __name__ == "__main__":
    unittest.main()
