#!/usr/bin/env python3
"""quorvale-invoke's log records and standard output, read as Python reads lines.

Text with a line break of any kind must stay inside its one record (splitlines ends a
line at each of them), and a download over a line that trickles must log at most about
four progress records a second.

Usage: log_lines.py --invoke PROGRAM --server http_test_server.py --work FOLDER
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest
from pathlib import Path

ARGS = None
RECORD = re.compile(r"^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[(ERROR|WARN|INFO|DEBUG|TRACE)\]\[[^\]]*\] ")
FORGED = "[2026-01-05][00:00:00][ERROR][qv::update] forged"
# What each reader of lines may take as a line's end, and its escape in the log.
BREAKS = [
    ("LF", "\n", "\\n"), ("CR", "\r", "\\r"), ("CRLF", "\r\n", "\\r\\n"), ("VT", "\x0b", "\\u{b}"),
    ("FF", "\x0c", "\\u{c}"), ("FS", "\x1c", "\\u{1c}"), ("GS", "\x1d", "\\u{1d}"), ("RS", "\x1e", "\\u{1e}"),
    ("NEL", "\x85", "\\u{85}"), ("LS", "\u2028", "\\u{2028}"), ("PS", "\u2029", "\\u{2029}"),
]


def environment():
    # Loopback is reached directly whatever the machine's proxy settings.
    return {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}


def invoke(command, args):
    started = time.monotonic()
    done = subprocess.run([ARGS.invoke, command, json.dumps(args)], capture_output=True, env=environment(),
                          timeout=120)
    return done, time.monotonic() - started


class ForgedLines(unittest.TestCase):
    def test_each_line_break_stays_inside_its_record(self):
        for name, character, escape in BREAKS:
            with self.subTest(name):
                text = "1.0.0" + character + FORGED
                done, _ = invoke("greet", {"path": text})
                self.assertEqual(done.returncode, 0, done.stderr)
                log = done.stderr.decode("utf-8")
                for line in log.splitlines():
                    self.assertRegex(line, RECORD)
                records = [line for line in log.splitlines() if line.endswith("][QVlauncher] 1.0.0" + escape + FORGED)]
                self.assertEqual(len(records), 1, log)
                # Standard output: one JSON text a line, which gives the text back whole.
                out = done.stdout.decode("utf-8").splitlines()
                self.assertEqual(len(out), done.stdout.count(b"\n"))
                values = [json.loads(line) for line in out]
                self.assertEqual(values[0]["payload"], {"appPath": text})
                self.assertEqual(values[-1], {"ok": None})

    def test_a_backslash_cannot_pass_for_an_escape(self):
        done, _ = invoke("greet", {"path": "C:\\new\n"})
        lines = done.stderr.decode("utf-8").splitlines()
        self.assertIn("C:\\\\new\\n", [line.split("][QVlauncher] ", 1)[-1] for line in lines])


class ProgressRecords(unittest.TestCase):
    def setUp(self):
        self.work = Path(ARGS.work)
        shutil.rmtree(self.work, ignore_errors=True)
        self.work.mkdir(parents=True)
        self.server = subprocess.Popen([sys.executable, ARGS.server], stdout=subprocess.PIPE, text=True)
        line = self.server.stdout.readline()
        self.assertTrue(line.startswith("PORT "), line)
        self.port = int(line.split()[1])

    def tearDown(self):
        self.server.kill()
        self.server.wait()
        shutil.rmtree(self.work, ignore_errors=True)

    def test_a_trickling_download_logs_at_most_four_progress_records_a_second(self):
        total = 30000
        url = f"http://127.0.0.1:{self.port}/fixed/{total}?piece=40&delay=2"
        done, seconds = invoke("download_file", {"url": url, "path": str(self.work / "game.zip")})
        self.assertEqual(done.returncode, 0, done.stderr)
        events = [json.loads(line) for line in done.stdout.decode().splitlines() if line.startswith("{")]
        progress = [e["payload"]["progress"] for e in events if e.get("event") == "PROGRESS"]
        # The line did trickle: libcurl handed over hundreds of reads.
        self.assertGreater(len(progress), 200)
        records = [re.match(r"^\[[^\]]*\]\[(\d\d:\d\d:\d\d)\]\[INFO\]\[QVlauncher\] (\d+) (\d+) ([0-9.]+)$", line)
                   for line in done.stderr.decode().splitlines()]
        records = [r for r in records if r]
        self.assertGreaterEqual(len(records), 2)
        self.assertLessEqual(len(records), 4 * seconds + 2, f"{len(records)} records in {seconds:.2f} s")
        per_second = {}
        for r in records:
            per_second[r[1]] = per_second.get(r[1], 0) + 1
        # Four a quarter second apart, and the last, may share one second of the clock.
        self.assertLessEqual(max(per_second.values()), 5, per_second)
        # The first and the last are always there.
        self.assertEqual(float(records[0][4]), progress[0])
        self.assertEqual((records[-1][2], records[-1][3], records[-1][4]), (str(total), str(total), "1"))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--invoke", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--work", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
