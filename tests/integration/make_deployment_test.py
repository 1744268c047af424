#!/usr/bin/env python3
"""tools/make-deployment's game archives update by delta: the same files give the same
archive, and a file that did not change keeps its entry byte for byte from release to
release, whatever the files' dates, owners' modes and creation order. Its chunked
archives stay plain ZIPs: four unzip tools and our own reader give the same files.

Usage: make_deployment_test.py --tool tools/make-deployment --packer quorvale-pack
                               --invoke quorvale-invoke --work FOLDER
"""

import argparse
import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys
import unittest
import zipfile
import zlib
from pathlib import Path

ARGS = None
LOCAL = struct.Struct("<IHHHHHIIIHH")
TEXT = b"".join(b"line %d of the level script: spawn crate at %d, %d\n" % (i, i * 7 % 113, i * 13 % 89)
                for i in range(20000))


def noise(seed, size):
    out, block = bytearray(), seed.encode()
    while len(out) < size:
        block = hashlib.sha256(block).digest()
        out += block
    return bytes(out[:size])


# path -> (bytes, execute bit)
GAME = {
    "game/run": (b"\x7fELF" + TEXT[:50000], True),
    "game/readme.txt": (b"hello\n", False),
    "game/empty.cfg": (b"", False),
    "game/levels/one.lvl": (TEXT, False),
    "game/levels/two.lvl": (TEXT[::-1], False),
    "game/music/theme.ogg": (noise("theme", 300_000), False),
    "game/tools/patch.sh": (b"#!/bin/sh\necho patched\n", True),
    "game/\u00e9t\u00e9/notes.txt": (b"summer\n" * 100, False),
    # Large enough for many pieces, deflated ones and stored blocks among them.
    "game/data/world.pak": (b"".join(TEXT[:200_000] + noise(str(i), 150_000) for i in range(5)), False),
}


def make_tree(root, files, reverse=False, mtime=0, other_modes=False):
    """Writes files under root, in sorted or reverse order, with the given mtime and
    read/write bits that differ from tree to tree (the execute bit stays the file's)."""
    if root.exists():
        shutil.rmtree(root)
    (root / "game" / "saves").mkdir(parents=True)  # an empty folder
    for path in sorted(files, reverse=reverse):
        data, executable = files[path]
        target = root / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)
        if executable:
            os.chmod(target, 0o700 if other_modes else 0o755)
        else:
            os.chmod(target, 0o600 if other_modes else 0o664)
        os.utime(target, (mtime, mtime))
    return root


def pack(tree, out, force="1.0.0", expect_ok=True, plain=False):
    r = subprocess.run([sys.executable, ARGS.tool, "game", "--out", str(out), "--tree", str(tree),
                        "--force", force, "--base-url", "http://127.0.0.1:9", "--entry", "game/run",
                        *(["--plain"] if plain else ["--packer", ARGS.packer])],
                       capture_output=True, text=True)
    if expect_ok:
        assert r.returncode == 0, r.stderr
        return out / "files" / f"quorvale-demo-{force}.zip"
    return r


def entries(archive):
    """[(name, local header + data bytes, ZipInfo)] in archive order, read off the raw file."""
    data = archive.read_bytes()
    result = []
    with zipfile.ZipFile(archive) as z:
        for info in z.infolist():
            at = info.header_offset
            fields = LOCAL.unpack_from(data, at)
            assert fields[0] == 0x04034B50, info.filename
            end = at + LOCAL.size + fields[9] + fields[10] + info.compress_size
            result.append((info.filename, data[at:end], info))
    return result


