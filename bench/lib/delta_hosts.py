#!/usr/bin/env python3
"""bench/delta-hosts' driver: one update of a game of many files through the hosts studios
use, each behind a line of a round trip and a rate (tests/support/web_hosts.py), against
the whole download through the same host in the same run.

  delta_hosts.py --work DIR --harness PROGRAM [--entries 2000] [--mib 70] [--rounds 3]
                 [--rtt 0.05] [--mbit 100] [--hosts apache,lighttpd,varnish,nginx]

Releases: 1.0.0, ENTRIES files of 10 to 60 KiB (noise, about MIB MiB together) beside the
program; 1.0.1 changes 1 % of them (every hundredth file, new bytes of the same size).
Each is packed by tools/make-deployment --tree, and by Python's zipfile writing to a stream
it cannot seek (another maker's archive: a data descriptor after every entry); 1.0.1 by
zipfile once more with every file an hour younger, as a build that touches every file
makes it: then no local header is 1.0.0's, and each entry's header and descriptor are
ranges of their own (the case the hosts' limits on ranges decide). Each round, for each host and
archive, in alternating order: `download_file` of 1.0.1 into an empty folder (the whole
download), and `download_update` of 1.0.1 with 1.0.0's archive as the base. The bytes are the relay's
count of what the host sent (heads and bodies, and what it put on the line before a cut).
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import time
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench" / "lib"))
from delta import ENTRY, PROGRAM, Harness, pack, remove, say  # noqa: E402
from delta_fixtures import Unseekable  # noqa: E402  (tests/support, on the path through delta)

KINDS = {"apache": "Apache httpd (stock: MaxRanges 200)", "lighttpd": "lighttpd (answers 10 parts)",
         "varnish": "Varnish in front of nginx (416 to several ranges)", "nginx": "nginx (the reference)"}


def make_trees(work, entries, total):
    rng = random.Random("quorvale bench delta-hosts")
    weights = [rng.uniform(10, 60) for _ in range(entries)]
    scale = total / sum(weights)
    old, new = work / "tree-1.0.0", work / "tree-1.0.1"
    for tree in (old, new):
        if tree.exists():
            shutil.rmtree(tree)
        (tree / ENTRY).parent.mkdir(parents=True)
        (tree / ENTRY).write_bytes(PROGRAM)
        os.chmod(tree / ENTRY, 0o755)
    changed = 0
    for i, weight in enumerate(weights):
        path = f"quorvale-demo/data/file-{i:04}.bin"
        size = max(1, int(weight * scale))
        (old / path).parent.mkdir(parents=True, exist_ok=True)
        (new / path).parent.mkdir(parents=True, exist_ok=True)
        (old / path).write_bytes(random.Random(path).randbytes(size))
        if i % 100 == 50:
            (new / path).write_bytes(random.Random(path + " 1.0.1").randbytes(size))
            changed += size
        else:
            os.link(old / path, new / path)
    return {"1.0.0": old, "1.0.1": new}, changed


class Host:
    def __init__(self, kind, root, folder, rtt, mbit):
        self.folder = folder
        self.process = subprocess.Popen([sys.executable, str(ROOT / "tests" / "support" / "web_hosts.py"), kind,
                                         "--root", str(root), "--folder", str(folder), "--rtt", str(rtt),
                                         "--mbit", str(mbit)], stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().split()
        if line[:1] != ["PORT"]:
            self.stop()
            raise RuntimeError(f"{kind} did not start")
        self.url = f"http://127.0.0.1:{line[1]}"

    def sent(self):
        count = self.folder / "sent"
        count.unlink(missing_ok=True)
        self.process.send_signal(__import__("signal").SIGUSR1)
        deadline = time.monotonic() + 10
        while not count.exists():
            if time.monotonic() > deadline:
                raise RuntimeError("the relay does not tell its count")
            time.sleep(0.01)
        return int(count.read_text())

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(30)
        self.process.stdout.close()


def timed(host, run, command, args):
    before = host.sent()
    started = time.monotonic()
    answer, _ = run(command, args)
    seconds = time.monotonic() - started
    return seconds, host.sent() - before, answer


def spread(values, fmt="%.3f"):
    return f"{fmt % statistics.median(values)} ({fmt % min(values)}–{fmt % max(values)})"


def streamed(tree, out, hour=12):
    with open(out, "wb") as f, zipfile.ZipFile(Unseekable(f), "w", zipfile.ZIP_STORED) as z:
        for path in sorted(p for p in tree.rglob("*") if p.is_file()):
            info = zipfile.ZipInfo(path.relative_to(tree).as_posix(), (2024, 5, 1, hour, 0, 0))
            info.external_attr = (path.stat().st_mode & 0o777) << 16
            z.writestr(info, path.read_bytes())


def rounds(host, run, archive, base, out, count):
    """The whole download and the delta through `host`, `count` times, in alternating order."""
    url = f"{host.url}/{archive.name}"
    rows = {"whole": [], "delta": [], "size": archive.stat().st_size}
    for round_ in range(count):
        for side in ["whole", "delta"] if round_ % 2 == 0 else ["delta", "whole"]:
            remove(out)
            out.mkdir()
            if side == "whole":
                seconds, sent, answer = timed(host, run, "download_file", {"url": url, "path": str(out / archive.name)})
            else:
                seconds, sent, answer = timed(host, run, "download_update",
                                              {"url": url, "path": str(out / archive.name), "base": str(base)})
            if (out / archive.name).read_bytes() != archive.read_bytes():
                raise RuntimeError(f"{host.url} {side}: the archive differs from the published one")
            rows[side].append({"seconds": seconds, "sent": sent, "answer": answer})
    return rows


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--work", required=True)
    p.add_argument("--harness", required=True)
    p.add_argument("--entries", type=int, default=2000)
    p.add_argument("--mib", type=float, default=70)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--rtt", type=float, default=0.05)
    p.add_argument("--mbit", type=float, default=100)
    p.add_argument("--hosts", default="apache,lighttpd,varnish,nginx")
    a = p.parse_args()
    work = Path(a.work).resolve()
    site = work / "site"
    (site / "files").mkdir(parents=True, exist_ok=True)
    run = Harness(a.harness)
    started = time.monotonic()
    trees, changed = make_trees(work, a.entries, int(a.mib * (1 << 20)))
    for release, tree in trees.items():
        pack(work, tree, release, "http://127.0.0.1", site)
        streamed(tree, site / "files" / f"streamed-{release}.zip")
    streamed(trees["1.0.1"], site / "files" / "streamed-new-times-1.0.1.zip", hour=13)
    archives = {"make-deployment": ("quorvale-demo-1.0.1.zip", "quorvale-demo-1.0.0.zip"),
                "zipfile to a stream": ("streamed-1.0.1.zip", "streamed-1.0.0.zip"),
                "zipfile to a stream, new times": ("streamed-new-times-1.0.1.zip", "streamed-1.0.0.zip")}
    say(f"game made and packed in {time.monotonic() - started:.0f} s: {a.entries} files and the program, "
        f"{changed:,} bytes of files changed; line: {a.rtt * 1000:g} ms round trip, {a.mbit:g} Mbit/s; "
        f"cores: {os.cpu_count()}")
    for maker, (name, _) in archives.items():
        say(f"archive 1.0.1 by {maker}: {(site / 'files' / name).stat().st_size:,} bytes")

    results = {}
    for kind in a.hosts.split(","):
        host = Host(kind, site / "files", work / "hosts" / kind, a.rtt, a.mbit)
        try:
            for maker, (name, base) in archives.items():
                results[(maker, kind)] = rounds(host, run, site / "files" / name, site / "files" / base, work / "out",
                                                a.rounds)
        finally:
            host.stop()

    say("")
    say("| archive | host | whole download | delta | delta / whole (goal ≤ 0.5) | bytes sent by the host for the "
        "delta (goal ≤ 5 %) | by delta |")
    say("|---|---|---|---|---|---|---|")
    for (maker, kind), rows in results.items():
        size = rows["size"]
        whole = [r["seconds"] for r in rows["whole"]]
        delta = [r["seconds"] for r in rows["delta"]]
        ratios = [d / w for d, w in zip(delta, whole)]
        sent = [r["sent"] for r in rows["delta"]]
        by_delta = all(r["answer"].get("delta") for r in rows["delta"])
        say(f"| {maker} | {KINDS.get(kind, kind)} | {spread(whole)} s | {spread(delta)} s | **{spread(ratios)}** | "
            f"{spread(sent, '%d')} = **{100 * statistics.median(sent) / size:.2f} %** | "
            f"{'yes' if by_delta else 'no: ' + str([r['answer'] for r in rows['delta']][:1])} |")


if __name__ == "__main__":
    main()
