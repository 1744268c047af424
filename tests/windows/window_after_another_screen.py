"""The window test on a 1024 x 768 screen, where the window shrinks to fit, then on a
1920 x 1080 one in the same prefix, where it must have its full size. A wine server keeps
the screen it first met and lingers after its programs end, so without a server of its
own the second run saw the small screen and the window shrank."""

import os
import re
import subprocess
import unittest
from pathlib import Path

WINDOW_TEST = Path(os.environ["QV_WINDOW_TEST"])
WINE_RUN = os.environ["QV_WINE_RUN"]
SIZE_CASE = "--gtest_filter=WebView2WindowTest.OpensTheWindowAndLoadsThePageOnceTheChannelIsIn"


def run_on_screen(size):
    result = subprocess.run(["xvfb-run", "-a", "-s", f"-screen 0 {size}x24", WINE_RUN, str(WINDOW_TEST), SIZE_CASE],
                            capture_output=True, text=True, errors="replace", timeout=150, cwd=WINDOW_TEST.parent)
    found = re.search(r"client (\d+) x (\d+) in work area (\d+) x (\d+) at (\d+) dpi", result.stdout)
    return result, tuple(int(n) for n in found.groups()) if found else None


class AnotherScreenBefore(unittest.TestCase):
    def test_the_window_fits_its_own_screen(self):
        small, seen = run_on_screen("1024x768")
        self.assertEqual(small.returncode, 0, small.stdout)
        self.assertIsNotNone(seen, small.stdout)
        width, height, work_width, work_height, dpi = seen
        self.assertEqual(dpi, 96)
        self.assertLessEqual((work_width, work_height), (1024, 768))
        self.assertLess(width, work_width, "the window is larger than the small screen")
        self.assertLess(height, work_height)
        self.assertLessEqual(abs(width * 9 - height * 16), 16, f"{width} x {height} is not 16:9")

        # Right after it, the large screen: the full size, or the window saw the small one.
        large, seen = run_on_screen("1920x1080")
        self.assertEqual(large.returncode, 0, large.stdout)
        self.assertIsNotNone(seen, large.stdout)
        self.assertEqual(seen[:2], (1440, 810), "the window saw another screen than its own\n" + large.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
