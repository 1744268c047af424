#!/usr/bin/env python3
"""A game shaped like real ones, made the same way on every run, and its next release.

  big_game.py --out FOLDER [--data-mib 400] [--release 1.0.0|1.0.1] [--seed TEXT]

1.0.0: quorvale-demo/data/world.pak (one packed data file: stretches of noise as packed
assets are, of low-entropy tables and of text, 1 MiB each, mixed), the program
quorvale-demo/quorvale-demo-game (24 MiB of code-like bytes that deflate to about two thirds)
and 300 settings files of 0.5-8 KiB under quorvale-demo/config/.
1.0.1: about 1 % of the bytes changed as a release does: six overwrites of 64 B-16 KiB
inside the data file, 4 KiB inserted at a fifth of it (everything after moves), 1 MiB
appended, three small changes in the program, three settings files changed.
"""

import argparse
import os
import random
from pathlib import Path

MIB = 1 << 20
WORDS = [b"mesh", b"texture", b"shader", b"spawn", b"crate", b"door", b"light", b"0.25", b"1024", b"true",
         b"false", b"level_", b"sound", b"=", b"{", b"}", b"\n", b"  ", b"npc", b"quest", b"item", b"x", b"y"]
ALPHABET = bytes(range(0, 256, 8))  # 32 symbols: tables of small values


def stretch(rng, kind, size):
    if kind == "noise":
        return rng.randbytes(size)
    if kind == "table":
        return rng.randbytes(size).translate(bytes(ALPHABET[b % len(ALPHABET)] for b in range(256)))
    out = b" ".join(rng.choices(WORDS, k=size // 4))
    return (out * (size // max(len(out), 1) + 1))[:size]


def data_file(rng, size):
    parts = []
    while sum(map(len, parts)) < size:
        kind = rng.choices(["noise", "table", "text"], weights=[45, 30, 25])[0]
        parts.append(stretch(rng, kind, MIB))
    return b"".join(parts)[:size]


def program(rng, size):
    # Code: a few thousand short routines of low-entropy bytes, many repeated with changes.
    routines = [stretch(rng, "table", rng.randrange(64, 2048)) for _ in range(3000)]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(routines)
        if rng.random() < 0.3:
            out += rng.randbytes(rng.randrange(8, 64))
    return bytes(out[:size])


def config(rng, number):
    lines = [b"[section_%d]" % number]
    for i in range(rng.randrange(20, 300)):
        lines.append(b"key_%d = %s" % (i, b" ".join(rng.choices(WORDS, k=rng.randrange(1, 6)))))
    return b"\n".join(lines) + b"\n"


def write(path, data, executable=False):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    os.chmod(path, 0o755 if executable else 0o644)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--out", required=True)
    p.add_argument("--data-mib", type=int, default=400)
    p.add_argument("--release", choices=["1.0.0", "1.0.1"], default="1.0.0")
    p.add_argument("--seed", default="big game")
    a = p.parse_args()
    rng = random.Random(a.seed)
    root = Path(a.out) / "quorvale-demo"
    data = data_file(rng, a.data_mib * MIB)
    code = program(rng, 24 * MIB)
    configs = [config(rng, i) for i in range(300)]
    if a.release == "1.0.1":
        change = random.Random(a.seed + " 1.0.1")
        data = bytearray(data)
        for _ in range(6):
            at, n = change.randrange(len(data)), change.randrange(64, 16 << 10)
            data[at:at + n] = change.randbytes(n)[:len(data) - at]
        at = len(data) // 5
        data[at:at] = change.randbytes(4096)
        data += stretch(change, "table", MIB)
        code = bytearray(code)
        for _ in range(3):
            at = change.randrange(len(code) - 256)
            code[at:at + 256] = change.randbytes(256)
        for i in change.sample(range(300), 3):
            configs[i] = configs[i].replace(b"= ", b"= changed ", 1)
        data, code = bytes(data), bytes(code)
    write(root / "data" / "world.pak", data)
    write(root / "quorvale-demo-game", code, executable=True)
    for i, text in enumerate(configs):
        write(root / "config" / f"group-{i // 50}" / f"setting-{i:03d}.cfg", text)


if __name__ == "__main__":
    main()
