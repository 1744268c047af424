#!/usr/bin/env python3
"""Makes the two releases of the delta download's tests, each packed by several ZIP
writers. Usage: delta_fixtures.py OUTDIR

OUTDIR/WRITER/a.zip is release A, OUTDIR/WRITER/b.zip release B, which changes one file,
adds one, removes one and renames one; the rest is A's, byte for byte. Writers:
  infozip           Debian's zip (deflate)
  infozip-streamed  zip writing to a pipe: every entry followed by a data descriptor
  infozip-zip64     zip -fz: ZIP64 extra fields
  python            Python's zipfile (deflate)
  python-streamed   zipfile writing to a stream it cannot seek: data descriptors
  zip64             our writer: ZIP64 extra fields, ZIP64 end record and locator
OUTDIR/many/a.zip and b.zip (Python's zipfile, stored, streamed: data descriptors) hold
600 small files and one of 48 MiB; B changes six of the small ones, and its files are an
hour younger, so that no local header is A's: a delta asks for hundreds of ranges (each
entry's local header and descriptor), and a whole answer is far larger than what a delta
fetches.
OUTDIR/retimed/a.zip is release A by Info-ZIP's zip, b.zip the same files an hour later:
every entry matches, but no local header is the old one's.
OUTDIR/not-a-zip.bin is a file that is no archive.
"""

import os
import random
import shutil
import subprocess
import sys
import time
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import zipwriter as zw  # noqa: E402

# Fixed times, so that every build makes the same archives.
STAMP = time.mktime((2024, 5, 1, 12, 0, 0, 0, 0, -1))


def release_a(rng):
    files = {}
    for i in range(24):
        files[f"Game/data/pack{i:02}.bin"] = rng.randbytes(48 * 1024)
    files["Game/readme.txt"] = b"Quorvale readme: the quick brown fox jumps over the lazy dog.\n" * 300
    files["Game/bin/run.sh"] = b"#!/bin/sh\necho run\n"
    files["Game/empty.txt"] = b""
    return files


def release_b(a, rng):
    b = dict(a)
    b["Game/data/pack03.bin"] = rng.randbytes(48 * 1024)  # changed
    b["Game/data/added.bin"] = rng.randbytes(40 * 1024)    # added
    del b["Game/data/pack05.bin"]                          # removed
    b["Game/data/renamed07.bin"] = b.pop("Game/data/pack07.bin")  # renamed
    return b


def lay_out(root: Path, files):
    for name, data in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    for path in sorted(root.rglob("*"), reverse=True):
        os.utime(path, (STAMP, STAMP))


def names(files):
    return sorted(files)


def run(cwd, *args, stdout=None):
    subprocess.run(args, cwd=cwd, check=True, stdout=stdout or subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Unseekable:
    """A file zipfile can only write to in order: it then streams with data descriptors."""

    def __init__(self, f):
        self.f = f

    def write(self, data):
        return self.f.write(data)

    def flush(self):
        self.f.flush()


def python_zip(out: Path, tree: Path, files, streamed):
    with open(out, "wb") as f:
        target = Unseekable(f) if streamed else f
        with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as z:
            for name in names(files):
                info = zipfile.ZipInfo(name, time.localtime(STAMP)[:6])
                info.compress_type = zipfile.ZIP_DEFLATED
                info.external_attr = 0o644 << 16
                z.writestr(info, files[name])


def zip64_zip(out: Path, files):
    entries = []
    for name in names(files):
        data = files[name]
        entries.append(zw.Entry(name.encode(), data, method=8, payload=zw.deflate(data), zip64=True))
    zw.write(out, entries, zip64_end=True)


def many(out: Path, rng):
    out.mkdir()
    a = {f"Game/many/file{i:03}.bin": rng.randbytes(rng.randint(2048, 6144)) for i in range(600)}
    a["Game/zz-big.pak"] = rng.randbytes(48 << 20)
    b = dict(a)
    for i in range(0, 600, 100):
        b[f"Game/many/file{i:03}.bin"] = rng.randbytes(4096)
    for release, files, stamp in (("a", a, STAMP), ("b", b, STAMP + 3600)):
        with open(out / f"{release}.zip", "wb") as f, zipfile.ZipFile(Unseekable(f), "w", zipfile.ZIP_STORED) as z:
            for name in names(files):
                z.writestr(zipfile.ZipInfo(name, time.localtime(stamp)[:6]), files[name])


def main():
    out = Path(sys.argv[1]).resolve()
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    rng = random.Random(20)
    a = release_a(rng)
    b = release_b(a, rng)
    work = out / "trees"
    for release, files in (("a", a), ("b", b)):
        tree = work / release
        lay_out(tree, files)
        for writer in ("infozip", "infozip-streamed", "infozip-zip64", "python", "python-streamed", "zip64"):
            (out / writer).mkdir(exist_ok=True)
            target = out / writer / f"{release}.zip"
            if writer == "infozip":
                run(tree, "zip", "-qrX", str(target), "Game")
            elif writer == "infozip-zip64":
                run(tree, "zip", "-qrX", "-fz", str(target), "Game")
            elif writer == "infozip-streamed":
                with open(target, "wb") as f:
                    # zip sees a pipe, not a file it could go back in.
                    zipper = subprocess.Popen(["zip", "-qrX", "-", "Game"], cwd=tree, stdout=subprocess.PIPE,
                                              stderr=subprocess.DEVNULL)
                    shutil.copyfileobj(zipper.stdout, f)
                    if zipper.wait() != 0:
                        sys.exit("zip failed")
            elif writer.startswith("python"):
                python_zip(target, tree, files, streamed=writer.endswith("streamed"))
            else:
                zip64_zip(target, files)
    retimed = out / "retimed"
    retimed.mkdir()
    shutil.copy(out / "infozip" / "a.zip", retimed / "a.zip")
    for path in (work / "a").rglob("*"):
        os.utime(path, (STAMP + 3600, STAMP + 3600))
    run(work / "a", "zip", "-qrX", str(retimed / "b.zip"), "Game")
    shutil.rmtree(work)
    many(out / "many", rng)
    (out / "not-a-zip.bin").write_bytes(b"this is no archive\n" * 100)
    (out / ".stamp").write_text("")


if __name__ == "__main__":
    main()
