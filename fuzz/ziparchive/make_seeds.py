#!/usr/bin/env python3
"""Writes seed inputs for fuzz_zip_archive into the directory given: stored zips
with and without comments, an aligned archive with its "XZP" comment, a
compressed zip and a zip behind a prefix."""
import io
import os
import struct
import sys
import zipfile


def stored(files, comment=b"", compression=zipfile.ZIP_STORED):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", compression) as z:
        z.comment = comment
        for name, data in files:
            z.writestr(name, data)
    return out.getvalue()


def aligned(files, alignment, tag=b"1"):
    out = bytearray()
    records = []
    for name, data in files:
        name = name.encode()
        offset = len(out)
        pad = alignment - ((len(name) + offset + 30) % alignment)
        crc = zipfile.crc32(data)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 10, 0, 0, 0, 0, crc, len(data), len(data), len(name), pad)
        out += name + b"\0" * pad + data
        records.append((name, offset, pad, crc, len(data)))
    out += b"\0" * ((alignment - len(out) % alignment) % alignment)
    start = len(out)
    for name, offset, pad, crc, size in records:
        out += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 10, 0, 0, 0, 0, crc, size, size, len(name), pad,
                           0, 0, 0, 0, offset)
        out += name + b"\0" * pad
    end = len(out)
    comment = (b"XZP" + tag + b" %d" % alignment).ljust(32, b"\0")
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(records), len(records), end - start, start, 32) + comment
    return bytes(out)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    files = [("a.txt", b"line\r\nline\n"), ("dir/", b""), ("dir/b.bin", bytes(range(256)) * 4)]
    seeds = {
        "plain.zip": stored(files),
        "comment.zip": stored(files, b"a comment"),
        "aligned.zip": aligned([("a.txt", b"hello"), ("maps/x.bsp", b"\x01" * 700)], 512),
        "compact.zip": aligned([("a.txt", b"hello")], 64, b"2"),
        "deflated.zip": stored(files, compression=zipfile.ZIP_DEFLATED),
        "prefixed.zip": b"\x7fjunk" * 10 + stored(files),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
