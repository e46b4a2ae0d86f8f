#!/usr/bin/env python3
"""Writes seed inputs for fuzz_keyvalues_cache into the directory given: valid
cache files ("QKVF" version 1) of one and several files, with blocks, values,
several top-level keys, a child listed before its parent, and empty ones."""
import os
import struct
import sys


def cache(strings, entries, files):
    """strings: list of bytes; entries: (name, value, parent, block); files: (name, first, count)."""
    out = bytearray(b"QKVF") + struct.pack("<ii", 1, len(strings))
    pool = bytearray()
    for s in strings:
        out += struct.pack("<i", len(pool))
        pool += s + b"\0"
    out += struct.pack("<i", len(pool)) + pool
    out += struct.pack("<i", len(entries))
    for name, value, parent, block in entries:
        out += struct.pack("<hhhB", name, value, parent, block)
    out += struct.pack("<i", len(files))
    for name, first, count in files:
        out += struct.pack("<hhh", name, first, count)
    return bytes(out)


STRINGS = [b"materials\\brick.qmt", b"brick", b"$basetexture", b"bricks/red", b"proxies", b"sine", b"rate", b"2",
           b"scripts\\two.txt", b"one", b"two", b"a", b"1"]
SEEDS = {
    "one-file": cache(STRINGS, [(1, -1, -1, 1), (2, 3, 0, 0), (4, -1, 0, 1), (5, -1, 2, 1), (6, 7, 3, 0)],
                      [(0, 0, 5)]),
    "two-files": cache(STRINGS, [(1, -1, -1, 1), (2, 3, 0, 0), (9, -1, -1, 1), (11, 12, 2, 0), (10, -1, -1, 1),
                                 (11, 7, 4, 0)], [(0, 0, 2), (8, 2, 4)]),
    "child-first": cache(STRINGS, [(2, 3, 1, 0), (1, -1, -1, 1)], [(0, 0, 2)]),
    "empty-file": cache(STRINGS, [], [(0, 0, 0)]),
    "empty": cache([], [], []),
}


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, "seed-" + name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
