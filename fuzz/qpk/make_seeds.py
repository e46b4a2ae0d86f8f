#!/usr/bin/env python3
"""Writes seed directory files for fuzz_qpk_directory into the directory given:
version 2 with every section, version 1 with embedded data, headerless, and a
few near misses of the header checks."""
import os
import struct
import sys

MAGIC = 0x55AA1234


def entry(name, crc, preload, parts):
    out = name.encode() + b"\0" + struct.pack("<IH", crc, len(preload))
    for archive, offset, length in parts:
        out += struct.pack("<HII", archive, offset, length)
    return out + struct.pack("<H", 0xFFFF) + preload


def tree():
    t = b"qmt\0" + b"materials\0"
    t += entry("brick", 0x1234, b"pre", [(0, 0, 100)]) + entry("stone", 7, b"", [(1, 5, 9), (2, 0, 1)])
    t += b"\0" + b"materials/walls\0" + entry("big", 9, b"", [(0x7FFF, 0, 4)]) + b"\0\0"
    t += b" \0" + b" \0" + entry("makefile", 1, b"ab", [(0x7FFF, 4, 0)]) + b"\0\0"
    t += b"txt\0" + b" \0" + entry("readme", 2, b"", [(3, 0, 10)]) + b"\0" + b"a/b\0" + entry("c", 3, b"", [(0, 7, 1)])
    return t + b"\0\0\0"


def v2(t, embedded=b"data", chunks=2, whole=True, signature=True):
    chunk = b"".join(struct.pack("<iII", 0, i * 0x100000, 0x100000) + bytes(16) for i in range(chunks))
    hashes = bytes(48) if whole else b""
    sig = struct.pack("<I", 3) + b"key" + struct.pack("<I", 4) + b"sign" if signature else b""
    header = struct.pack("<7I", MAGIC, 2, len(t), len(embedded), len(chunk), len(hashes), len(sig))
    return header + t + embedded + chunk + hashes + sig


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    t = tree()
    seeds = {
        "v2_full": v2(t),
        "v2_plain": v2(t, chunks=0, whole=False, signature=False),
        "v1": struct.pack("<3I", MAGIC, 1, len(t)) + t + b"embedded",
        "headerless": t,
        "bad_version": struct.pack("<7I", MAGIC, 3, 0, 0, 0, 0, 0),
        "tree_too_long": struct.pack("<7I", MAGIC, 2, 1000, 0, 0, 0, 0) + t,
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
