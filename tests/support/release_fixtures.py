#!/usr/bin/env python3
"""Makes three releases of a small game for the staged-install tests, each a folder and
the archive Info-ZIP's zip made of it. Usage: release_fixtures.py OUTDIR

  a/ game-1.0.0.zip   the installed release
  b/ game-1.0.1.zip   the next one: a file changed, files added (one in a new sub-folder),
                      files removed (one the only file of its folder), a file that becomes
                      a folder, an empty folder, and files left as they were
  big/ game-1.0.2.zip b with a 4 MiB file that does not compress, for a full disk

Entry times are fixed, so a file left as it was gives the same entry in every release.
"""

import os
import random
import shutil
import subprocess
import sys
from pathlib import Path

SAME = random.Random(20).randbytes(200 * 1024)
DAMAGEABLE = random.Random(21).randbytes(50 * 1024)
BIG = random.Random(22).randbytes(4 * 1024 * 1024)
SCRIPT = b"#!/bin/sh\necho run\n"
FIXED_TIME = 1700000000

COMMON = {
    "data/same.bin": SAME,
    "data/damaged.bin": DAMAGEABLE,
    "bin/run.sh": SCRIPT,
}
RELEASES = {
    "a": {
        **COMMON,
        "readme.txt": b"Release A readme\n",
        "old/gone.txt": b"only file of its folder\n",
        "gone-too.txt": b"removed in B\n",
        "data/type.dat": b"a file in A, a folder in B\n",
    },
    "b": {
        **COMMON,
        "readme.txt": b"Release B readme, a little longer\n",
        "added.txt": b"new in B\n",
        "new/deep/added.txt": b"new in B, in a new sub-folder\n",
        "data/type.dat/inner.txt": b"the folder that was a file\n",
        "empty/": None,
    },
}
RELEASES["big"] = {**RELEASES["b"], "big.bin": BIG}
ARCHIVES = {"a": "game-1.0.0.zip", "b": "game-1.0.1.zip", "big": "game-1.0.2.zip"}


def make_tree(root: Path, files: dict):
    for name, data in files.items():
        path = root / name
        if data is None:
            path.mkdir(parents=True, exist_ok=True)
            continue
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        path.chmod(0o755 if name.endswith(".sh") else 0o644)
    for path in sorted(root.rglob("*"), reverse=True):
        os.utime(path, (FIXED_TIME, FIXED_TIME), follow_symlinks=False)


def main():
    out = Path(sys.argv[1])
    if out.exists():
        shutil.rmtree(out)
    out.mkdir(parents=True)
    for release, files in RELEASES.items():
        tree = out / release
        make_tree(tree, files)
        entries = sorted(str(p.relative_to(tree)) for p in tree.rglob("*"))
        subprocess.run(["zip", "-q", "-X", str(out / ARCHIVES[release]), *entries], cwd=tree, check=True)
    (out / ".stamp").write_text("")


if __name__ == "__main__":
    main()
