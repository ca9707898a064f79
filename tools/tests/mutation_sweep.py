#!/usr/bin/env python3
"""Runs the engine front end on thousands of damaged copies of real tables.

usage: mutation_sweep.py --engine PATH --count N --seed S [--work DIR]
                         [--timeout SEC] [--shared DIR] [--make-demo PATH]
                         [--case K] [--only TEXT] [--extra DIR] [--verbose]

Each case copies one table family (the shared fixtures, plus the demo
database when --make-demo names the demo maker), damages one of its files
(sometimes two) in a way chosen from the seed, and runs info, check,
reindex, pack and copy on fresh copies of the damaged family. It holds the
engine to these promises:

  - no run dies by a signal, prints a sanitizer report or outlives --timeout;
  - info and check change no file; a failed reindex or pack leaves every
    file of the directory byte for byte as it was, with nothing added; a
    failed copy leaves nothing in the destination;
  - a successful reindex or pack leaves no temporary or journal behind, and
    keeps every live record the independent reader (dbf-dump, px-dump) read
    from the damaged table before: the same records, in the same order, read
    the same way afterwards. Where the reader cannot read the damaged table,
    that case skips this check only. Where the engine's own check found the
    damaged table clean, it finds the result clean too;
  - a successful copy writes byte-identical copies of the family's files.

A case is rerun alone with --case K (same seed). The damaged input of every
case that breaks a promise is kept under WORK/kept/. Exit status: 0 no
violation, 1 a violation, 2 bad usage, 77 nothing to sweep (the shared
fixtures or the independent readers are missing).
"""
import argparse
import hashlib
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

EXIT_SKIP = 77
SANITIZER_REPORT = re.compile(r"ERROR: \w*Sanitizer|runtime error:")
OPERATIONS = ("info", "check", "reindex", "pack", "copy")
# Names the engine's family commit gives its temporaries and journal.
LEFTOVER = re.compile(r"(^\..*\.tmp$)|(\.ts-journal$)", re.IGNORECASE)
INDEX_SUFFIX = re.compile(r"^\.(x|y)(g?)[0-9a-f]{1,2}$", re.IGNORECASE)


# ---------------------------------------------------------------- sources --

class Family:
    """One table and the files that belong to it."""

    def __init__(self, label, directory, table, files):
        self.label = label          # e.g. "fixtures/dbase/generated/T0.DBF"
        self.directory = directory
        self.table = table          # file name of the .DBF / .DB
        self.files = files          # file names, the table first

    @property
    def is_dbase(self):
        return self.table.lower().endswith((".dbf", ".dbc"))


def inf_listed_indexes(directory, table):
    """The .NDX files that a dBASE table's .INF names (NDX1=NAME.NDX)."""
    stem = os.path.splitext(table)[0].lower()
    names = []
    for name in os.listdir(directory):
        if name.lower() == stem + ".inf":
            with open(os.path.join(directory, name), "rb") as inf:
                for line in inf.read().decode("latin-1").splitlines():
                    key, _, value = line.partition("=")
                    if key.strip().upper().startswith("NDX") and value.strip():
                        names.append(value.strip())
    present = {n.lower(): n for n in os.listdir(directory)}
    return [present[n.lower()] for n in names if n.lower() in present]


def families_in(root, label_root):
    found = []
    for directory, _, names in sorted(os.walk(root)):
        names = sorted(names)
        for table in names:
            stem, ext = os.path.splitext(table)
            if ext.lower() not in (".dbf", ".db"):
                continue
            files = [table] + [n for n in names if n != table
                               and os.path.splitext(n)[0].lower() == stem.lower()
                               and os.path.splitext(n)[1].lower() not in (".dbf", ".db")]
            if ext.lower() == ".dbf":
                files += [n for n in inf_listed_indexes(directory, table) if n not in files]
            label = os.path.join(label_root, os.path.relpath(os.path.join(directory, table), root))
            found.append(Family(label, directory, table, files))
    return found


def clipper_families(root, label_root):
    """The tables of the folders under `root` whose only indexes are Clipper
    .NTX files, each with every .NTX of its folder: whose each is, the
    engine tells from their keys."""
    found = []
    for directory, _, names in sorted(os.walk(root)):
        exts = {os.path.splitext(n)[1].lower() for n in names}
        if ".ntx" not in exts or exts & {".cdx", ".idx", ".fpt", ".mdx", ".ndx"}:
            continue
        ntx = sorted(n for n in names if n.lower().endswith(".ntx"))
        for table in sorted(n for n in names if n.lower().endswith(".dbf")):
            stem = os.path.splitext(table)[0].lower()
            memo = [n for n in names if n.lower() == stem + ".dbt"]
            label = os.path.join(label_root, os.path.relpath(os.path.join(directory, table), root))
            found.append(Family(label, directory, table, [table] + memo + ntx))
    return found


FOXPRO_VERSIONS = (0x30, 0x31, 0x32, 0xF5, 0xFB)


def foxpro_families(root, label_root):
    """The FoxPro tables and database containers under `root`, each with its
    memo file and structural index (.FPT and .CDX; .DCT and .DCX)."""
    found = []
    for directory, _, names in sorted(os.walk(root)):
        for table in sorted(names):
            stem, ext = os.path.splitext(table)
            if ext.lower() not in (".dbf", ".dbc"):
                continue
            with open(os.path.join(directory, table), "rb") as f:
                version = f.read(1)
            if not version or version[0] not in FOXPRO_VERSIONS:
                continue
            companions = (".dct", ".dcx") if ext.lower() == ".dbc" else (".fpt", ".cdx")
            files = [table] + [n for n in names if os.path.splitext(n)[0].lower() == stem.lower()
                               and os.path.splitext(n)[1].lower() in companions]
            label = os.path.join(label_root, os.path.relpath(os.path.join(directory, table), root))
            found.append(Family(label, directory, table, files))
    return found


