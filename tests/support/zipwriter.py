"""A small ZIP writer for the archives no tool writes: every header field can be set.

Only the fixture generator uses it. Entries are written in order; each may override
any field of its local or central header, so tests can build damaged and hostile
archives as well as method-93, AES and ZIP64 ones.
"""

import bz2
import ctypes
import ctypes.util
import struct
import zlib
from dataclasses import dataclass, field
from typing import Optional

UNIX = 3
S_IFREG = 0o100000
S_IFLNK = 0o120000
S_IFDIR = 0o040000


def deflate(data: bytes) -> bytes:
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def bzip2(data: bytes) -> bytes:
    return bz2.compress(data)


def zstd(data: bytes, level: int = 3) -> bytes:
    """One Zstandard frame, through libzstd itself (Python's library has no zstd)."""
    lib = ctypes.CDLL(ctypes.util.find_library("zstd") or "libzstd.so.1")
    lib.ZSTD_compressBound.restype = ctypes.c_size_t
    lib.ZSTD_compressBound.argtypes = [ctypes.c_size_t]
    lib.ZSTD_compress.restype = ctypes.c_size_t
    lib.ZSTD_compress.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int]
    lib.ZSTD_isError.argtypes = [ctypes.c_size_t]
    bound = lib.ZSTD_compressBound(len(data))
    out = ctypes.create_string_buffer(bound)
    n = lib.ZSTD_compress(out, bound, data, len(data), level)
    if lib.ZSTD_isError(n):
        raise RuntimeError("ZSTD_compress failed")
    return out.raw[:n]


def aes_extra(method: int, strength: int = 3, version: int = 2) -> bytes:
    return struct.pack("<HHH", 0x9901, 7, version) + b"AE" + struct.pack("<BH", strength, method)


def zip64_extra(*values: int) -> bytes:
    body = b"".join(struct.pack("<Q", v) for v in values)
    return struct.pack("<HH", 0x0001, len(body)) + body


def unicode_path(stored_name: bytes, name: str) -> bytes:
    body = b"\x01" + struct.pack("<I", zlib.crc32(stored_name)) + name.encode()
    return struct.pack("<HH", 0x7075, len(body)) + body


@dataclass
class Entry:
    name: bytes
    data: bytes = b""                  # uncompressed content (for CRC and size)
    method: int = 0
    payload: Optional[bytes] = None    # compressed bytes; default: data for method 0
    flags: int = 0
    crc: Optional[int] = None
    usize: Optional[int] = None
    csize: Optional[int] = None
    made_by: int = (UNIX << 8) | 30
    mode: int = S_IFREG | 0o644
    external: Optional[int] = None
    central_extra: bytes = b""
    local_extra: bytes = b""
    # Local header overrides (None: same as central).
    local_name: Optional[bytes] = None
    local_method: Optional[int] = None
    local_flags: Optional[int] = None
    local_usize: Optional[int] = None
    local_csize: Optional[int] = None
    # Central overrides for hostile archives.
    offset: Optional[int] = None       # central header's local-header offset
    write_local: bool = True
    hole: int = 0                      # bytes of payload left as a sparse hole (zeros)
    zip64: bool = False                # sizes and offset through ZIP64 extra fields
    written_offset: int = field(default=0, init=False)


def write(path, entries, comment=b"", zip64_end=False, eocd=None, locator_delta=0, cd_hole=0):
    """Writes the archive. eocd: a dict overriding end-record fields. cd_hole: bytes of
    zeros, left as a sparse hole, after the central headers and counted in the directory."""
    with open(path, "wb") as f:
        for e in entries:
            payload = e.payload if e.payload is not None else e.data
            crc = e.crc if e.crc is not None else zlib.crc32(e.data)
            usize = e.usize if e.usize is not None else len(e.data) + e.hole
            csize = e.csize if e.csize is not None else len(payload) + e.hole
            e._crc, e._usize, e._csize = crc, usize, csize
            e.written_offset = f.tell()
            if not e.write_local:
                continue
            name = e.local_name if e.local_name is not None else e.name
            lu = e.local_usize if e.local_usize is not None else usize
            lc = e.local_csize if e.local_csize is not None else csize
            extra = e.local_extra
            if e.zip64:
                extra = zip64_extra(lu, lc) + extra
                lu = lc = 0xFFFFFFFF
            f.write(struct.pack("<IHHHHHIIIHH", 0x04034b50, 45 if e.zip64 else 20,
                                e.local_flags if e.local_flags is not None else e.flags,
                                e.local_method if e.local_method is not None else e.method,
                                0, 0x21, crc, lc & 0xFFFFFFFF, lu & 0xFFFFFFFF, len(name), len(extra)))
            f.write(name + extra + payload)
            if e.hole:
                f.seek(e.hole, 1)
        cd_offset = f.tell()
        for e in entries:
            offset = e.offset if e.offset is not None else e.written_offset
            usize, csize = e._usize, e._csize
            extra = e.central_extra
            if e.zip64:
                extra = zip64_extra(usize, csize, offset) + extra
                usize = csize = offset = 0xFFFFFFFF
            external = e.external if e.external is not None else e.mode << 16
            f.write(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, e.made_by, 45 if e.zip64 else 20,
                                e.flags, e.method, 0, 0x21, e._crc, csize, usize, len(e.name),
                                len(extra), 0, 0, 0, external, offset))
            f.write(e.name + extra)
        if cd_hole:
            f.seek(cd_hole, 1)
        cd_end = f.tell()
        fields = dict(disk=0, cd_disk=0, count_disk=len(entries), count=len(entries),
                      cd_size=cd_end - cd_offset, cd_offset=cd_offset)
        fields.update(eocd or {})
        if zip64_end:
            record = f.tell()
            f.write(struct.pack("<IQHHIIQQQQ", 0x06064b50, 44, (UNIX << 8) | 45, 45,
                                fields["disk"], fields["cd_disk"], fields["count_disk"], fields["count"],
                                fields["cd_size"], fields["cd_offset"]))
            f.write(struct.pack("<IIQI", 0x07064b50, 0, record + locator_delta, 1))
            fields = dict(disk=fields["disk"], cd_disk=fields["cd_disk"],
                          count_disk=min(fields["count_disk"], 0xFFFF), count=min(fields["count"], 0xFFFF),
                          cd_size=min(fields["cd_size"], 0xFFFFFFFF), cd_offset=0xFFFFFFFF)
        f.write(struct.pack("<IHHHHIIH", 0x06054b50, fields["disk"], fields["cd_disk"], fields["count_disk"],
                            fields["count"], fields["cd_size"], fields["cd_offset"], len(comment)))
        f.write(comment)
