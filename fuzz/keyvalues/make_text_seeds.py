#!/usr/bin/env python3
"""Writes seed inputs for fuzz_keyvalues_text into the directory given: material
files, conditionals, escapes, includes and bases of the fuzz files themselves
(fuzz/a.txt and fuzz/b.txt), errors, deep nesting, long tokens and UTF-16."""
import os
import sys

SEEDS = {
    "material": b'"brick"\n{\n\t"$basetexture" "bricks/red"\n\t"$scale" "1.5"\n\t"proxies" { "sine" { "rate" "2" } }\n}\n',
    "types": b'a { i 12 f -1.5e3 s "x" e "" u 0x00000000000000ff big 3000000000 }',
    "conditionals": b'a { b "1" [$WIN32] c "2" [$X360] d [!$OSX] { e 1 } } a2 [$X360] { x 1 } a3 { y 2 }',
    "escapes": b'\x01a { b "x\\ty\\"z\\\\" c "cut\\qrest" d "\x7fgone" }',
    "comments": b'// head\na // key\n{ b "//kept" // tail\n}\n',
    "include-self": b'#include "a.txt"\n#base "a.txt"\na { b 1 }\n',
    "include-other": b'#include "b.txt"\nmain { own 1 }\n#base "b.txt" x { y 2 }\n',
    "errors": b'a { b } c { d [$WIN32] [$WIN32] } e f { "" 1 } #include #base',
    "unterminated": b'a { b "open quote\n c { d',
    "deep": b"k {" * 3000 + b"}" * 10,
    "long": b"a { " + b"k" * 5000 + b' "' + b"v" * 5000 + b'" }',
    "utf16": b"\xff\xfe" + 'a { b "\u00e9t\u00e9" c 1 }'.encode("utf-16-le"),
    "utf16-odd": b"\xff\xfe" + "a { b 1 }".encode("utf-16-le") + b"\x41",
}

def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, "seed-" + name), "wb") as f:
            f.write(data)

if __name__ == "__main__":
    main()
