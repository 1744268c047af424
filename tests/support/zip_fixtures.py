#!/usr/bin/env python3
"""Makes the ZIP fixtures of the reader and extraction tests: archives written by real
tools (Info-ZIP zip, bsdtar, 7z, Python's zipfile) and, for what no tool writes, by our
own writer (zipwriter.py). Usage: zip_fixtures.py OUTDIR [--no-big]

OUTDIR/payload/Game holds the files the tool-made archives were made from.
--no-big skips the large archives: the sparse ZIP64 one with its entry over 4 GiB, those
that claim a huge central directory, and the two of 70,000 entries (for the fuzz corpus).
"""

import ctypes
import ctypes.util
import os
import random
import shutil
import subprocess
import sys
import zipfile
import zlib
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import zipwriter as zw  # noqa: E402
from zipwriter import Entry  # noqa: E402

README = b"Quorvale readme: the quick brown fox jumps over the lazy dog.\n" * 200
RANDOM = random.Random(4).randbytes(64 * 1024)
SCRIPT = b"#!/bin/sh\necho run\n"
BIG_SIZE = (4 << 30) + 65536
MANY = 70000


def make_payload(root: Path):
    game = root / "Game"
    (game / "data").mkdir(parents=True)
    (game / "bin").mkdir()
    (game / "readme.txt").write_bytes(README)
    (game / "data" / "random.bin").write_bytes(RANDOM)
    (game / "data" / "empty.txt").write_bytes(b"")
    (game / "bin" / "run.sh").write_bytes(SCRIPT)
    for p in [game / "readme.txt", game / "data" / "random.bin", game / "data" / "empty.txt"]:
        p.chmod(0o644)
    (game / "bin" / "run.sh").chmod(0o755)
    os.symlink("readme.txt", game / "link")