def foxpro2_families(root, label_root):
    """The tables of dBASE III's layout under `root` that have FoxPro's
    indexes beside them (a structural .CDX of their name, .IDX files), each
    with every .CDX, .IDX and .NTX of its folder: whose each is, the engine
    tells."""
    found = []
    for directory, _, names in sorted(os.walk(root)):
        indexes = sorted(n for n in names if os.path.splitext(n)[1].lower() in (".cdx", ".idx", ".ntx"))
        if not any(n.lower().endswith((".cdx", ".idx")) for n in indexes):
            continue
        for table in sorted(n for n in names if n.lower().endswith(".dbf")):
            with open(os.path.join(directory, table), "rb") as f:
                version = f.read(1)
            if not version or version[0] not in (0x03, 0x83):
                continue
            stem = os.path.splitext(table)[0].lower()
            memo = [n for n in names if n.lower() == stem + ".dbt"]
            label = os.path.join(label_root, os.path.relpath(os.path.join(directory, table), root))
            found.append(Family(label, directory, table, [table] + memo + indexes))
    return found


def find_sources(shared, make_demo, work, extra=()):
    families = []
    fixtures = os.path.join(shared, "fixtures")
    for kind in ("dbase", "paradox"):
        root = os.path.join(fixtures, kind)
        if os.path.isdir(root):
            families += families_in(root, "fixtures/" + kind)
    dialects = os.path.join(fixtures, "dialects")
    if os.path.isdir(dialects):
        families += clipper_families(dialects, "fixtures/dialects")
        families += foxpro_families(dialects, "fixtures/dialects")
        families += foxpro2_families(dialects, "fixtures/dialects")
    for root in extra:
        families += clipper_families(root, root)
        families += foxpro_families(root, root)
        families += foxpro2_families(root, root)
    if make_demo:
        demo = os.path.join(work, "demo")
        shutil.rmtree(demo, ignore_errors=True)   # the maker keeps what exists
        subprocess.run([make_demo, demo], check=True, stdout=subprocess.DEVNULL)
        families += families_in(demo, "demo")
    return families


# -------------------------------------------------------------- mutations --

def u16(data, at):
    return struct.unpack_from("<H", data, at)[0] if at + 2 <= len(data) else 0


def u32(data, at):
    return struct.unpack_from("<I", data, at)[0] if at + 4 <= len(data) else 0


def put(data, at, size, value):
    """Writes a little-endian integer where the file is long enough."""
    if at + size > len(data):
        return False
    data[at:at + size] = (value & ((1 << (8 * size)) - 1)).to_bytes(size, "little")
    return True


def file_role(name, table):
    ext = os.path.splitext(name)[1].lower()
    if name == table:
        return "table"
    if INDEX_SUFFIX.match(ext):
        return "paradox-index"
    return {".dbt": "dbt", ".mdx": "mdx", ".ndx": "ndx", ".ntx": "ntx", ".px": "paradox-index",
            ".fpt": "fpt", ".dct": "fpt", ".cdx": "cdx", ".dcx": "cdx", ".idx": "idx",
            ".mb": "mb", ".val": "val", ".inf": "inf"}.get(ext, "other")


def header_length(role, data, is_dbase):
    """Where the file's header ends, as its own fields say (bounded)."""
    if role == "table" and is_dbase:
        length = u16(data, 8)
    elif role in ("table", "paradox-index"):
        length = u16(data, 2)
    elif role == "dbt":
        length = 512
    elif role == "mdx":
        length = 2048
    elif role == "ndx":
        length = 512
    elif role in ("ntx", "cdx"):
        length = 1024
    elif role == "idx":
        length = 1024 if len(data) > 14 and data[14] & 0x20 else 512
    elif role == "fpt":
        length = 512
    elif role == "mb":
        length = 4096
    else:
        length = len(data)
    return min(max(1, length or 32), len(data))


def pick_value(rng, current, extras=()):
    return rng.choice([0, 1, current - 1, current + 1, current * 2, 0xFFFF, 0xFFFFFFFF,
                       rng.randrange(1 << 16), rng.randrange(1 << 32)] + list(extras))


