#!/usr/bin/env python3
"""Writes engine/collation/case_tables.inc: the upper- and lower-case
mapping of each code page the sort orders use, from Python's codecs.

A byte maps to another only when its letter's case partner is one letter of
the same code page; every other byte maps to itself.

    tools/collation/case_tables.py > engine/collation/case_tables.inc
"""
import sys

CODE_PAGES = [437, 850, 852, 857, 860, 861, 863, 865, 866, 1250, 1251, 1252, 1253, 1254]


def mapping(code_page, convert):
    codec = "cp%d" % code_page
    out = []
    for b in range(256):
        try:
            ch = bytes([b]).decode(codec)
        except UnicodeDecodeError:
            out.append(b)
            continue
        other = convert(ch)
        if len(other) != 1 or other == ch:
            out.append(b)
            continue
        try:
            encoded = other.encode(codec)
        except UnicodeEncodeError:
            out.append(b)
            continue
        out.append(encoded[0] if len(encoded) == 1 else b)
    return out


def main():
    sys.stdout.write("// Made by tools/collation/case_tables.py; do not edit.\n")
    sys.stdout.write("// {code page, upper[256], lower[256]}\n")
    for cp in CODE_PAGES:
        upper = mapping(cp, str.upper)
        lower = mapping(cp, str.lower)
        sys.stdout.write("{%d,\n {\n" % cp)
        for values in (upper, lower):
            sys.stdout.write("  {\n")
            for i in range(0, 256, 16):
                sys.stdout.write("    " + ", ".join("0x%02X" % v for v in values[i:i + 16]) + ",\n")
            sys.stdout.write("  },\n")
        sys.stdout.write(" }},\n")


if __name__ == "__main__":
    main()
