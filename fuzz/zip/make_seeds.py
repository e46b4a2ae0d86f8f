#!/usr/bin/env python3
"""Writes seed inputs for fuzz_zip_directory into the directory given: stored
zips with and without comments and extra fields, preload sections (plain and
LZMA), a compressed zip, a zip behind a prefix and map files (one whose pack
lump claims more bytes than the file has)."""
import io
import lzma
import os
import struct
import sys
import zipfile


def stored(files, comment=b""):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
        z.comment = comment
        for name, data in files:
            z.writestr(name, data)
    return out.getvalue()


def lzma_block(data):
    alone = lzma.compress(data, format=lzma.FORMAT_ALONE)  # 5 property bytes, u64 size, stream
    raw = alone[13:]
    return b"LZMA" + struct.pack("<II", len(data), len(raw)) + alone[:5] + raw


def preload_section(records, items):
    """records: number of central records (the section's own included);
    items: (record, bytes)."""
    head = struct.pack("<IIII", 1, records, len(items), 0)
    entries, area = b"", b""
    mapping = [0xFFFF] * records
    for i, (record, data) in enumerate(items):
        entries += struct.pack("<II", len(data), len(area))
        area += data
        mapping[record] = i
    return head + entries + struct.pack("<%dH" % records, *mapping) + area


def map_file(zip_bytes, lump_length=None):
    """A map header ("QBSP", version 20, 64 lumps, revision) whose lump 40 holds
    zip_bytes after 100 other bytes."""
    lumps = [(0, 0)] * 64
    offset = 1036 + 100
    lumps[40] = (offset, len(zip_bytes) if lump_length is None else lump_length)
    header = b"QBSP" + struct.pack("<I", 20)
    header += b"".join(struct.pack("<IIII", o, n, 0, 0) for o, n in lumps) + struct.pack("<I", 1)
    return header + b"m" * 100 + zip_bytes + b"t" * 50


def main(directory):
    os.makedirs(directory, exist_ok=True)
    a = bytes(range(256)) * 8
    b = b"header " * 200
    seeds = {
        "empty.zip": stored([]),
        "two.zip": stored([("materials/foo.qmt", a), ("Sound\\Loud.WAV", b)]),
        "comment.zip": stored([("a.txt", b"alpha")], b"c" * 100),
        "preload.zip": stored([
            ("__preload_section.pre", preload_section(4, [(2, a[:64]), (3, lzma_block(b[:600]))])),
            ("none.bin", b"x" * 50), ("plain.bin", a), ("packed.bin", b)]),
        "prefixed.bin": bytes([40]) + b"\0" * 39 + stored([("inner.txt", b"inner")]),
    }
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("big.txt", b"a" * 5000)
    seeds["deflated.zip"] = out.getvalue()
    seeds["map.bsp"] = map_file(seeds["preload.zip"])
    seeds["map_lump_past_end.bsp"] = map_file(seeds["two.zip"], 0xFFFFFFFF)
    for name, data in seeds.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
