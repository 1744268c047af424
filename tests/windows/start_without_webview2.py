"""quorvale.exe under wine, where no WebView2 runtime exists: the start ends through the
fatal-error path with exit code 1 and a text that says what is missing and where to get
it. Without a display the error box cannot open, so the process ends after writing the
text to its standard error, which wine passes through. The box that offers the runtime's
download page is answered by the test build's hook, which records the question and the
page it would open instead of opening it.

The runtime is checked before anything goes over the network: every start here runs
beside a listener on the test deployment's port (the maker's servers of the test build)
and with the proxy variables naming another listener (which every request of the release
build, to hosts that resolve nowhere, would reach), and neither may see a connection."""

import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest
from pathlib import Path

EXE = Path(os.environ["QV_EXE"])
# The release program has no test hooks: it must ignore them and ask the player for real.
HAS_HOOKS = os.environ.get("QV_EXE_HAS_TEST_HOOKS", "1") == "1"
WINE_RUN = os.environ["QV_WINE_RUN"]
DOWNLOAD_PAGE = "https://developer.microsoft.com/microsoft-edge/webview2/"
QUESTION = ("Quorvale needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer.\n\n"
            "Open Microsoft's download page for the Evergreen WebView2 Runtime now? "
            "Install the runtime from there, then start Quorvale again.")


# The port of the test deployment's hosts (CMakePresets.json).
DEPLOYMENT_PORT = 47543
PROXY_VARIABLES = ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY")


class Listener:
    """Accepts connections on loopback and keeps the first bytes each one sends."""

    def __init__(self, port=0):
        self.socket = socket.socket()
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.socket.bind(("127.0.0.1", port))
        self.socket.listen(16)
        self.port = self.socket.getsockname()[1]
        self.seen = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                connection, _ = self.socket.accept()
            except OSError:
                return
            with connection:
                connection.settimeout(2)
                try:
                    self.seen.append(connection.recv(200))
                except OSError:
                    self.seen.append(b"")

    def close(self):
        self.socket.close()


def wine_path(path):
    return "Z:" + str(path).replace("/", "\\")


class MissingWebView(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # CTest's lock keeps the tests that serve the deployment away meanwhile.
        cls.maker = Listener(DEPLOYMENT_PORT)
        cls.proxy = Listener()

    @classmethod
    def tearDownClass(cls):
        cls.maker.close()
        cls.proxy.close()

    def start(self, exe, extra=None):
        env = {name: value for name, value in os.environ.items()
               if name not in ("DISPLAY", "no_proxy", "NO_PROXY")}
        env.update({name: f"http://127.0.0.1:{self.proxy.port}" for name in PROXY_VARIABLES})
        env.update(extra or {})
        self.maker.seen.clear()
        self.proxy.seen.clear()
        result = subprocess.run([WINE_RUN, str(exe)], env=env, capture_output=True, text=True, errors="replace",
                                timeout=150, cwd=exe.parent)
        # A connection made just before the end is accepted a moment later.
        time.sleep(0.5)
        self.assertEqual(self.maker.seen, [], "a request reached the maker's server before the runtime was checked")
        self.assertEqual(self.proxy.seen, [], "a request left through the proxy before the runtime was checked")
        return result

    def test_without_the_runtime(self):
        self.assertTrue((EXE.parent / "WebView2Loader.dll").is_file(), "the build ships the loader beside the program")
        result = self.start(EXE)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("Quorvale could not start: Quorvale needs the Microsoft Edge WebView2 Runtime, which is not "
                      "installed on this computer.", result.stderr)
        self.assertIn(DOWNLOAD_PAGE, result.stderr)

    def test_the_player_answers_the_offer(self):
        cases = [("yes", DOWNLOAD_PAGE), ("no", None)]
        for answer, opened in cases:
            with self.subTest(answer=answer), tempfile.TemporaryDirectory(prefix="qv-offer-") as folder:
                asked_file = Path(folder) / "asked.txt"
                opened_file = Path(folder) / "opened.txt"
                result = self.start(EXE, {"QV_TEST_RUNTIME_ANSWER": answer, "QV_TEST_ASKED_FILE": wine_path(asked_file),
                                     "QV_TEST_OPENED_FILE": wine_path(opened_file)})
                self.assertEqual(result.returncode, 1, result.stderr)
                if not HAS_HOOKS:
                    self.assertFalse(asked_file.exists() or opened_file.exists(), "the release program took a test hook")
                    continue
                self.assertEqual(asked_file.read_text(encoding="utf-8"), QUESTION)
                if opened:
                    self.assertEqual(opened_file.read_text(encoding="utf-8"), opened)
                else:
                    self.assertFalse(opened_file.exists(), "No opens nothing")

    def test_without_the_loader(self):
        with tempfile.TemporaryDirectory(prefix="qv-no-loader-") as folder:
            lonely = Path(folder) / EXE.name
            shutil.copy2(EXE, lonely)
            # Only the missing runtime offers a download: a broken install asks nothing.
            asked_file = Path(folder) / "asked.txt"
            result = self.start(lonely, {"QV_TEST_RUNTIME_ANSWER": "yes", "QV_TEST_ASKED_FILE": wine_path(asked_file)})
            self.assertFalse(asked_file.exists())
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("Quorvale could not start: Quorvale cannot start because WebView2Loader.dll is missing from "
                      "its program folder or damaged.", result.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
