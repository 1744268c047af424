#!/usr/bin/env python3
"""tests/support/nginx_host.py, the static host of the update tests and bench/delta:
nginx answers byte ranges and multi-ranges, the access log counts what was sent for
each request, max_ranges makes a host that ignores ranges, and the total cap holds
across connections.

Usage: nginx_host_test.py --work FOLDER
"""

import argparse
import email.parser
import email.policy
import hashlib
import http.client
import shutil
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import nginx_host  # noqa: E402

ARGS = None
SIZE = 3_000_000
CAP = 12_500_000  # 100 Mbit/s


def content(size):
    out, block = bytearray(), b"archive"
    while len(out) < size:
        block = hashlib.sha256(block).digest()
        out += block
    return bytes(out[:size])


DATA = content(SIZE)


def get(url, headers=None):
    """(status, headers, body) of one GET, on a connection of its own."""
    host, port = url.split("//", 1)[1].split("/", 1)[0].split(":")
    connection = http.client.HTTPConnection(host, int(port), timeout=30)
    try:
        connection.request("GET", "/" + url.split("//", 1)[1].split("/", 1)[1], headers=headers or {})
        answer = connection.getresponse()
        return answer.status, {k.lower(): v for k, v in answer.getheaders()}, answer.read()
    finally:
        connection.close()


def parts(content_type, body):
    """[(Content-Range, bytes)] of a multipart/byteranges body."""
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
    return [(p["Content-Range"], p.get_payload(decode=True)) for p in message.iter_parts()]


class Host(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = Path(ARGS.work)
        if cls.work.exists():
            shutil.rmtree(cls.work)
        (cls.work / "www" / "files").mkdir(parents=True)
        (cls.work / "www" / "files" / "game.zip").write_bytes(DATA)
        cls.host = nginx_host.start(cls.work / "www", cls.work / "nginx")
        cls.url = cls.host.url + "/files/game.zip"

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()

    def test_ranges_and_what_each_request_sent(self):
        cases = [
            ("whole", None, 200, DATA),
            ("first bytes", "bytes=0-99", 206, DATA[:100]),
            ("middle", "bytes=1000000-1999999", 206, DATA[1000000:2000000]),
            ("suffix", "bytes=-65557", 206, DATA[-65557:]),
            ("open end", f"bytes={SIZE - 10}-", 206, DATA[-10:]),
            ("past the end", f"bytes={SIZE + 10}-", 416, None),
        ]
        for name, range_, status, expected in cases:
            with self.subTest(name):
                mark = self.host.mark()
                got_status, headers, body = get(self.url, {"Range": range_} if range_ else None)
                self.assertEqual(got_status, status)
                if expected is not None:
                    self.assertEqual(body, expected)
                if status == 206:
                    first = SIZE - len(expected) if name in ("suffix", "open end") else int(range_[6:].split("-")[0])
                    self.assertEqual(headers["content-range"], f"bytes {first}-{first + len(expected) - 1}/{SIZE}")
                logged = self.host.requests(mark)
                self.assertEqual(len(logged), 1, logged)
                r = logged[0]
                self.assertEqual((r.method, r.uri, r.range, r.status), ("GET", "/files/game.zip", range_ or "", status))
                self.assertEqual(r.body_bytes, len(body))
                self.assertGreater(r.bytes_sent, r.body_bytes)  # the head is counted too
                self.assertEqual(self.host.body_bytes(mark), len(body))

    def test_multi_range_answers_every_part(self):
        wanted = [(0, 29), (500, 4595), (SIZE - 22, SIZE - 1)]
        header = "bytes=" + ",".join(f"{a}-{b}" for a, b in wanted)
        self.assertLess(len(header), 4096)
        mark = self.host.mark()
        status, headers, body = get(self.url, {"Range": header})
        self.assertEqual(status, 206)
        self.assertTrue(headers["content-type"].startswith("multipart/byteranges"), headers["content-type"])
        self.assertEqual(parts(headers["content-type"], body),
                         [(f"bytes {a}-{b}/{SIZE}", DATA[a:b + 1]) for a, b in wanted])
        self.assertEqual(self.host.body_bytes(mark), len(body))  # boundaries and part heads included

    def test_hosts_that_ignore_ranges(self):
        for max_ranges, single, multi in [(0, 200, 200), (1, 206, 200)]:
            with self.subTest(max_ranges=max_ranges), \
                    nginx_host.start(self.work / "www", self.work / f"nginx-{max_ranges}", max_ranges=max_ranges) as h:
                url = h.url + "/files/game.zip"
                status, _, body = get(url, {"Range": "bytes=10-19"})
                self.assertEqual((status, body), (single, DATA[10:20] if single == 206 else DATA))
                status, _, body = get(url, {"Range": "bytes=0-9,20-29"})
                self.assertEqual((status, body), (multi, DATA))

    def test_the_total_rate_cap_holds_across_connections(self):
        # One connection alone, and four at once on quarters of the file, get CAP together:
        # at most 3 % more (the relay lets one 64 KiB piece through early), and not much
        # less (a relay that lagged behind on a busy machine loses the time it lagged).
        big = 24_000_000
        with open(self.work / "www" / "big.bin", "wb") as f:
            f.truncate(big)
        with nginx_host.start(self.work / "www", self.work / "nginx-capped", total_rate=CAP) as h:
            status, _, body = get(h.url + "/files/game.zip", {"Range": "bytes=0-9,20-29"})
            self.assertEqual(status, 206)  # ranges pass through the relay untouched
            for connections in (1, 4):
                with self.subTest(connections=connections):
                    quarter = big // connections
                    mark = h.mark()
                    started = time.monotonic()
                    curls = [subprocess.Popen(["curl", "-sS", "--noproxy", "*", "-o", "/dev/null",
                                               "-r", f"{i * quarter}-{(i + 1) * quarter - 1}",
                                               "-w", "%{size_download}", h.url + "/big.bin"],
                                              stdout=subprocess.PIPE, text=True)
                             for i in range(connections)]
                    received = sum(int(c.communicate()[0]) for c in curls)
                    seconds = time.monotonic() - started
                    self.assertEqual(received, big)
                    self.assertEqual(h.body_bytes(mark), big)
                    rate = received / seconds
                    self.assertLess(rate, CAP * 1.03, f"{rate / 1e6:.2f} MB/s")
                    self.assertGreater(rate, CAP * 0.9, f"{rate / 1e6:.2f} MB/s")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
