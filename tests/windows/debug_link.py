"""The release program as it ships: no debug sections left in it, and a .gnu_debuglink
that names the debug file beside it with that file's CRC-32, so a debugger finds the
symbols and refuses a file from another build. Prints the sizes of both files."""

import argparse
import re
import subprocess
import sys
import unittest
import zlib
from pathlib import Path

ARGS = None


def sections(path):
    """Section name -> contents size, from objdump's section headers."""
    out = subprocess.run([ARGS.objdump, "-h", str(path)], capture_output=True, text=True, check=True).stdout
    return {m.group(1): int(m.group(2), 16) for m in re.finditer(r"^\s*\d+\s+(\S+)\s+([0-9a-f]+)\s", out, re.M)}


def section_bytes(path, name):
    out = subprocess.run([ARGS.objdump, "-s", "-j", name, str(path)], capture_output=True, text=True,
                         check=True).stdout
    data = b""
    for line in out.splitlines():
        m = re.match(r"^ [0-9a-f]+ ((?:[0-9a-f]{2,8} ){1,4})", line + " ")
        if m:
            data += bytes.fromhex(m.group(1).replace(" ", ""))
    return data


class ReleaseProgram(unittest.TestCase):
    def test_debug_information_beside_the_program(self):
        program = Path(ARGS.program)
        found = sections(program)
        self.assertIn(".text", found)
        self.assertEqual([name for name in found if name.startswith(".debug")], [])
        self.assertIn(".gnu_debuglink", found)

        # The section: the file name, NUL-padded to four bytes, then its CRC-32 (little end).
        link = section_bytes(program, ".gnu_debuglink")
        name = link[:link.index(b"\0")].decode()
        self.assertEqual(name, program.name + ".debug")
        debug = program.parent / name
        self.assertTrue(debug.is_file(), f"{debug} is missing")
        self.assertEqual(int.from_bytes(link[-4:], "little"), zlib.crc32(debug.read_bytes()),
                         "the debug file is not the one this program was linked with")
        self.assertGreater(sections(debug).get(".debug_info", 0), 0)
        print(f"{program.name}: {program.stat().st_size} bytes; {name}: {debug.stat().st_size} bytes",
              file=sys.stderr)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--program", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
