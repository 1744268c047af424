#!/usr/bin/env python3
"""quorvale-invoke built for Windows (run under wine) against the Linux build: the same
calls, in twin folders, must answer the same, emit the same events and leave the same
files. The servers are Linux processes on loopback; both builds carry the test CA.

Usage: invoke_parity.py --linux EXE --windows EXE --wine-run SCRIPT --fixtures DIR
                        --pki DIR --work DIR

Downloads print one progress line per received piece and report progress at most ten
times a second, so those depend on the network and the clock: they are compared by what
must hold on both (non-decreasing, ending complete), everything else exactly.
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
SUPPORT = HERE.parent / "support"
PKI_MAKER = HERE.parent.parent / "tools" / "pki" / "make-ca"
PROGRESS_LINE = re.compile(r"^(\d+) (\d+) ([0-9.]+)$")
PROGRESS_EVENTS = {"PROGRESS", "HASH_PROGRESS", "UNZIP_PROGRESS"}

ARGS = None


class Server:
    """tests/support/http_test_server.py over TLS, for the life of the object."""

    def __init__(self, pki):
        self.process = subprocess.Popen(
            [sys.executable, str(SUPPORT / "http_test_server.py"),
             "--cert", str(pki / "server.pem"), "--key", str(pki / "server.key")],
            stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("PORT "):
            self.stop()
            raise RuntimeError("the test server did not report its port")
        self.port = int(line.split()[1])

    def url(self, path):
        return f"https://www.quorvale.localhost:{self.port}{path}"

    def stop(self):
        self.process.terminate()
        self.process.wait()


def run(program, folder, command, args):
    """One call of a build; its exit code, its standard output as lines, its standard error."""
    argv = ([ARGS.wine_run, ARGS.windows] if program == "windows" else [ARGS.linux])
    done = subprocess.run(argv + [command, json.dumps(args)], cwd=folder, capture_output=True, timeout=300)
    out = done.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    return done.returncode, out.splitlines(), done.stderr.decode("utf-8", "replace")


def normalised(lines, case):
    """The lines with the clock's and the network's share checked and folded away."""
    kept, printed, fractions = [], [], []
    for line in lines:
        progress = PROGRESS_LINE.match(line)
        if progress:
            printed.append((int(progress[1]), int(progress[2]), float(progress[3])))
            continue
        if not line.startswith("{"):
            kept.append(line)  # the download's own lines ("Seeking in file.", ...)
            continue
        value = json.loads(line)
        if value.get("event") in PROGRESS_EVENTS and value["payload"]["progress"] < 1:
            fractions.append(value["payload"]["progress"])
            continue
        kept.append(value)
    case.assertEqual(fractions, sorted(fractions), "progress went back")
    case.assertTrue(all(0 <= f < 1 for f in fractions), fractions)
    if printed:
        case.assertEqual([p[0] for p in printed], sorted(p[0] for p in printed), "printed progress went back")
        total = printed[-1][1]
        case.assertEqual(printed[-1], (total, total, 1.0), "the last printed progress is not complete")
        kept.append({"printed-total": total})
    return kept


def tree(folder):
    """Every file and folder under `folder`: relative name -> SHA-1 of its bytes, or "/"."""
    found = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs:
            found[os.path.relpath(os.path.join(root, name), folder)] = "/"
        for name in files:
            with open(os.path.join(root, name), "rb") as f:
                found[os.path.relpath(os.path.join(root, name), folder)] = hashlib.sha1(f.read()).hexdigest()
    return found


class Parity(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = Path(ARGS.work)
        if cls.work.exists():
            shutil.rmtree(cls.work)
        cls.folders = {name: cls.work / name for name in ("linux", "windows")}
        for folder in cls.folders.values():
            folder.mkdir(parents=True)
        cls.server = Server(Path(ARGS.pki))
        # A server whose certificate comes from a CA neither build trusts.
        foreign = cls.work / "foreign-pki"
        subprocess.run([str(PKI_MAKER), str(foreign)], check=True, capture_output=True)
        cls.foreign = Server(foreign)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.foreign.stop()

    def both(self, command, args, expect_ok=True):
        """Runs the call on both builds; checks they agree; returns the Linux build's lines."""
        results = {}
        for name, folder in self.folders.items():
            code, lines, errors = run(name, folder, command, args)
            self.assertIn(code, (0, 1), f"{name}: {errors}")
            self.assertEqual(code == 0, expect_ok, f"{name}: {lines} {errors}")
            results[name] = normalised(lines, self)
        self.assertEqual(results["windows"], results["linux"])
        return results["linux"]

    def same_files(self, relative):
        trees = {name: tree(folder / relative) for name, folder in self.folders.items()}
        self.assertEqual(trees["windows"], trees["linux"])
        self.assertTrue(trees["linux"])

    def test_download_then_hash(self):
        for path, name in (("/fixed/3000000", "game.bin"), ("/status/404/700", "not-found.bin"),
                           ("/redirect/2/fixed/5000", "moved.bin"),
                           # Arguments reach the Windows build in UTF-16; they must stay these characters.
                           ("/fixed/1000", "donn\u00e9es \u65e5\u672c.bin")):
            with self.subTest(path=path):
                lines = self.both("download_file", {"url": self.server.url(path), "path": name})
                self.assertEqual(lines[-1], {"ok": None})
                files = {n: (folder / name).read_bytes() for n, folder in self.folders.items()}
                self.assertEqual(files["windows"], files["linux"])
                hashed = self.both("hash_sha1", {"path": name})
                self.assertEqual(hashed[-1], {"ok": hashlib.sha1(files["linux"]).hexdigest()})

    def test_refusals(self):
        cases = [
            ("download_file", {"url": self.foreign.url("/fixed/10"), "path": "foreign.bin"}),
            ("download_file", {"url": self.server.url("/chunked/7000"), "path": "no-length.bin"}),
            ("download_file", {"url": self.server.url("/fixed/10"), "path": "no-folder/x.bin"}),
            ("hash_sha1", {"path": "does-not-exist.bin"}),
            ("extract_file", {"path": "does-not-exist.zip", "desc": "out-missing"}),
        ]
        for command, args in cases:
            with self.subTest(command=command, args=args):
                lines = self.both(command, args, expect_ok=False)
                self.assertIn("error", lines[-1])

    def test_extract(self):
        fixtures = Path(ARGS.fixtures)
        # Archives without link entries: Windows refuses those (test_link_entries_are_refused_on_windows).
        for archive in ("python-deflate.zip", "python-store.zip", "python-zip64.zip",
                        "ours-zstd.zip", "ours-four-mib.zip", "python-comment.zip"):
            with self.subTest(archive=archive):
                for folder in self.folders.values():
                    shutil.copyfile(fixtures / archive, folder / archive)
                out = "sortie \u00e9-" + archive
                lines = self.both("extract_file", {"path": archive, "desc": out})
                self.assertEqual(lines[-1], {"ok": None})
                self.same_files(out)

    def test_device_names_are_refused_on_windows(self):
        """A name Windows reads as a device cannot be a file there: "nul.txt" of
        ours-paths.zip would vanish into the NUL device. Linux writes it; Windows stops at
        that entry with an error instead of reporting an install with a file missing."""
        fixtures = Path(ARGS.fixtures)
        results = {}
        for name, folder in self.folders.items():
            shutil.copyfile(fixtures / "ours-paths.zip", folder / "ours-paths.zip")
            code, lines, errors = run(name, folder, "extract_file", {"path": "ours-paths.zip", "desc": "paths"})
            results[name] = (code, normalised(lines, self))
        self.assertEqual(results["linux"][0], 0)
        self.assertIn("nul.txt", tree(self.folders["linux"] / "paths"))
        code, lines = results["windows"]
        self.assertEqual(code, 1, lines)
        self.assertIn("Refused the entry", str(lines[-1]))
        self.assertIn("nul.txt", str(lines[-1]))
        self.assertNotIn("nul.txt", tree(self.folders["windows"] / "paths"))

    def test_link_entries_are_refused_on_windows(self):
        """Game/link of Info-ZIP's archive is a link entry: Linux makes the link; Windows
        stops at it with the reason rather than report a game with a file missing."""
        fixtures = Path(ARGS.fixtures)
        results = {}
        for name, folder in self.folders.items():
            shutil.copyfile(fixtures / "infozip-deflate.zip", folder / "infozip-deflate.zip")
            code, lines, errors = run(name, folder, "extract_file", {"path": "infozip-deflate.zip", "desc": "links"})
            results[name] = (code, normalised(lines, self))
        self.assertEqual(results["linux"][0], 0)
        self.assertTrue((self.folders["linux"] / "links" / "Game" / "link").is_symlink())
        code, lines = results["windows"]
        self.assertEqual(code, 1, lines)
        self.assertIn("Refused the entry 'Game/link': this system does not make links from an archive", str(lines[-1]))

    def test_damaged_archives_fail_alike(self):
        fixtures = Path(ARGS.fixtures)
        for archive in ("not-a-zip.zip", "ours-bad-crc.zip", "ours-truncated.zip"):
            with self.subTest(archive=archive):
                for folder in self.folders.values():
                    shutil.copyfile(fixtures / archive, folder / archive)
                lines = self.both("extract_file", {"path": archive, "desc": "bad-" + archive}, expect_ok=False)
                self.assertIn("error", lines[-1])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for name in ("--linux", "--windows", "--wine-run", "--fixtures", "--pki", "--work"):
        parser.add_argument(name, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