class Archives(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = Path(ARGS.work)
        if cls.work.exists():
            shutil.rmtree(cls.work)
        cls.work.mkdir(parents=True)

    def test_the_same_files_give_the_same_archive(self):
        first = pack(make_tree(self.work / "a", GAME, mtime=1_600_000_000), self.work / "out-a")
        # Other creation order, dates, read/write bits and umask-like differences.
        second = pack(make_tree(self.work / "b", GAME, reverse=True, mtime=1_700_000_123, other_modes=True),
                      self.work / "out-b")
        self.assertEqual(first.read_bytes(), second.read_bytes())
        again = pack(self.work / "a", self.work / "out-a2")
        self.assertEqual(first.read_bytes(), again.read_bytes())

    def test_entries_are_written_the_same_way(self):
        for plain in (False, True):
            with self.subTest("plain" if plain else "chunked"):
                self.check_entries(plain)

    def check_entries(self, plain):
        archive = pack(make_tree(self.work / "c", GAME, mtime=1_234_567_890), self.work / "out-c", plain=plain)
        listed = entries(archive)
        names = [name for name, _, _ in listed]
        self.assertEqual(names, sorted(names, key=lambda n: n.encode()))
        self.assertIn("game/saves/", names)
        self.assertIn("game/levels/", names)
        for name, raw, info in listed:
            with self.subTest(name):
                self.assertEqual(info.date_time, (2024, 1, 1, 0, 0, 0))
                self.assertEqual(info.extra, b"")
                self.assertEqual(LOCAL.unpack_from(raw)[10], 0, "no extra field in the local header")
                self.assertEqual(info.flag_bits & 0x08, 0, "no data descriptor")
                self.assertEqual(info.create_system, 3)
                mode = info.external_attr >> 16
                if name.endswith("/"):
                    self.assertEqual(mode, 0o40755)
                    continue
                self.assertEqual(mode, 0o100755 if GAME[name][1] else 0o100644)
                data = GAME[name][0]
                stored = len(data) < 100 or name.endswith(".ogg")
                self.assertEqual(info.compress_type, zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED)
                packed = raw[len(raw) - info.compress_size:]
                if not stored and plain:  # zlib's Deflate at level 6, whatever zipfile's default
                    packer = zlib.compressobj(6, zlib.DEFLATED, -15)
                    self.assertEqual(packed, packer.compress(data) + packer.flush())
                elif not stored:  # pieces ended by full flushes, then an empty final block
                    self.assertEqual(packed[-2:], b"\x03\x00")
                    self.assertEqual(zlib.decompressobj(-15).decompress(packed), data)
                with zipfile.ZipFile(archive) as z:
                    self.assertEqual(z.read(name), data)

    def test_a_new_release_keeps_the_entries_of_unchanged_files(self):
        old = pack(make_tree(self.work / "d", GAME, mtime=1_600_000_000), self.work / "out-d", "1.0.0")
        changed = dict(GAME)
        changed["game/levels/one.lvl"] = (TEXT.replace(b"crate", b"chest", 1), False)
        changed["game/levels/three.lvl"] = (TEXT[:1000], False)
        del changed["game/music/theme.ogg"]
        new = pack(make_tree(self.work / "e", changed, reverse=True, mtime=1_700_000_000), self.work / "out-e",
                   "1.0.1")
        before = {name: raw for name, raw, _ in entries(old)}
        after = entries(new)
        kept = [name for name, _, _ in after if name in before and name != "game/levels/one.lvl"]
        # Every file and folder of both, less the changed file (and the removed one with its folder).
        self.assertEqual(set(kept), set(before) - {"game/levels/one.lvl", "game/music/theme.ogg", "game/music/"})
        for name, raw, _ in after:
            with self.subTest(name):
                if name == "game/levels/one.lvl":
                    self.assertNotEqual(raw, before[name])
                elif name in before:
                    self.assertEqual(raw, before[name])
        # The same relative order, so the kept entries sit in the new archive as in the old.
        self.assertEqual(kept, [name for name, _, _ in entries(old) if name in kept])

    def test_every_unzip_tool_reads_the_chunked_archive(self):
        archive = pack(make_tree(self.work / "g", GAME), self.work / "out-g")
        data = archive.read_bytes()
        # The index sits just before the directory, ended by its length and signature.
        end = data.rindex(b"PK\x05\x06")
        directory = struct.unpack_from("<I", data, end + 16)[0]
        self.assertEqual(data[directory - 8:directory], b"QVCHUNK1")
        length = struct.unpack_from("<Q", data, directory - 16)[0]
        last = max(entries(archive), key=lambda e: e[2].header_offset)
        self.assertEqual(last[2].header_offset + len(last[1]) + length + 16, directory)

        expected = {path: content for path, (content, _) in GAME.items()}
        with zipfile.ZipFile(archive) as z:
            self.assertIsNone(z.testzip())
        tools = {
            "bsdtar": lambda dest: ["bsdtar", "-xf", str(archive), "-C", str(dest)],
            "unzip": lambda dest: ["unzip", "-q", str(archive), "-d", str(dest)],
            "7z": lambda dest: ["7z", "x", "-y", f"-o{dest}", str(archive)],
            "zipfile": lambda dest: [sys.executable, "-m", "zipfile", "-e", str(archive), str(dest)],
            "our reader": lambda dest: [ARGS.invoke, "extract_file",
                                        json.dumps({"path": str(archive), "desc": str(dest)})],
        }
        for name, command in tools.items():
            with self.subTest(name):
                dest = self.work / "unpacked" / name.replace(" ", "-")
                if dest.exists():
                    shutil.rmtree(dest)
                dest.mkdir(parents=True)
                r = subprocess.run(command(dest), capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                found = {str(p.relative_to(dest)): p.read_bytes() for p in dest.rglob("*") if p.is_file()}
                self.assertEqual(set(found), set(expected))
                for path, content in expected.items():
                    self.assertTrue(found[path] == content, path)
                self.assertTrue((dest / "game" / "saves").is_dir())

    def test_what_cannot_be_packed_the_same_everywhere_is_refused(self):
        def link(root):
            os.symlink("run", root / "game" / "link")

        def fifo(root):
            os.mkfifo(root / "game" / "pipe")

        cases = {"link": (link, "a link"), "special file": (fifo, "a special file"),
                 "missing entry": (lambda root: (root / "game" / "run").unlink(), "is not a file of")}
        for name, (spoil, message) in cases.items():
            with self.subTest(name):
                tree = make_tree(self.work / "f", GAME)
                spoil(tree)
                r = pack(tree, self.work / "out-f", expect_ok=False)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(message, r.stderr)
                self.assertFalse((self.work / "out-f" / "manifest.json").exists())


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--packer", required=True)
    parser.add_argument("--invoke", required=True)
    parser.add_argument("--work", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
