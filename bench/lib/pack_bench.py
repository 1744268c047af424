#!/usr/bin/env python3
"""bench/pack's driver: the packer's archive against `zip -6 -X -r`, and what a release
changes in it piece by piece.

  pack_bench.py --work DIR --packer PROGRAM [--data-mib 400]
"""

import argparse
import hashlib
import struct
import subprocess
import sys
import time
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def timed(command, **kw):
    start = time.monotonic()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, **kw)
    return time.monotonic() - start


def index_of(archive):
    """{header offset: [(raw size, packed size, kind, packed hash)]} from the archive's index."""
    data = archive.read_bytes()
    end = data.rindex(b"PK\x05\x06")
    directory = struct.unpack_from("<I", data, end + 16)[0]
    assert data[directory - 8:directory] == b"QVCHUNK1", "no index before the directory"
    length = struct.unpack_from("<Q", data, directory - 16)[0]
    at = directory - 16 - length
    name_size = struct.unpack_from("<H", data, at)[0]
    at += 2 + name_size + 12
    (count,) = struct.unpack_from("<I", data, at)
    at += 4
    files = {}
    for _ in range(count):
        offset, pieces = struct.unpack_from("<QI", data, at)
        at += 12
        files[offset] = []
        for _ in range(pieces):
            raw, packed, kind = struct.unpack_from("<IIB", data, at)
            files[offset].append((raw, packed, kind, data[at + 25:at + 41]))
            at += 41
    return files, length + 16, len(data) - directory


def entry_bytes(archive):
    """{name: sha1 of local header and data} and the sizes, for whole-entry matching."""
    data = archive.read_bytes()
    out = {}
    with zipfile.ZipFile(archive) as z:
        for info in z.infolist():
            fields = struct.unpack_from("<IHHHHHIIIHH", data, info.header_offset)
            end = info.header_offset + 30 + fields[9] + fields[10] + info.compress_size
            out[info.filename] = (hashlib.sha1(data[info.header_offset:end]).digest(), end - info.header_offset)
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--work", required=True)
    p.add_argument("--packer", required=True)
    p.add_argument("--data-mib", type=int, default=400)
    a = p.parse_args()
    work = Path(a.work)
    archives = {}
    for release in ("1.0.0", "1.0.1"):
        tree = work / f"game-{release}"
        subprocess.run([sys.executable, str(ROOT / "bench" / "lib" / "big_game.py"), "--out", str(tree),
                        "--data-mib", str(a.data_mib), "--release", release], check=True)
        seconds = timed([sys.executable, str(ROOT / "tools" / "make-deployment"), "game", "--out",
                         str(work / f"site-{release}"), "--tree", str(tree), "--entry",
                         "quorvale-demo/quorvale-demo-game", "--force", release, "--base-url", "http://127.0.0.1:9",
                         "--packer", a.packer])
        archives[release] = work / f"site-{release}" / "files" / f"quorvale-demo-{release}.zip"
        game = sum(f.stat().st_size for f in tree.rglob("*") if f.is_file())
        print(f"{release}: game {game / 1e6:.1f} MB packed in {seconds:.1f} s ({game / 1e6 / seconds:.0f} MB/s)")

    tree = work / "game-1.0.0"
    peer = work / "peer.zip"
    seconds = timed(["zip", "-q", "-6", "-X", "-r", str(peer), "."], cwd=tree)
    ours = archives["1.0.0"].stat().st_size
    _, index_size, _ = index_of(archives["1.0.0"])
    print(f"zip -6 -X -r: {peer.stat().st_size} bytes in {seconds:.1f} s")
    print(f"packer:       {ours} bytes, of which the index {index_size}")
    print(f"size ratio:   {ours / peer.stat().st_size:.4f} (goal at most 1.01)")

    old, _, _ = index_of(archives["1.0.0"])
    new, new_index, directory = index_of(archives["1.0.1"])
    known = {piece[3] for pieces in old.values() for piece in pieces}
    pieces = [piece for file in new.values() for piece in file]
    changed = [piece for piece in pieces if piece[3] not in known]
    size = archives["1.0.1"].stat().st_size
    changed_bytes = sum(piece[1] for piece in changed)
    print(f"1.0.1: {len(pieces)} pieces, {len(changed)} with new bytes: {changed_bytes} bytes, "
          f"{100 * changed_bytes / size:.2f} % of the archive ({size} bytes)")
    around = new_index + directory
    print(f"       with the index and the directory ({around} bytes): "
          f"{100 * (changed_bytes + around) / size:.2f} %")
    before, after = entry_bytes(archives["1.0.0"]), entry_bytes(archives["1.0.1"])
    whole = sum(n for name, (digest, n) in after.items() if before.get(name, (None,))[0] != digest)
    print(f"       whole-entry matching: {whole} bytes, {100 * whole / size:.1f} % of the archive")


if __name__ == "__main__":
    main()
