#!/usr/bin/env python3
"""The payload of bench/extract: a game-like folder tree with large compressible files,
an incompressible file and thousands of small files; and a Zstandard (method 93) ZIP
of a folder, which no installed tool writes.

  extract_payload.py tree DIR LARGE_MIB RANDOM_MIB SMALL_FILES
  extract_payload.py mixed DIR
  extract_payload.py files DIR COUNT TOTAL_MB
  extract_payload.py zstd-zip OUT.zip DIR

"mixed" is a game of few large files: 30 text files of 6 MB (deflated in the archive)
and 2 random files of 50 MB (stored, named *.bin). "files" is COUNT text files of the
same kind, TOTAL_MB together, 20 to a folder.
"""

import base64
import os
import random
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "support"))
import zipwriter as zw  # noqa: E402

WORDS = ("the quick brown fox jumps over lazy dog quorvale launcher level texture mesh shader "
         "sound music player enemy spawn health damage armor weapon inventory quest dialog "
         "chapter scene light shadow camera input network server client patch update").split()


def text(rng: random.Random, size: int) -> bytes:
    out, total = [], 0
    while total < size:
        line = " ".join(rng.choices(WORDS, k=rng.randint(6, 16))) + f" {rng.random():.6f}\n"
        out.append(line)
        total += len(line)
    return "".join(out).encode()[:size]


def tree(root: Path, large_mib: int, random_mib: int, small_files: int):
    rng = random.Random(93)
    (root / "Game" / "data").mkdir(parents=True)
    for i in range(2):
        with open(root / "Game" / "data" / f"level{i}.pak", "wb") as f:
            for _ in range(large_mib // 2):
                f.write(text(rng, 1 << 20))
    with open(root / "Game" / "data" / "video.bin", "wb") as f:
        for _ in range(random_mib):
            f.write(os.urandom(1 << 20))
    for i in range(small_files):
        folder = root / "Game" / "assets" / f"set{i % 50:02d}"
        folder.mkdir(parents=True, exist_ok=True)
        size = rng.randint(512, 16384)
        body = text(rng, size) if i % 3 else os.urandom(size)
        (folder / f"item{i:05d}.dat").write_bytes(body)
    exe = root / "Game" / "game"
    exe.write_bytes(b"#!/bin/sh\necho game\n")
    exe.chmod(0o755)


# Text that deflates to about 70%, as the game's did: nine lines of Base64 to one of
# words. Deflate looks back 32 KiB only, so files made of a few distinct 1 MB blocks
# compress as fresh text would.
def text_blocks(rng: random.Random):
    def block():
        lines = []
        while sum(map(len, lines)) < 1_000_000:
            lines.append(base64.encodebytes(rng.randbytes(513)) + text(rng, 80) + b"\n")
        return b"".join(lines)[:1_000_000]

    return [block() for _ in range(8)]


def mixed(root: Path):
    rng = random.Random(226)
    (root / "Game" / "data").mkdir(parents=True)
    blocks = text_blocks(rng)  # the archive is then 226 MB
    for i in range(30):
        with open(root / "Game" / "data" / f"text{i:02d}.txt", "wb") as f:
            for _ in range(6):
                f.write(rng.choice(blocks))
    for i in range(2):
        with open(root / "Game" / "data" / f"movie{i}.bin", "wb") as f:
            for _ in range(50):
                f.write(os.urandom(1_000_000))


def files(root: Path, count: int, total_mb: int):
    rng = random.Random(200)
    blocks = text_blocks(rng)
    size = total_mb * 1_000_000 // count
    for i in range(count):
        folder = root / "Game" / f"part{i // 20:03d}"
        folder.mkdir(parents=True, exist_ok=True)
        with open(folder / f"file{i:05d}.txt", "wb") as f:
            left = size
            while left > 0:
                block = rng.choice(blocks)
                start = rng.randrange(0, len(block) - min(left, len(block)) + 1)
                piece = block[start:start + left]
                f.write(piece)
                left -= len(piece)


def zstd_zip(out: Path, root: Path):
    entries = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        rel = Path(dirpath).relative_to(root)
        if str(rel) != ".":
            entries.append(zw.Entry(f"{rel}/".encode(), mode=zw.S_IFDIR | 0o755))
        for name in sorted(filenames):
            path = Path(dirpath) / name
            data = path.read_bytes()
            entries.append(zw.Entry(str(rel / name).encode(), data, method=93, payload=zw.zstd(data, 3),
                                    mode=zw.S_IFREG | (path.stat().st_mode & 0o777)))
    zw.write(out, entries)


if __name__ == "__main__":
    if sys.argv[1] == "tree":
        tree(Path(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
    elif sys.argv[1] == "mixed":
        mixed(Path(sys.argv[2]))
    elif sys.argv[1] == "files":
        files(Path(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
    else:
        zstd_zip(Path(sys.argv[2]), Path(sys.argv[3]))
