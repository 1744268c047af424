#!/usr/bin/env python3
"""Packs a small game folder with the studio's packer of the build machine, for the Windows
build to reproduce its pieces under wine. Usage: chunk_fixture.py OUTDIR PACKER

OUTDIR/tree is the folder (text that deflates well, noise that does not, both in one file,
structured binary with near and far repeats, files below the smallest piece and an empty
one) and
OUTDIR/files/quorvale-demo-1.0.0.zip the archive tools/make-deployment --tree packed from it.
The same bytes on every run: the generator is seeded."""

import random
import shutil
import struct
import subprocess
import sys
from pathlib import Path

MAKE_DEPLOYMENT = Path(__file__).resolve().parents[2] / "tools" / "make-deployment"
WORDS = [w.encode() for w in "the of quorvale pak world mesh texture shader bone anim sound level "
         "door key torch river stone north south gate tower 0 1 2 3 4 5 6 7 8 9".split()]


def text(rng, size):
    out = bytearray()
    while len(out) < size:
        line = b" ".join(rng.choices(WORDS, k=rng.randint(3, 14)))
        out += line + (b".\n" if rng.random() < 0.2 else b", ")
    return bytes(out[:size])


def structured(rng, size):
    """Records with counters and floats, and whole earlier blocks repeated at every distance
    a Deflate window holds: the matcher's chains and lazy choices get work."""
    out = bytearray()
    n = 0
    while len(out) < size:
        if len(out) > 70000 and rng.random() < 0.05:
            back = rng.randint(1, min(32768, len(out) - 300))
            start = len(out) - back
            out += out[start:start + rng.randint(3, 258)]
            continue
        out += struct.pack("<IIf8s", n, n * 7 % 1000, rng.random(), rng.choice(WORDS)[:8].ljust(8, b"_"))
        n += 1
    return bytes(out[:size])


def main(out, packer):
    rng = random.Random(29)
    tree = out / "tree"
    shutil.rmtree(tree, ignore_errors=True)
    files = {
        "game/data/text.txt": text(rng, 3 << 20),
        "game/data/noise.bin": rng.randbytes(700 << 10),
        "game/data/mixed.bin": text(rng, 512 << 10) + rng.randbytes(512 << 10) + text(rng, 512 << 10)
                               + rng.randbytes(256 << 10),
        "game/data/records.bin": structured(rng, 2 << 20),
        "game/config/small.ini": b"[video]\nwidth=1920\nheight=1080\n" * 40,
        "game/config/empty.ini": b"",
        "game/run.exe": rng.randbytes(3000) + text(rng, 200 << 10),
    }
    for name, data in files.items():
        path = tree / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    subprocess.run([sys.executable, str(MAKE_DEPLOYMENT), "game", "--out", str(out), "--tree", str(tree),
                    "--entry", "game/run", "--force", "1.0.0", "--base-url", "http://127.0.0.1",
                    "--platforms", "win", "--packer", packer], check=True, stdout=subprocess.DEVNULL)
    (out / ".stamp").touch()


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(Path(sys.argv[1]), sys.argv[2])
