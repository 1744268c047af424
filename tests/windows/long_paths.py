#!/usr/bin/env python3
"""quorvale-invoke.exe extract_file (under wine) of a real archive into folders deeper
than Windows' old 260-character limit: one whose own path is past 300 characters, and
one just under 260 whose files lie past it. The call must answer success, every file
must be there with its bytes, and the flush after the unpack must have reached every
file and folder: strace sees wine make each one's fsync.

Usage: long_paths.py --windows EXE --wine-run SCRIPT --strace STRACE --work DIR
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import unittest
import zipfile
from pathlib import Path

ARGS = None
# "1234 fsync(7</path/to/file>) = 0", as strace -y prints it; a call that another
# thread's call interrupts is printed in two lines, "1234 fsync(7</path/to/file> <unfinished
# ...>" and later "1234 <... fsync resumed>) = 0".
FSYNC = re.compile(r"^\d+\s+f(?:data)?sync\(\d+<(.*)>\)\s+=\s+0$")
UNFINISHED = re.compile(r"^(\d+)\s+f(?:data)?sync\(\d+<(.*)> <unfinished \.\.\.>$")
RESUMED = re.compile(r"^(\d+)\s+<\.\.\. f(?:data)?sync resumed>\)\s+=\s+0$")


def windows_path(path):
    """The path as a Windows program under wine names it (Z: is the root)."""
    return "Z:" + str(path).replace("/", "\\")


def archive_entries():
    """Names and bytes: a deflated and a stored file at the top, folders two deep with a
    long name, an explicit folder entry and an empty file."""
    long_name = "level-" + "l" * 100 + ".dat"
    return {
        "readme.txt": b"Quorvale test game\n" * 50,
        "bin/game.exe": b"MZ" + bytes(range(256)) * 40,
        "data/": None,
        "data/levels/" + long_name: os.urandom(70000),
        "data/levels/empty.txt": b"",
        "data/sounds/theme.ogg": bytes(i * 7 % 251 for i in range(120000)),
    }


class LongPaths(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = Path(ARGS.work).resolve()
        if cls.work.exists():
            shutil.rmtree(cls.work)
        cls.work.mkdir(parents=True)
        cls.entries = archive_entries()
        cls.archive = cls.work / "game.zip"
        with zipfile.ZipFile(cls.archive, "w") as archive:
            for name, data in cls.entries.items():
                if data is None:
                    archive.writestr(name, b"")
                    continue
                method = zipfile.ZIP_STORED if name.endswith(".ogg") else zipfile.ZIP_DEFLATED
                archive.writestr(name, data, compress_type=method)
        # The prefix's server and services start outside the trace, which follows every
        # process it sees start and would wait for them to end. A client that meets a
        # server on its way out (another test's wine-run may end it) fails; once more then.
        for attempt in range(3):
            started = subprocess.run([ARGS.wine_run, "cmd", "/c", "exit", "0"], capture_output=True, timeout=300)
            if started.returncode == 0:
                break
        else:
            raise RuntimeError(f"wine does not start: {started.stderr.decode(errors='replace')[-2000:]}")

    def destination(self, case, length):
        """A new folder's parents, made here, such that its Windows path is `length` long."""
        parent = self.work / case
        while len(windows_path(parent)) + 1 + 60 < length:
            parent = parent / ("p" * 59)
        name = "o" * (length - len(windows_path(parent)) - 1)
        parent.mkdir(parents=True)
        self.assertEqual(len(windows_path(parent / name)), length)
        return parent / name

    def extract(self, case, destination):
        """Runs the call under strace; its exit code, last answer line and fsynced paths."""
        trace = self.work / (case + ".trace")
        done = subprocess.run(
            [ARGS.strace, "-f", "-qq", "-y", "-e", "trace=fsync,fdatasync", "-o", str(trace),
             ARGS.wine_run, ARGS.windows, "extract_file",
             json.dumps({"path": windows_path(self.archive), "desc": windows_path(destination)})],
            cwd=self.work, capture_output=True, timeout=300)
        lines = done.stdout.decode("utf-8", "replace").replace("\r\n", "\n").splitlines()
        synced = set()
        pending = {}  # thread -> the path of its unfinished call
        for line in trace.read_text(errors="replace").splitlines():
            if match := FSYNC.match(line):
                synced.add(os.path.normpath(match[1]))
            elif match := UNFINISHED.match(line):
                pending[match[1]] = match[2]
            elif (match := RESUMED.match(line)) and match[1] in pending:
                synced.add(os.path.normpath(pending.pop(match[1])))
        errors = done.stderr.decode("utf-8", "replace")
        return done.returncode, (json.loads(lines[-1]) if lines else None), synced, errors

    def check_extracted(self, length):
        case = f"below-{length}"
        destination = self.destination(case, length)
        code, answer, synced, errors = self.extract(case, destination)
        self.assertEqual((code, answer), (0, {"ok": None}), errors)
        for name, data in self.entries.items():
            path = destination / name
            if data is None:
                self.assertTrue(path.is_dir(), name)
            else:
                self.assertEqual(path.read_bytes(), data, name)
        # What was flushed: the destination and everything the archive made below it.
        made = {str(destination)}
        for root, dirs, files in os.walk(destination):
            made.update(os.path.join(root, name) for name in dirs + files)
        self.assertEqual(len(made), 1 + len(self.entries) + 3)  # + bin, data/levels, data/sounds
        self.assertEqual(made - synced, set(), "never flushed")
        return made

    def test_past_three_hundred_characters(self):
        self.check_extracted(336)

    def test_files_past_the_limit_below_a_folder_just_under_it(self):
        made = self.check_extracted(250)
        self.assertGreater(max(len(windows_path(path)) for path in made), 300)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ("--windows", "--wine-run", "--strace", "--work"):
        parser.add_argument(option, required=True)
    ARGS, rest = parser.parse_known_args()
    # The calls run in the work folder.
    ARGS.windows, ARGS.wine_run = (str(Path(p).resolve()) for p in (ARGS.windows, ARGS.wine_run))
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