class Mutator:
    """Damages one file's bytes; every method returns a description."""

    def __init__(self, rng):
        self.rng = rng

    def bit_flips(self, data, start, end, where):
        rng = self.rng
        end = min(end, len(data))
        if end <= start:
            return None
        flips = rng.choice([1, 1, 1, 2, 4, 8])
        spots = sorted(rng.randrange(start, end) * 8 + rng.randrange(8) for _ in range(flips))
        for bit in spots:
            data[bit // 8] ^= 1 << (bit % 8)
        bits = ",".join("%d.%d" % (bit // 8, bit % 8) for bit in spots)
        return "flip bit(s) %s in the %s" % (bits, where)

    def overwrite(self, data, start, end, where):
        rng = self.rng
        end = min(end, len(data))
        if end <= start:
            return None
        length = min(rng.choice([1, 1, 2, 4, 8, 16, 64]), end - start)
        at = rng.randrange(start, end - length + 1)
        fill = rng.choice(["00", "ff", "random"])
        data[at:at + length] = (bytes([0] * length) if fill == "00" else
                                bytes([0xFF] * length) if fill == "ff" else
                                bytes(rng.randrange(256) for _ in range(length)))
        return "overwrite %d byte(s) at %d with %s in the %s" % (length, at, fill, where)

    def field(self, data, at, size, name, extras=()):
        if at + size > len(data):
            return None
        current = int.from_bytes(data[at:at + size], "little")
        value = pick_value(self.rng, current, extras) & ((1 << (8 * size)) - 1)
        put(data, at, size, value)
        return "set %s (offset %d, %d bytes) from %d to %d" % (name, at, size, current, value)

    # -- targeted fields, per file role

    def dbase_table(self, data):
        rng = self.rng
        if len(data) < 32:
            return None
        level7 = data[0] in (0x04, 0x8C)
        header, record = u16(data, 8), u16(data, 10)
        first, step = (68, 48) if level7 else (32, 32)
        fields = max(0, (min(header, len(data)) - first - 1) // step)
        physical = (len(data) - header) // record if record and header <= len(data) else 0
        choice = rng.choice(["count", "count", "header", "record", "descriptor", "descriptor",
                             "production", "version", "language", "flag", "flag", "eof",
                             "memo", "memo"])
        if choice == "memo":
            return self.dbase_memo_pointer(data, level7, header, record, fields, physical)
        if choice == "count":
            return self.field(data, 4, 4, "record count",
                              [physical - 1, physical + 1, physical // 2])
        if choice == "header":
            return self.field(data, 8, 2, "header length",
                              [header - 32, header + 32, header + record])
        if choice == "record":
            return self.field(data, 10, 2, "record length", [record - 2, record + 2])
        if choice == "production":
            old = data[28]
            data[28] = rng.choice([0, 1, 0xFF, old ^ 1])
            return "set production index flag (offset 28) from %d to %d" % (old, data[28])
        if choice == "version":
            old = data[0]
            data[0] = rng.choice([0x02, 0x03, 0x04, 0x30, 0x83, 0x8B, 0x8C, 0xF5,
                                  rng.randrange(256)])
            return "set version byte from 0x%02x to 0x%02x" % (old, data[0])
        if choice == "language":
            old = data[29]
            data[29] = rng.randrange(256)
            return "set language driver byte from 0x%02x to 0x%02x" % (old, data[29])
        if choice == "flag":
            if not physical:
                return None
            slot = rng.randrange(physical)
            at = header + slot * record
            old = data[at]
            data[at] = rng.choice([flag for flag in (0x20, 0x2A, 0x1A, 0x00, rng.randrange(256))
                                   if flag != old] or [old ^ 0x0A])
            return "set flag byte of record %d (offset %d) from 0x%02x to 0x%02x" % (
                slot + 1, at, old, data[at])
        if choice == "eof":
            if data and data[-1] == 0x1A:
                del data[-1]
                return "remove the end-of-file mark"
            data.append(0x1A)
            return "append an end-of-file mark"
        if not fields:
            return None
        index = rng.randrange(fields)
        base = first + index * step
        type_at, length_at = (base + 32, base + 33) if level7 else (base + 11, base + 16)
        part = rng.choice(["type", "length", "length", "decimals", "name", "terminator"])
        if part == "type":
            old = data[type_at]
            data[type_at] = rng.choice(b"CNFDLMBGIO@+0YT?\x00")
            return "set type of field %d (offset %d) from %r to %r" % (
                index + 1, type_at, chr(old), chr(data[type_at]))
        if part == "length":
            old = data[length_at]
            data[length_at] = rng.choice([0, 1, 255, (old + 1) & 0xFF, (old - 1) & 0xFF,
                                          rng.randrange(256)])
            return "set length of field %d (offset %d) from %d to %d" % (
                index + 1, length_at, old, data[length_at])
        if part == "decimals":
            old = data[length_at + 1]
            data[length_at + 1] = rng.choice([0, 1, 20, 255, rng.randrange(256)])
            return "set decimals of field %d (offset %d) from %d to %d" % (
                index + 1, length_at + 1, old, data[length_at + 1])
        if part == "name":
            fill = rng.choice([0x00, 0xFF, 0x41])
            width = 32 if level7 else 11
            data[base:base + width] = bytes([fill] * width)
            return "fill name of field %d (offset %d) with 0x%02x" % (index + 1, base, fill)
        end = first + fields * step
        if end < len(data):
            old = data[end]
            data[end] = rng.choice([0x00, 0x20, 0xFF])
            return "set descriptor terminator (offset %d) from 0x%02x to 0x%02x" % (
                end, old, data[end])
        return None

    def dbase_memo_pointer(self, data, level7, header, record, fields, physical):
        """A record's memo block number: another record's (two records
        sharing one memo), none, past the memo file, or no number at all."""
        rng = self.rng
        if level7 or not physical:
            return None
        memo_fields, offset = [], 1
        for index in range(fields):
            base = 32 + 32 * index
            if data[base + 11] == ord("M") and data[base + 16] == 10:
                memo_fields.append(offset)
            offset += data[base + 16]
        if not memo_fields or offset != record:
            return None
        at_field = rng.choice(memo_fields)
        slot = rng.randrange(physical)
        at = header + slot * record + at_field
        other = header + rng.randrange(physical) * record + at_field
        value = rng.choice([bytes(data[other:other + 10]), b" " * 10, b"0" * 10,
                            b"%10d" % rng.choice([1, 2, 3, 7, 40, 999999, 4294967295]),
                            b"%10d" % -1, b"     12x45"])
        old = bytes(data[at:at + 10])
        data[at:at + 10] = value
        return "set memo pointer of record %d (offset %d) from %r to %r" % (
            slot + 1, at, old.decode("latin-1"), value.decode("latin-1"))

    def paradox_blob_pointer(self, data, header, block, blocks):
        """The tail of a blob field in a record: offset into the .MB,
        length, modification number."""
        rng = self.rng
        fields = u16(data, 0x21)
        list_at = 0x58 if len(data) > 0x39 and data[0x39] <= 4 else 0x78
        record = u16(data, 0)
        if not 0 < fields < 256 or list_at + 2 * fields > len(data) or not record:
            return None
        blobs, offset = [], 0
        for index in range(fields):
            kind, size = data[list_at + 2 * index], data[list_at + 2 * index + 1]
            if 0x0C <= kind <= 0x10 and size >= 10:
                blobs.append(offset + size - 10)
            offset += size
        if not blobs or offset != record:
            return None
        holding = []
        for number in range(1, blocks + 1):
            start = header + (number - 1) * block
            add = struct.unpack_from("<h", data, start + 4)[0]
            if add >= 0 and add % record == 0:
                holding += [start + 6 + k * record for k in range(min(add // record + 1,
                                                                        (block - 6) // record))]
        if not holding:
            return None
        record_at = rng.choice(holding)
        spot = rng.choice([(0, 4, "blob offset"), (4, 4, "blob length"),
                           (8, 2, "blob modification number")])
        return self.field(data, record_at + rng.choice(blobs) + spot[0], spot[1],
                          "%s of the record at %d" % (spot[2], record_at),
                          [0x1000FF, 0x2000FF, 0xFFFFFFFF, 0])

    def dbt(self, data):
        rng = self.rng
        block = u16(data, 20) or 512
        choice = rng.choice(["next", "block", "lead", "lead", "terminator"])
        if choice == "next":
            return self.field(data, 0, 4, "next free block", [len(data) // block])
        if choice == "block":
            return self.field(data, 20, 2, "memo block size", [7, 64, 512, 1024, 4096])
        blocks = len(data) // block
        if blocks < 2:
            return None
        at = rng.randrange(1, blocks) * block
        if choice == "lead":
            return self.field(data, at + 4, 4, "memo length in block %d" % (at // block),
                              [len(data), 8, 7])
        end = data.find(b"\x1a\x1a", at)
        if end < 0:
            return None
        data[end:end + 2] = b"  "
        return "blank the memo end mark at %d" % end

    def ndx(self, data):
        spot = self.rng.choice([(0, 4, "root page"), (4, 4, "page count"), (12, 2, "key length"),
                                (14, 2, "keys per node"), (16, 2, "key type"),
                                (18, 2, "entry length"), (23, 1, "unique flag")])
        if self.rng.random() < 0.2:
            return self.overwrite(data, 24, min(len(data), 24 + 100), "key expression")
        return self.field(data, *spot)

    def ntx(self, data):
        """A header field of a Clipper index, or the key count or an item
        offset of one of its pages."""
        rng = self.rng
        pages = len(data) // 1024
        if pages > 1 and rng.random() < 0.4:
            at = rng.randrange(1, pages) * 1024
            most = u16(data, 18)
            slot = rng.randrange(max(1, min(most, 500)) + 1)
            spot = rng.choice([(0, "key count"), (2 + 2 * slot, "offset of item %d" % slot)])
            return self.field(data, at + spot[0], 2, "%s of the page at %d" % (spot[1], at),
                              [most, most + 1, 1022, 1024])
        if rng.random() < 0.15:
            return self.overwrite(data, 22, min(len(data), 22 + 64), "key expression")
        spots = [(0, 2, "signature"), (4, 4, "root page"), (8, 4, "free page"),
                 (12, 2, "item length"), (14, 2, "key length"), (16, 2, "decimals"),
                 (18, 2, "most keys in a page"), (20, 2, "half of the most keys"),
                 (278, 1, "unique flag"), (280, 1, "descending flag")]
        return self.field(data, *rng.choice(spots), [len(data), len(data) - 1024, 3, 6])

    def fpt(self, data):
        """The block size or next free block of a FoxPro memo file (both
        big-endian), or the type or length of one of its memos."""
        rng = self.rng
        block_size = int.from_bytes(data[6:8], "big") if len(data) >= 8 else 0
        if block_size and len(data) > 512 and rng.random() < 0.5:
            first = -(-512 // block_size)
            last = max(first, len(data) // block_size - 1)
            at = rng.randint(first, last) * block_size
            spot = rng.choice([(at, "type"), (at + 4, "length")])
            value = rng.choice([0, 1, 2, 0x7FFFFFFF, 0xFFFFFFFF, len(data), rng.randrange(1 << 16)])
            if spot[0] + 4 <= len(data):
                data[spot[0]:spot[0] + 4] = value.to_bytes(4, "big")
                return "memo %s at %d = %d" % (spot[1], spot[0], value)
        if rng.random() < 0.5:
            value = rng.choice([0, 1, 7, 33, 64, 512, 513, 0xFFFF])
            data[6:8] = value.to_bytes(2, "big")
            return "block size = %d" % value
        value = rng.choice([0, 1, 0xFFFFFFFF, len(data) // max(1, block_size) + 1])
        data[0:4] = value.to_bytes(4, "big")
        return "next free block = %d" % value

    def idx(self, data):
        """A compact .IDX as a .CDX's tag; an old one's header field, or the
        count, links or an item's number of one of its nodes."""
        if len(data) > 14 and data[14] & 0x20:
            return self.cdx(data)
        rng = self.rng
        nodes = len(data) // 512
        key_length = u16(data, 12)
        if nodes > 1 and rng.random() < 0.6:
            at = rng.randrange(1, nodes) * 512
            count = u16(data, at + 2)
            item = 12 + rng.randrange(max(1, count)) * (key_length + 4) + key_length
            spots = [(0, 2, "attributes"), (2, 2, "key count"), (4, 4, "left sibling"),
                     (8, 4, "right sibling"), (item, 4, "number after item")]
            at_field, size, name = rng.choice(spots)
            return self.field(data, at + at_field, size, "%s of the node at %d" % (name, at),
                              [0, 1, 2, 3, 512, 0xFFFFFFFF, len(data), 500 // max(1, key_length + 4)])
        spots = [(0, 4, "root"), (4, 4, "free list"), (8, 4, "end of file"), (12, 2, "key length"),
                 (14, 1, "options"), (15, 1, "signature")]
        at_field, size, name = rng.choice(spots)
        return self.field(data, at_field, size, "%s of the header" % name, [0, 512, 1024, 96, 240])

    def cdx(self, data):
        """A header field of a compound index or of one of its tags, or the
        count, links or leaf layout of one of its nodes."""
        rng = self.rng
        nodes = len(data) // 512
        if nodes > 2 and rng.random() < 0.5:
            at = rng.randrange(2, nodes) * 512
            spots = [(0, 2, "attributes"), (2, 2, "key count"), (4, 4, "left sibling"),
                     (8, 4, "right sibling"), (12, 2, "free bytes"), (14, 4, "record mask"),
                     (20, 1, "record bits"), (21, 1, "duplicate bits"), (22, 1, "trailing bits"),
                     (23, 1, "bytes per entry")]
            at_field, size, name = rng.choice(spots)
            return self.field(data, at + at_field, size, "%s of the node at %d" % (name, at),
                              [0, 1, 2, 3, 0xFFFFFFFF, len(data), 24, 488])
        if nodes > 2 and rng.random() < 0.3:
            at = rng.randrange(2, nodes) * 512
            return self.overwrite(data, at + 24, min(len(data), at + 512), "entries of the node at %d" % at)
        base = rng.choice([0] + [b * 512 for b in range(2, max(2, nodes - 1), 2)][:8])
        if rng.random() < 0.15:
            return self.overwrite(data, base + 512, min(len(data), base + 600), "expression pool")
        spots = [(0, 4, "root"), (4, 4, "free list"), (12, 2, "key length"), (14, 1, "options"),
                 (15, 1, "signature"), (494, 8, "collation"), (502, 2, "descending"),
                 (510, 2, "key expression length")]
        at_field, size, name = rng.choice(spots)
        return self.field(data, base + at_field, size, "%s of the header at %d" % (name, base),
                          [0, 1, 0x60, 0xE0, len(data), 240, 241])

    def mdx(self, data):
        rng = self.rng
        spots = [(20, 2, "block size in pages"), (22, 2, "block size in bytes"),
                 (24, 1, "production flag"), (25, 1, "tag table entries"),
                 (26, 1, "tag entry length"), (28, 2, "tags in use"), (32, 4, "page count"),
                 (36, 4, "free list page"), (40, 4, "free list pages")]
        tags = min(u16(data, 28), 47)
        if tags:
            tag = rng.randrange(tags)
            spots += [(544 + 32 * tag, 4, "tag %d header page" % (tag + 1)),
                      (544 + 32 * tag + 15, 1, "tag %d key format" % (tag + 1))]
            page = u32(data, 544 + 32 * tag) * 512
            if page and page + 24 <= len(data):
                spots += [(page, 4, "tag %d root page" % (tag + 1)),
                          (page + 4, 4, "tag %d page count" % (tag + 1)),
                          (page + 8, 1, "tag %d key format" % (tag + 1)),
                          (page + 9, 1, "tag %d key type" % (tag + 1)),
                          (page + 12, 2, "tag %d key length" % (tag + 1)),
                          (page + 14, 2, "tag %d keys per node" % (tag + 1))]
        return self.field(data, *rng.choice(spots))

    def paradox(self, data):
        """The fixed header of a .DB, .PX, .Xnn or .Ynn, or a block head."""
        rng = self.rng
        if len(data) < 6:
            return None
        header = u16(data, 2)
        block = (data[5] if len(data) > 5 else 0) * 1024
        blocks = (len(data) - header) // block if block and header < len(data) else 0
        if blocks and rng.random() < 0.15:
            pointer = self.paradox_blob_pointer(data, header, block, blocks)
            if pointer:
                return pointer
        if blocks and rng.random() < 0.45:
            number = rng.randrange(1, blocks + 1)
            at = header + (number - 1) * block
            record = u16(data, 0)
            spot = rng.choice([(0, "next block"), (2, "previous block"), (4, "add-data size")])
            extras = ([number, number + 1, number - 1, blocks + 1] if spot[0] < 4 else
                      [0xFFFF & -record, 0xFFFF & (u16(data, at + 4) + record), block, 0x7FFF])
            return self.field(data, at + spot[0], 2, "%s of block %d" % (spot[1], number), extras)
        spots = [(0, 2, "record size"), (2, 2, "header size"), (4, 1, "file type"),
                 (5, 1, "block size code"), (6, 4, "record count"), (0x0A, 2, "blocks in use"),
                 (0x0C, 2, "blocks in the file"), (0x0E, 2, "first block"), (0x10, 2, "last block"),
                 (0x1E, 2, "index root block"), (0x20, 1, "index levels"),
                 (0x21, 2, "field count"), (0x23, 2, "key field count"), (0x25, 4, "encryption"),
                 (0x39, 1, "file version")]
        fields = u16(data, 0x21)
        if 0 < fields < 256:
            list_at = 0x58 if len(data) > 0x39 and data[0x39] <= 4 else 0x78
            index = rng.randrange(fields)
            spots += [(list_at + 2 * index, 1, "type of field %d" % (index + 1)),
                      (list_at + 2 * index + 1, 1, "size of field %d" % (index + 1))]
        at, size, name = rng.choice(spots)
        if name == "block size code":
            old = data[5]
            data[5] = rng.choice([0, 1, 2, 3, 4, 5, 8, 16, 32, 64, 255])
            return "set block size code (offset 5) from %d to %d" % (old, data[5])
        return self.field(data, at, size, name, [blocks, blocks + 1])

    def mb(self, data):
        blocks = len(data) // 4096
        if blocks < 2:
            return None
        at = self.rng.randrange(1, blocks) * 4096
        spot = self.rng.choice([(0, 1, "type"), (1, 2, "size"), (3, 4, "blob length")])
        return self.field(data, at + spot[0], spot[1], "%s of memo block at %d" % (spot[2], at),
                          [2, 3, 4, blocks])

    def targeted(self, role, data, is_dbase):
        if role == "table":
            return self.dbase_table(data) if is_dbase else self.paradox(data)
        return {"dbt": self.dbt, "ndx": self.ndx, "ntx": self.ntx, "mdx": self.mdx,
                "fpt": self.fpt, "cdx": self.cdx, "idx": self.idx,
                "paradox-index": self.paradox,
                "mb": self.mb}.get(role, lambda _: None)(data)

    def resize(self, data, header):
        rng = self.rng
        if rng.random() < 0.6 and data:
            size = len(data)
            length = rng.choice([0, rng.randrange(header + 1), header, size - 1,
                                 max(0, size - rng.randint(1, 4096)), rng.randrange(size)])
            del data[length:]
            return "truncate from %d to %d bytes" % (size, length)
        extra = rng.choice([1, 2, 511, 512, 1024, 2048, 4096, rng.randint(1, 9000)])
        fill = rng.choice(["00", "ff", "1a", "random"])
        data += (bytes(rng.randrange(256) for _ in range(extra)) if fill == "random" else
                 bytes([int(fill, 16)] * extra))
        return "extend by %d bytes of %s" % (extra, fill)


def mutate_family(rng, directory, family):
    """Damages one file of the copied family (sometimes two). Returns the
    descriptions of what was done."""
    mutator = Mutator(rng)
    done = []
    companions = family.files[1:]
    targets = [family.table if not companions or rng.random() < 0.6 else rng.choice(companions)]
    if rng.random() < 0.2:
        targets.append(rng.choice(family.files))
    for name in targets:
        path = os.path.join(directory, name)
        if not os.path.exists(path):
            continue
        role = file_role(name, family.table)
        if role != "table" and rng.random() < 0.12:
            os.remove(path)
            done.append("%s: remove" % name)
            continue
        with open(path, "rb") as f:
            data = bytearray(f.read())
        header = header_length(role, data, family.is_dbase)
        description = None
        for _ in range(8):   # some choices do not fit a small file; draw again
            kind = rng.choices(["flip-header", "flip-data", "overwrite-header", "overwrite-data",
                                "targeted", "resize"], [14, 10, 10, 10, 38, 18])[0]
            if kind == "flip-header":
                description = mutator.bit_flips(data, 0, header, "header")
            elif kind == "flip-data":
                description = mutator.bit_flips(data, header, len(data), "data")
            elif kind == "overwrite-header":
                description = mutator.overwrite(data, 0, header, "header")
            elif kind == "overwrite-data":
                description = mutator.overwrite(data, header, len(data), "data")
            elif kind == "targeted":
                description = mutator.targeted(role, data, family.is_dbase)
            else:
                description = mutator.resize(data, header)
            if description:
                break
        if description:
            with open(path, "wb") as f:
                f.write(data)
            done.append("%s: %s" % (name, description))
    return done


# ------------------------------------------------------------------ runs --

class Outcome:
    def __init__(self, status, returncode, stdout, stderr, seconds):
        self.status = status        # "ok", "error", "crash", "hang", "bad-exit"
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr
        self.seconds = seconds


def run(command, timeout):
    start = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               start_new_session=True)
    try:
        stdout, stderr = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        stdout, stderr = process.communicate()
        return Outcome("hang", None, stdout, stderr, time.monotonic() - start)
    seconds = time.monotonic() - start
    text = stderr.decode("utf-8", "replace")
    if process.returncode < 0 or SANITIZER_REPORT.search(text):
        status = "crash"
    elif process.returncode in (0, 1):
        status = "ok" if process.returncode == 0 else "error"
    else:
        status = "bad-exit"
    return Outcome(status, process.returncode, stdout, stderr, seconds)


def snapshot(directory):
    """Every file of the directory: name -> (size, sha256)."""
    files = {}
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        with open(path, "rb") as f:
            content = f.read()
        files[name] = (len(content), hashlib.sha256(content).hexdigest())
    return files


def describe_change(before, after):
    changes = []
    for name in sorted(set(before) | set(after)):
        if name not in after:
            changes.append("%s removed" % name)
        elif name not in before:
            changes.append("%s added (%d bytes)" % (name, after[name][0]))
        elif before[name] != after[name]:
            changes.append("%s changed (%d -> %d bytes)" % (name, before[name][0], after[name][0]))
    return "; ".join(changes)


def copy_tree(source, destination):
    os.makedirs(destination)
    for name in os.listdir(source):
        shutil.copyfile(os.path.join(source, name), os.path.join(destination, name))
        os.chmod(os.path.join(destination, name), 0o644)


class Reader:
    """The independent readers: the records of a table as JSON lines."""

    def __init__(self, shared, timeout):
        self.dbf_dump = os.path.join(shared, "tools", "dbf-dump")
        self.px_dump = os.path.join(shared, "tools", "px-dump")
        self.timeout = timeout

    def records(self, table_path):
        """The live records in file (chain) order, or None when unreadable."""
        dbase = table_path.lower().endswith((".dbf", ".dbc"))
        outcome = run([self.dbf_dump if dbase else self.px_dump, table_path], self.timeout)
        if outcome.status != "ok":
            return None
        lines = outcome.stdout.decode("utf-8", "replace").splitlines()
        return lines if dbase else lines[1:]   # px-dump starts with its header line

    def usable(self, families):
        """Whether both readers run here: each must read a table of its kind."""
        if not all(os.access(tool, os.X_OK) for tool in (self.dbf_dump, self.px_dump)):
            return False
        for dbase in (True, False):
            sample = next((f for f in families
                           if f.is_dbase == dbase and f.label.startswith("fixtures")), None)
            if sample and self.records(os.path.join(sample.directory, sample.table)) is None:
                return False
        return True


def hidden_dbase_records(table_path):
    """Record slots dbf-dump passes over: a flag byte other than ' ' or '*',
    or records after an end-of-file mark written over a flag byte. The
    engine may read these as live; the reader never shows them."""
    with open(table_path, "rb") as f:
        data = f.read()
    header, record = u16(data, 8), u16(data, 10)
    if not record or header >= len(data):
        return False
    for at in range(header, len(data) - record + 1, record):
        if data[at] not in (0x20, 0x2A):
            return True
    return False


def is_subsequence(short, long):
    items = iter(long)
    return all(any(line == other for other in items) for line in short)


# ------------------------------------------------------------------ sweep --

class Sweep:
    def __init__(self, args, families, reader):
        self.args = args
        self.families = families
        self.reader = reader
        self.outcomes = {op: {} for op in OPERATIONS}
        self.failures_identical = {"reindex": 0, "pack": 0}
        self.records_kept = {"reindex": 0, "pack": 0}
        self.data_untouched = {"reindex": 0, "pack": 0}
        self.record_skips = {"reindex": 0, "pack": 0}
        self.extra_records = 0
        self.copies_verified = 0
        self.violations = []
        self.kept_cases = set()
        self.clean_after = {"reindex": 0, "pack": 0}
        self.faulty_after = {"reindex": 0, "pack": 0}
        self.cases = 0
        self.slowest = (0.0, "")

    def violation(self, case, case_dir, family, mutations, operation, what, outcome=None):
        kept = os.path.join(self.args.work, "kept", "seed%s-case%d" % (self.args.seed, case))
        if case not in self.kept_cases:
            self.kept_cases.add(case)
            shutil.rmtree(kept, ignore_errors=True)
            shutil.copytree(os.path.join(case_dir, "input"), os.path.join(kept, "input"))
        with open(os.path.join(kept, "report.txt"), "a") as report:
            report.write("source: %s\nmutations:\n  %s\noperation: %s\nviolation: %s\n" % (
                family.label, "\n  ".join(mutations), operation, what))
            if outcome:
                report.write("exit: %s\nstdout:\n%s\nstderr:\n%s\n" % (
                    outcome.returncode, outcome.stdout.decode("utf-8", "replace")[-4000:],
                    outcome.stderr.decode("utf-8", "replace")[-8000:]))
        self.violations.append("case %d (--seed %s --case %d) %s [%s] %s: %s -> kept in %s" % (
            case, self.args.seed, case, family.label, " + ".join(mutations), operation, what, kept))

    def run_case(self, case):
        args = self.args
        rng = random.Random("%s:%d" % (args.seed, case))
        dbase = rng.random() < 0.5
        family = rng.choice([f for f in self.families if f.is_dbase == dbase] or self.families)
        case_dir = os.path.join(args.work, "cases", "case%d" % case)
        shutil.rmtree(case_dir, ignore_errors=True)
        input_dir = os.path.join(case_dir, "input")
        os.makedirs(input_dir)
        for name in family.files:
            shutil.copyfile(os.path.join(family.directory, name), os.path.join(input_dir, name))
            os.chmod(os.path.join(input_dir, name), 0o644)
        mutations = mutate_family(rng, input_dir, family)
        if args.verbose:
            print("case %d: %s [%s]" % (case, family.label, " + ".join(mutations)), flush=True)
        input_files = snapshot(input_dir)
        table = family.table
        table_there = os.path.exists(os.path.join(input_dir, table))
        before = None   # the reader's view of the damaged table, read when first needed
        before_read = False

        for operation in OPERATIONS:
            work_dir = os.path.join(case_dir, operation)
            copy_tree(input_dir, work_dir)
            command = [args.engine, operation, os.path.join(work_dir, table)]
            destination = None
            if operation == "copy":
                destination = os.path.join(case_dir, "copy-destination")
                os.makedirs(destination)
                command.append(destination)
            outcome = run(command, args.timeout)
            if operation == "check":
                input_check = outcome.status
            tally = self.outcomes[operation]
            tally[outcome.status] = tally.get(outcome.status, 0) + 1
            if outcome.seconds > self.slowest[0]:
                self.slowest = (outcome.seconds, "case %d %s" % (case, operation))
            if outcome.status in ("crash", "hang", "bad-exit"):
                self.violation(case, case_dir, family, mutations, operation,
                               "%s (exit %s)" % (outcome.status, outcome.returncode), outcome)
                continue
            after_files = snapshot(work_dir)
            changed = describe_change(input_files, after_files)
            if operation in ("info", "check", "copy"):
                if changed:
                    self.violation(case, case_dir, family, mutations, operation,
                                   "changed the table's files: " + changed, outcome)
                if operation == "copy":
                    self.check_copy(case, case_dir, family, mutations, outcome, work_dir,
                                    destination)
                continue
            if outcome.status == "error":
                if changed:
                    self.violation(case, case_dir, family, mutations, operation,
                                   "failed but changed files: " + changed, outcome)
                else:
                    self.failures_identical[operation] += 1
                continue
            leftovers = [n for n in after_files if LEFTOVER.search(n)]
            if leftovers:
                self.violation(case, case_dir, family, mutations, operation,
                               "left behind " + ", ".join(leftovers), outcome)
            recheck = run([args.engine, "check", os.path.join(work_dir, table)], args.timeout)
            if recheck.status == "ok":
                self.clean_after[operation] += 1
            elif recheck.status == "error" and input_check != "ok":
                # Faults that the operation need not mend, e.g. a header
                # count that reindex leaves as it is.
                self.faulty_after[operation] += 1
            else:
                self.violation(case, case_dir, family, mutations, operation,
                               "succeeded on a table check found clean, and check then says: "
                               "%s (exit %s)" % (recheck.status, recheck.returncode), recheck)
            data_files = [n for n in input_files
                          if file_role(n, table) in ("table", "dbt", "mb", "fpt")]
            if all(after_files.get(n) == input_files[n] for n in data_files):
                # The reader reads nothing else: it would print the same lines.
                self.data_untouched[operation] += 1
                continue
            if not before_read:
                before_read = True
                if table_there:
                    before = self.reader.records(os.path.join(input_dir, table))
            if before is None:
                self.record_skips[operation] += 1
                continue
            after = self.reader.records(os.path.join(work_dir, table))
            if after == before:
                self.records_kept[operation] += 1
                continue
            if (after is not None and family.is_dbase and is_subsequence(before, after)
                    and hidden_dbase_records(os.path.join(input_dir, table))):
                # Records the reader skipped before (an unknown flag byte, an
                # end mark inside the data) are records the engine kept.
                self.records_kept[operation] += 1
                self.extra_records += 1
                continue
            what = ("the reader cannot read the table any more" if after is None else
                    "live records differ: %d before, %d after; first difference at record %d"
                    % (len(before), len(after),
                       next((i + 1 for i, (a, b) in enumerate(zip(before, after)) if a != b),
                            min(len(before), len(after)) + 1)))
            self.violation(case, case_dir, family, mutations, operation, what, outcome)
        shutil.rmtree(case_dir, ignore_errors=True)
        self.cases += 1

    def check_copy(self, case, case_dir, family, mutations, outcome, source, destination):
        written = sorted(os.listdir(destination))
        if outcome.status == "error":
            if written:
                self.violation(case, case_dir, family, mutations, "copy",
                               "failed but left " + ", ".join(written), outcome)
            return
        source_files = snapshot(source)
        copied = snapshot(destination)
        wrong = [n for n in copied if source_files.get(n) != copied[n]]
        if wrong:
            self.violation(case, case_dir, family, mutations, "copy",
                           "copied files differ from the source: " + ", ".join(wrong), outcome)
        else:
            self.copies_verified += 1

    def summary(self):
        lines = ["mutation sweep: seed %s, %d cases over %d table families" % (
            self.args.seed, self.cases, len(self.families))]
        for operation in OPERATIONS:
            tally = self.outcomes[operation]
            lines.append("  %-8s %s" % (operation, ", ".join(
                "%s %d" % (status, tally[status]) for status in sorted(tally)) or "not run"))
        for operation in ("reindex", "pack"):
            lines.append("  %s: %d failures left every file byte-identical; of the successes, "
                         "%d left the data files byte-identical, %d rewrote them keeping every "
                         "live record the reader had read, %d rewrote a table the reader could "
                         "not read (record check skipped)" % (
                             operation, self.failures_identical[operation],
                             self.data_untouched[operation], self.records_kept[operation],
                             self.record_skips[operation]))
        lines.append("  record checks that found extra records the reader had skipped: %d"
                     % self.extra_records)
        lines.append("  copies verified byte for byte: %d" % self.copies_verified)
        lines.append("  slowest run: %.1f s (%s)" % self.slowest)
        for operation in ("reindex", "pack"):
            lines.append("  check after a successful %s: clean %d, faults that check had found "
                         "before %d" % (operation, self.clean_after[operation],
                                        self.faulty_after[operation]))
        lines.append("  violations: %d" % len(self.violations))
        lines += ["    " + v for v in self.violations]
        return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--engine", required=True, help="the tablesmith-engine front end")
    parser.add_argument("--count", type=int, default=300, help="cases to run")
    parser.add_argument("--seed", default="1", help="chooses every case's table and damage")
    parser.add_argument("--work", help="work folder (default: a new temporary one)")
    parser.add_argument("--timeout", type=float, default=20.0, help="seconds a run may take")
    parser.add_argument("--shared", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                          "..", "..", "..", "shared"),
                        help="the shared folder with fixtures/ and tools/")
    parser.add_argument("--make-demo", help="tablesmith-make-demo, to sweep its tables too")
    parser.add_argument("--case", type=int, help="run this case only")
    parser.add_argument("--only", help="sweep only the families whose label holds this text")
    parser.add_argument("--extra", action="append", default=[],
                        help="a folder of FoxPro or Clipper tables to sweep too (repeatable)")
    parser.add_argument("--verbose", action="store_true", help="print every case's damage")
    args = parser.parse_args()

    if not os.access(args.engine, os.X_OK):
        print("mutation_sweep: no engine front end at %s" % args.engine, file=sys.stderr)
        return 2
    args.engine = os.path.abspath(args.engine)
    shared = os.path.abspath(args.shared)
    if not os.path.isdir(os.path.join(shared, "fixtures")):
        print("mutation_sweep: skipped: no fixtures in %s" % shared)
        return EXIT_SKIP
    temporary = args.work is None
    args.work = os.path.abspath(args.work or tempfile.mkdtemp(prefix="tablesmith-mutation-"))
    os.makedirs(args.work, exist_ok=True)
    families = find_sources(shared, args.make_demo, args.work,
                            [os.path.abspath(root) for root in args.extra])
    if args.only:
        families = [f for f in families if args.only in f.label]
    reader = Reader(shared, max(args.timeout, 60.0))
    problem = ("no tables under %s/fixtures" % shared if not families else
               "dbf-dump or px-dump cannot run here (see %s/tools/README.md)" % shared
               if not reader.usable(families) else None)
    if problem:
        print("mutation_sweep: skipped: " + problem)
        if temporary:
            shutil.rmtree(args.work, ignore_errors=True)
        return EXIT_SKIP

    sweep = Sweep(args, families, reader)
    cases = [args.case] if args.case is not None else range(args.count)
    for case in cases:
        sweep.run_case(case)
        if not args.verbose and sweep.cases % 250 == 0:
            print("  ... %d cases, %d violations" % (sweep.cases, len(sweep.violations)),
                  flush=True)
    print(sweep.summary())
    shutil.rmtree(os.path.join(args.work, "cases"), ignore_errors=True)
    if sweep.violations:
        print("kept inputs: %s" % os.path.join(args.work, "kept"))
        return 1
    if temporary:
        shutil.rmtree(args.work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