def run(cwd, *args):
    subprocess.run(args, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def tool_archives(out: Path, payload: Path):
    zip_ = ["zip", "-r", "-y", "-q", "-X"]
    run(payload, *zip_, out / "infozip-deflate.zip", "Game")
    run(payload, *zip_, "-0", out / "infozip-store.zip", "Game")
    run(payload, *zip_, "-Z", "bzip2", out / "infozip-bzip2.zip", "Game")
    run(payload, *zip_, "-fz", out / "infozip-zip64.zip", "Game")
    run(payload, "zip", "-r", "-q", "-P", "secret", out / "infozip-encrypted.zip", "Game")
    run(payload, "bsdtar", "--format", "zip", "-cf", out / "bsdtar-deflate.zip", "Game")
    run(payload, "bsdtar", "--format", "zip", "--options", "zip:compression=store", "-cf",
        out / "bsdtar-store.zip", "Game")
    for name, opts in [("deflate", ["-mm=Deflate"]), ("store", ["-mm=Copy"]), ("bzip2", ["-mm=BZip2"]),
                       ("deflate64", ["-mm=Deflate64"]), ("lzma", ["-mm=LZMA"]),
                       ("aes", ["-psecret", "-mem=AES256"]), ("zipcrypto", ["-psecret", "-mem=ZipCrypto"])]:
        run(payload, "7z", "a", "-tzip", *opts, out / f"7z-{name}.zip", "Game")
    game = payload / "Game"
    files = sorted(p for p in game.rglob("*"))
    for name, method, zip64 in [("deflate", zipfile.ZIP_DEFLATED, False), ("store", zipfile.ZIP_STORED, False),
                                ("bzip2", zipfile.ZIP_BZIP2, False), ("zip64", zipfile.ZIP_DEFLATED, True)]:
        with zipfile.ZipFile(out / f"python-{name}.zip", "w", method) as z:
            for p in files:
                arc = str(p.relative_to(payload))
                if zip64 and p.is_file():
                    with z.open(zipfile.ZipInfo.from_file(p, arc), "w", force_zip64=True) as w:
                        w.write(p.read_bytes())
                else:
                    z.write(p, arc)
    # A Linux game's library link, as zip -y stores it, and a name beyond ASCII, which
    # Info-ZIP stores as the system's UTF-8 bytes without bit 11.
    library = payload.parent / "payload-library"
    library.mkdir()
    (library / "libfoo.so.1").write_bytes(b"\x7fELF library")
    os.symlink("libfoo.so.1", library / "libfoo.so")
    run(library, "zip", "-y", "-q", "-X", out / "infozip-library-link.zip", "libfoo.so.1", "libfoo.so")
    (library / "Größe.txt").write_bytes(b"size")
    run(library, "zip", "-q", "-X", out / "infozip-utf8-name.zip", "Größe.txt")
    with zipfile.ZipFile(out / "python-empty.zip", "w"):
        pass
    with zipfile.ZipFile(out / "python-comment.zip", "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("note.txt", b"comment follows")
        z.comment = b"PK\x05\x06 looks like an end record " * 100


def zeros_crc(n: int) -> int:
    """CRC-32 of n zero bytes, through zlib's crc32_combine64 instead of 4 GiB of work."""
    libz = ctypes.CDLL(ctypes.util.find_library("z") or "libz.so.1")
    combine = libz.crc32_combine64
    combine.restype = ctypes.c_ulong
    combine.argtypes = [ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int64]
    block = 1 << 20
    q, r = divmod(n, block)
    result, power, power_len = 0, zlib.crc32(bytes(block)), block
    while q:
        if q & 1:
            result = combine(result, power, power_len)
        power, power_len, q = combine(power, power, power_len), power_len * 2, q >> 1
    return combine(result, zlib.crc32(bytes(r)), r) if r else result


def zstd_window_frame(window_log: int, content: bytes) -> bytes:
    """A Zstandard frame that asks for a 2^window_log window: one raw block, no size."""
    header = b"\x28\xb5\x2f\xfd" + bytes([0x00, (window_log - 10) << 3])
    block = ((len(content) << 3) | 1).to_bytes(3, "little")
    return header + block + content


def our_archives(out: Path, big: bool):
    first = Entry(b"first.txt", b"first entry\n")
    text = b"second entry " * 100
    w = zw.write

    w(out / "ours-zstd.zip", [
        Entry(b"Game/", mode=zw.S_IFDIR | 0o755),
        Entry(b"Game/readme.txt", README, method=93, payload=zw.zstd(README, 19)),
        Entry(b"Game/data/random.bin", RANDOM, method=93, payload=zw.zstd(RANDOM)),
        Entry(b"Game/two-frames.txt", README + text, method=93, payload=zw.zstd(README) + zw.zstd(text)),
        Entry(b"Game/data/empty.txt", b""),
        Entry(b"Game/bin/run.sh", SCRIPT, method=93, payload=zw.zstd(SCRIPT), mode=zw.S_IFREG | 0o755),
    ])
    w(out / "ours-zstd-window.zip", [Entry(b"wide.txt", b"hello", method=93,
                                           payload=zstd_window_frame(28, b"hello"))])
    w(out / "ours-zstd-window-ok.zip", [Entry(b"wide.txt", b"hello", method=93,
                                              payload=zstd_window_frame(27, b"hello"))])
    w(out / "ours-method9.zip", [first, Entry(b"second.bin", text, method=9, payload=b"\x00" * 40)])
    w(out / "ours-method14.zip", [first, Entry(b"second.bin", text, method=14, payload=b"\x00" * 40)])
    w(out / "ours-aes.zip", [first, Entry(b"second.txt", text, method=99, flags=1, payload=b"\x00" * 60,
                                          central_extra=zw.aes_extra(8), local_extra=zw.aes_extra(8))])
    w(out / "ours-aes-missing.zip", [first, Entry(b"second.txt", text, method=99, flags=1, payload=b"\x00" * 60)])
    w(out / "ours-encrypted-second.zip", [first, Entry(b"second.txt", text, flags=1, payload=b"\x01" * 12 + text)])
    # Four MiB of zeros in a small archive: more than a small disk takes.
    zeros = bytes(4 << 20)
    w(out / "ours-four-mib.zip", [first, Entry(b"big.bin", zeros, method=8, payload=zw.deflate(zeros))])
    bad = b"damaged entry " * 1000
    w(out / "ours-bad-crc.zip", [first, Entry(b"bad.txt", bad, method=8, payload=zw.deflate(bad),
                                              crc=zlib.crc32(bad) ^ 1), Entry(b"third.txt", b"never")])
    w(out / "ours-bad-crc-stored.zip", [first, Entry(b"bad.txt", bad, crc=zlib.crc32(bad) ^ 1),
                                        Entry(b"third.txt", b"never")])
    w(out / "ours-names.zip", [
        Entry(b"Caf\x82 Stra\xe1e \x9c.txt", b"cp437"),                   # no bit 11: code page 437
        Entry("Grüße €.txt".encode(), b"utf8", flags=1 << 11),          # bit 11: UTF-8
        Entry(b"bad-\xff-utf8.txt", b"lossy", flags=1 << 11),
    ])
    # The Info-ZIP Unicode Path field: version 1, the CRC-32 of the stored name, UTF-8.
    stored = "Größe".encode("cp437")
    w(out / "ours-unicode-path.zip", [
        Entry(stored + b".txt", b"field", central_extra=zw.unicode_path(stored + b".txt", "Größe.txt")),
        # Its CRC-32 is of another name: a tool renamed the entry without knowing the field.
        Entry(stored + b"2.txt", b"stale", central_extra=zw.unicode_path(stored + b".txt", "Stale.txt")),
    ])
    # A Windows archiver's folder: made on MS-DOS with the folder attribute, its Unicode
    # Path (in both headers) ends in a backslash, and an entry inside follows.
    def windows(raw, name, data=b"", attributes=0x20):
        field = zw.unicode_path(raw, name)
        return Entry(raw, data, made_by=63, external=attributes, central_extra=field, local_extra=field)
    w(out / "ours-unicode-path-folder.zip", [windows(stored + b"/", "Größe\\", attributes=0x10),
                                             windows(stored + b"/f.txt", "Größe\\f.txt", b"inside")])
    # Folder entries that carry data, whole and damaged, then a file.
    hidden = b"data in a folder entry " * 50
    for name, crc in (("ours-folder-data.zip", None), ("ours-folder-data-bad-crc.zip", zlib.crc32(hidden) ^ 1)):
        w(out / name, [Entry(b"d/", hidden, method=8, payload=zw.deflate(hidden), crc=crc, mode=zw.S_IFDIR | 0o755),
                       Entry(b"after.txt", b"after")])
    w(out / "ours-paths.zip", [Entry(name, body) for name, body in [
        (b"../x.txt", b"1"), (b"/x.txt", b"2"), (b"C:/x.txt", b"3"), (b"a\\..\\..\\y.txt", b"4"),
        (b"W:../z.txt", b"5"), (b"/", b""), (b"..", b""), (b"dir\\", b"6"),
        (b"nul.txt\x00.exe", b"7"), (b"//server/share/unc.txt", b"8"), (b"\\\\?\\C:\\verb.txt", b"9"),
        (b"./sub/./deep/../f.txt", b"10"),
    ]])
    w(out / "ours-nameless.zip", [first, Entry(b"../", b"data with no name")])
    w(out / "ours-links.zip", [
        Entry(b"evil", b"plain.txt", mode=zw.S_IFLNK | 0o777),
        Entry(b"evil", b"replaced"),
        Entry(b"run.sh", SCRIPT, mode=zw.S_IFREG | 0o755),
        Entry(b"setuid", SCRIPT, mode=zw.S_IFREG | 0o6755),
        Entry(b"plain.txt", b"plain", mode=zw.S_IFREG | 0o644),
        Entry(b"fat.exe", b"fat", made_by=20, external=0o755 << 16),
    ])
    link = zw.S_IFLNK | 0o777
    # Links that stay inside, one through another, and a link the archive replaces by a folder.
    w(out / "ours-links-inside.zip", [
        Entry(b"d/f.txt", b"f"), Entry(b"d/up", b"../d/f.txt", mode=link), Entry(b"top", b"d/up", mode=link),
        Entry(b"w", b"d", mode=link), Entry(b"w/x.txt", b"not in d"),
    ])
    # Links that lead outside, each after the entries that make it so.
    for name, entries in [
        ("absolute", [Entry(b"l", b"/etc", mode=link)]),
        ("parent", [Entry(b"l", b"../outside", mode=link)]),
        ("deep", [Entry(b"a/b/l", b"../../../outside", mode=link)]),
        ("self-then-parent", [Entry(b"r", b".", mode=link), Entry(b"l", b"r/..", mode=link)]),
        ("through-a-link", [Entry(b"d/up", b"..", mode=link), Entry(b"l", b"d/up/../x", mode=link)]),
        ("loop", [Entry(b"a", b"b", mode=link), Entry(b"b", b"a", mode=link), Entry(b"l", b"a/x", mode=link)]),
    ]:
        w(out / f"ours-link-{name}.zip", [first] + entries)
    # Links that stay inside when they are made, until a later entry repoints a link they
    # go through: "b" again as a link to ".", as a folder, as the folder of a file. Then
    # the same with a damaged entry after it.
    repointed = [Entry(b"b", b"c/d/e", mode=link), Entry(b"a", b"b/../../../outside", mode=link)]
    for name, entries in [
        ("self", [Entry(b"b", b".", mode=link)]),
        ("folder", [Entry(b"b/", mode=zw.S_IFDIR | 0o755)]),
        ("file-below", [Entry(b"b/x.txt", b"x")]),
        ("then-damaged", [Entry(b"b/", mode=zw.S_IFDIR | 0o755), Entry(b"bad.txt", bad, crc=zlib.crc32(bad) ^ 1)]),
    ]:
        w(out / f"ours-link-repointed-{name}.zip", [first] + repointed + entries)
    # A self-extracting program's stub before an archive whose offsets were not moved.
    plain = out / "ours-first.zip"
    w(plain, [first])
    (out / "ours-prepended.zip").write_bytes(b"MZ" + bytes(4094) + plain.read_bytes())
    w(out / "ours-order.zip", [Entry(b"d/f.txt", b"file before its folder"), Entry(b"d/", mode=zw.S_IFDIR | 0o755),
                               Entry(b"d/", mode=zw.S_IFDIR | 0o755)])
    # More files than a durable unpack may hold open at once, in nested folders, and an
    # empty folder whose name must be made durable too.
    w(out / "ours-thousand.zip", [Entry(f"d{i % 5}/e{i % 3}/f{i}.txt".encode(), f"file {i}\n".encode())
                              for i in range(1000)] + [Entry(b"empty/", mode=zw.S_IFDIR | 0o755)])

    # Hostile and damaged archives.
    kernel = zw.deflate(b"\x00" * 100000)
    w(out / "ours-overlap.zip", [Entry(b"a.bin", b"\x00" * 100000, method=8, payload=kernel),
                                 Entry(b"a.bin", b"\x00" * 100000, method=8, payload=kernel,
                                       write_local=False, offset=0)])
    # Entry a's stored data claims to run over b's local header (the quoted bomb).
    w(out / "ours-overlap-quoted.zip", [Entry(b"a.txt", b"x" * 10, csize=50, usize=50, crc=0),
                                        Entry(b"b.txt", b"inner")])
    data = b"lying size " * 100
    w(out / "ours-lying-long.zip", [Entry(b"long.txt", data, method=8, payload=zw.deflate(data), usize=100)])
    w(out / "ours-lying-short.zip", [Entry(b"short.txt", data, method=8, payload=zw.deflate(data), usize=2000)])
    w(out / "ours-lying-bzip2.zip", [Entry(b"long.txt", data, method=12, payload=zw.bzip2(data), usize=99)])
    w(out / "ours-lying-zstd.zip", [Entry(b"long.txt", data, method=93, payload=zw.zstd(data), usize=99)])
    stream = zw.deflate(data)
    w(out / "ours-truncated.zip", [Entry(b"cut.txt", data, method=8, payload=stream[:len(stream) // 2])])
    w(out / "ours-trailing.zip", [Entry(b"tail.txt", data, method=8, payload=stream + b"\x00\x01\x02")])
    w(out / "ours-stored-sizes.zip", [Entry(b"stored.txt", b"0123456789", usize=12)])
    w(out / "ours-local-name.zip", [first, Entry(b"good.txt", b"x", local_name=b"evil.txt")])
    w(out / "ours-local-method.zip", [first, Entry(b"good.txt", b"x", local_method=8)])
    w(out / "ours-local-flags.zip", [first, Entry(b"good.txt", b"x", local_flags=1 << 11)])
    w(out / "ours-local-size.zip", [first, Entry(b"good.txt", b"x", local_usize=5, local_csize=5)])
    w(out / "ours-local-extra.zip", [first, Entry(b"good.txt", b"x", local_extra=b"\x01\x00\x40\x00abc")])
    w(out / "ours-central-extra.zip", [first, Entry(b"good.txt", b"x", central_extra=b"\x55\x54\x09\x00ab")])
    w(out / "ours-zip64-small.zip", [Entry(b"a.txt", data, method=8, payload=zw.deflate(data), zip64=True),
                                     Entry(b"b.txt", b"plain")], zip64_end=True)
    w(out / "ours-zip64-locator.zip", [Entry(b"a.txt", b"x")], zip64_end=True, locator_delta=-8)
    stub = b"MZ" + bytes(4094)
    (out / "ours-prepended-zip64.zip").write_bytes(stub + (out / "ours-zip64-small.zip").read_bytes())
    w(out / "ours-count.zip", [Entry(b"a.txt", b"x")], eocd=dict(count=60000, count_disk=60000))
    w(out / "ours-count-short.zip", [Entry(b"a.txt", b"a"), Entry(b"b.txt", b"b"), Entry(b"c.txt", b"c")],
      eocd=dict(count=2, count_disk=2))
    w(out / "ours-offset.zip", [Entry(b"a.txt", b"x", offset=1 << 30)])
    w(out / "ours-multidisk.zip", [Entry(b"a.txt", b"x")], eocd=dict(disk=1, cd_disk=1))
    (out / "not-a-zip.zip").write_bytes(b"This is not a ZIP archive.\n" * 10)
    if big:
        # More entries than 16 bits count, without a ZIP64 record: the count keeps its low
        # bits. Then the same with a count that agrees with nothing.
        many = [Entry(b"many/%05d" % i, b"") for i in range(MANY)]
        w(out / "ours-many.zip", many, eocd=dict(count=MANY & 0xFFFF, count_disk=MANY & 0xFFFF))
        wrong = bytearray((out / "ours-many.zip").read_bytes())
        for at in (len(wrong) - 14, len(wrong) - 12):
            wrong[at:at + 2] = ((MANY + 1) & 0xFFFF).to_bytes(2, "little")
        (out / "ours-many-count.zip").write_bytes(wrong)
        # Sparse: the 4 GiB of zeros are a hole, so the file takes a few blocks on disk.
        w(out / "ours-zip64-big.zip", [
            Entry(b"small.txt", b"small", zip64=True),
            Entry(b"big.bin", b"", hole=BIG_SIZE, crc=zeros_crc(BIG_SIZE), zip64=True),
            Entry(b"after.txt", b"after the hole", zip64=True),
        ], zip64_end=True)
        # End records that claim a huge central directory over a hole: a few real
        # headers, then zeros. "-count": as many entries as the directory could hold.
        three = [Entry(b"a.txt", b"a" * 100), Entry(b"b.txt", b"b" * 100), Entry(b"c.txt", b"c" * 100)]
        for name, hole, zip64 in (("ours-directory-1gib", 1 << 30, False), ("ours-zip64-directory-197gb", 197 * 10**9, True)):
            w(out / f"{name}.zip", three, zip64_end=zip64, cd_hole=hole, eocd=dict(count=5, count_disk=5))
            count = 0xFFFF if not zip64 else hole // 46
            w(out / f"{name}-count.zip", three, zip64_end=zip64, cd_hole=hole, eocd=dict(count=count, count_disk=count))


def main():
    out = Path(sys.argv[1])
    big = "--no-big" not in sys.argv
    if out.exists():
        shutil.rmtree(out)
    out.mkdir(parents=True)
    payload = out / "payload"
    make_payload(payload)
    tool_archives(out, payload)
    our_archives(out, big)
    (out / ".stamp").write_text("done\n")


if __name__ == "__main__":
    main()
