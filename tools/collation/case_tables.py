#!/usr/bin/env python3
"""Measures the case tables of the language sort orders from the oracle and
writes engine/collation/case_tables.inc: for each order, the upper and the
lower case of every byte, as the order's own UPPER() and LOWER() give them.

    tools/collation/case_tables.py > engine/collation/case_tables.inc

Two orders of one code page may case its letters differently, and neither
need follow the code page's Unicode case pairs, so nothing here is derived
from the code page. One oracle call per order.
"""
import subprocess
import sys

from measure import ORACLE, ORDERS

# Byte orders that have an oracle collation of their own, beside the
# weighted orders of measure.py: (model name, oracle character set).
BYTE_ORDERS = [
    ("PDOX_ASCII", "DOS437"),
]


def case_of(name, charset):
    """The upper and the lower case of each byte under the order."""
    text = "".join("%02X\n" % b for b in range(1, 256))
    out = subprocess.run([ORACLE, "--case", name, charset], input=text,
                         capture_output=True, text=True, check=True).stdout
    upper = list(range(256))
    lower = list(range(256))
    seen = set()
    for line in out.splitlines():
        given, up, low = line.split()
        b = int(given, 16)
        seen.add(b)
        for table, result in ((upper, up), (lower, low)):
            # "?": the case partner is not in the character set.
            if result == "?":
                continue
            if len(result) != 2:
                raise RuntimeError("%s: byte %s cases to %s" % (name, given, result))
            table[b] = int(result, 16)
    if seen != set(range(1, 256)):
        raise RuntimeError("%s: the oracle answered for %d of 255 bytes" % (name, len(seen)))
    return upper, lower


# The oracle's one known fault in case: under its Russian orders it lowers
# Cyrillic A (0x80) to Latin a (0x61), while it lowers every other Cyrillic
# capital of code page 866 to its Cyrillic partner (0x81 to 0xA1, ... 0x8F to
# 0xAF, 0x90 to 0xE0, ...) and upper-cases 0xA0 to 0x80. Its own series
# gives 0xA0, which is taken instead.
CASE_FAULTS = {
    "DB_RUS": {0x80: (0x61, 0xA0)},
    "PDOX_CYRL": {0x80: (0x61, 0xA0)},
}


def mend_faults(name, upper, lower):
    for byte, (measured, intended) in CASE_FAULTS.get(name, {}).items():
        if lower[byte] != measured:
            raise RuntimeError("%s: LOWER(%02X) is %02X, not the known fault %02X"
                               % (name, byte, lower[byte], measured))
        if upper[intended] != byte:
            raise RuntimeError("%s: UPPER(%02X) is not %02X" % (name, intended, byte))
        lower[byte] = intended


def main():
    orders = [(name, charset) for name, charset, _ in ORDERS] + BYTE_ORDERS
    sys.stdout.write("// Made by tools/collation/case_tables.py; do not edit.\n")
    sys.stdout.write("// {order, {upper[256], lower[256]}}\n")
    for name, charset in orders:
        upper, lower = case_of(name, charset)
        mend_faults(name, upper, lower)
        sys.stdout.write('{"%s",\n {\n' % name)
        for values in (upper, lower):
            sys.stdout.write("  {\n")
            for i in range(0, 256, 16):
                sys.stdout.write("    " + ", ".join("0x%02X" % v for v in values[i:i + 16]) + ",\n")
            sys.stdout.write("  },\n")
        sys.stdout.write(" }},\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
