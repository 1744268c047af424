"""The window test on a 1920 x 1080 screen right after a wine program ran on a 1024 x 768
one in the same prefix. A wine server keeps the screen it first met and lingers after its
programs end, so without a server of its own the second run saw the small screen and the
window shrank."""

import os
import subprocess
import unittest
from pathlib import Path

WINDOW_TEST = Path(os.environ["QV_WINDOW_TEST"])
WINE_RUN = os.environ["QV_WINE_RUN"]
SIZE_CASE = "--gtest_filter=WebView2WindowTest.OpensTheWindowAndLoadsThePageOnceTheChannelIsIn"


def run_on_screen(size):
    return subprocess.run(["xvfb-run", "-a", "-s", f"-screen 0 {size}x24", WINE_RUN, str(WINDOW_TEST), SIZE_CASE],
                          capture_output=True, text=True, errors="replace", timeout=150, cwd=WINDOW_TEST.parent)


class AnotherScreenBefore(unittest.TestCase):
    def test_the_window_sees_its_own_screen(self):
        # On the small screen the window does not fit, so the size check fails there; when
        # it passes, the window saw a larger screen left from before.
        small = run_on_screen("1024x768")
        self.assertNotEqual(small.returncode, 0, "the window saw another screen than its own\n" + small.stdout)
        self.assertIn("client.right - client.left", small.stdout)
        large = run_on_screen("1920x1080")
        self.assertEqual(large.returncode, 0, "the window saw another screen than its own\n" + large.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
