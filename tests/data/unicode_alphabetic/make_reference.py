#!/usr/bin/env python3
"""Writes alphabetic.txt: the code points with the Unicode Alphabetic property,
as the third-party `regex` module knows them, over the code points that
Python's own `unicodedata` knows as assigned. Both come from the Unicode
Character Database, independently of the table the library carries.

Line formats (hex, inclusive ranges):
  S first last   checked range (assigned in unicodedata's Unicode version)
  A first last   Alphabetic range (within the checked ranges)
"""
import sys
import unicodedata

import regex

alpha = regex.compile(r"\p{Alphabetic}")


def ranges(pred):
    out, start = [], None
    for c in range(0x110001):
        v = c <= 0x10FFFF and pred(c)
        if v and start is None:
            start = c
        if not v and start is not None:
            out.append((start, c - 1))
            start = None
    return out


def assigned(c):
    return unicodedata.category(chr(c)) != "Cn"


with open(sys.argv[1] if len(sys.argv) > 1 else "alphabetic.txt", "w") as f:
    f.write(f"# unicodedata {unicodedata.unidata_version}, regex {regex.__version__}\n")
    for a, b in ranges(assigned):
        f.write(f"S {a:X} {b:X}\n")
    for a, b in ranges(lambda c: assigned(c) and alpha.match(chr(c)) is not None):
        f.write(f"A {a:X} {b:X}\n")
