"""quorvale.exe under wine, where no WebView2 runtime exists: the start ends through the
fatal-error path with exit code 1 and a text that says what is missing and where to get
it. Without a display the error box cannot open, so the process ends after writing the
text to its standard error, which wine passes through."""

import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

EXE = Path(os.environ["QV_EXE"])
WINE_RUN = os.environ["QV_WINE_RUN"]


def start(exe):
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    return subprocess.run([WINE_RUN, str(exe)], env=env, capture_output=True, text=True, errors="replace",
                          timeout=150, cwd=exe.parent)


class MissingWebView(unittest.TestCase):
    def test_without_the_runtime(self):
        self.assertTrue((EXE.parent / "WebView2Loader.dll").is_file(), "the build ships the loader beside the program")
        result = start(EXE)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("Quorvale could not start: Quorvale needs the Microsoft Edge WebView2 Runtime, which is not "
                      "installed on this computer.", result.stderr)
        self.assertIn("https://developer.microsoft.com/microsoft-edge/webview2/", result.stderr)

    def test_without_the_loader(self):
        with tempfile.TemporaryDirectory(prefix="qv-no-loader-") as folder:
            lonely = Path(folder) / EXE.name
            shutil.copy2(EXE, lonely)
            result = start(lonely)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("Quorvale could not start: Quorvale cannot start because WebView2Loader.dll is missing from "
                      "its program folder or damaged.", result.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
