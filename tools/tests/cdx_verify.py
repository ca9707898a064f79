#!/usr/bin/python3
"""usage: cdx_verify.py TABLE INDEX

Checks every tag of a FoxPro .CDX (or .DCX), or an .IDX (compact or old), against its table, independently
of the engine: the tags' headers are read here, their entries by Perl's
XBase::Index (engine/tests/cdx_entries.pl), and each record's key is made
here from the record's bytes with FoxPro's key encodings (docs/formats/cdx.md).
A tag holds exactly the (key, record) entries its records make, in byte order
of key and record unless it is descending.

Keys are made for expressions of fields (C, N, F, D, L, I), STR(field),
UPPER(), LOWER() and '+' of these, with no FOR clause or FOR .NOT.DELETED()
/ !DELETED(); another tag is reported as skipped.
Prints one line per tag; exits 1 when a tag disagrees, 2 on a wrong call.
"""
import os
import re
import struct
import subprocess
import sys

ENTRIES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "engine", "tests",
                       "cdx_entries.pl")


def read_table(path):
    data = open(path, "rb").read()
    count, header_length, record_length = struct.unpack_from("<IHH", data, 4)
    fields, at, offset = [], 32, 1
    while data[at] != 0x0D:
        name = data[at:at + 11].split(b"\0")[0].decode("latin-1").upper()
        ftype, length, flags = chr(data[at + 11]), data[at + 16], data[at + 18]
        fields.append((name, ftype, offset, length, flags))
        offset += length
        at += 32
    records = []
    for n in range(count):
        start = header_length + n * record_length
        records.append((n + 1, data[start:start + record_length]))
    return fields, records


# Long field names of a table in a database container, by upper-case long
# name: its header name. Read with dbfread from the container that the
# header's backlink names: the "Field" records under the table's "Table"
# record, in order, name its fields but _NullFlags.
ALIASES = {}


def container_aliases(path, fields):
    data = open(path, "rb").read()
    header_length = struct.unpack_from("<H", data, 8)[0]
    if data[0] not in (0x30, 0x31, 0x32):
        return {}
    link = data[header_length - 263:header_length].split(b"\0")[0].decode("latin-1").strip()
    if not link:
        return {}
    import dbfread
    folder = os.path.dirname(os.path.abspath(path))
    wanted = os.path.normcase(os.path.join(folder, link.replace("\\", "/")))
    container = None
    for name in os.listdir(os.path.dirname(wanted)):
        if name.lower() == os.path.basename(wanted).lower():
            container = os.path.join(os.path.dirname(wanted), name)
    if container is None:
        return {}
    rows = list(dbfread.DBF(container, ignore_missing_memofile=True))
    stem = os.path.splitext(os.path.basename(path))[0].lower()
    tables = [r["OBJECTID"] for r in rows
              if r["OBJECTTYPE"].strip() == "Table" and r["OBJECTNAME"].strip().lower() == stem]
    if len(tables) != 1:
        return {}
    names = [r["OBJECTNAME"].strip() for r in rows
             if r["OBJECTTYPE"].strip() == "Field" and r["PARENTID"] == tables[0]]
    visible = [f for f in fields if not (f[1] == "0" and f[4] & 1)]
    if len(names) != len(visible):
        return {}
    return {long.upper(): field[0] for long, field in zip(names, visible)}


def julian(text):
    text = text.strip()
    if not text:
        return 0
    y, m, d = int(text[0:4]), int(text[4:6]), int(text[6:8])
    a = (14 - m) // 12
    y2, m2 = y + 4800 - a, m + 12 * a - 3
    return d + (153 * m2 + 2) // 5 + 365 * y2 + y2 // 4 - y2 // 100 + y2 // 400 - 32045


def number_key(value):
    raw = struct.unpack(">Q", struct.pack(">d", float(value) + 0.0))[0]
    raw = (~raw & 0xFFFFFFFFFFFFFFFF) if raw >> 63 else raw | (1 << 63)
    return struct.pack(">Q", raw)


def leaf_entries(data, node, key_length):
    count = struct.unpack_from("<H", data, node + 2)[0]
    rb, db, tb, nb = data[node + 20], data[node + 21], data[node + 22], data[node + 23]
    out, key, keys_at = [], b"", node + 512
    for i in range(count):
        value = int.from_bytes(data[node + 24 + i * nb:node + 24 + (i + 1) * nb], "little")
        record = value & ((1 << rb) - 1)
        dup = (value >> rb) & ((1 << db) - 1)
        trail = (value >> (rb + db)) & ((1 << tb) - 1)
        fresh = key_length - dup - trail
        keys_at -= fresh
        key = key[:dup] + data[keys_at:keys_at + fresh]
        out.append((key, record))
    return out


def tag_of(name, head):
    pool = head[512:]
    expression, _, rest = pool.partition(b"\0")
    return {
        "name": name,
        "key_length": struct.unpack_from("<H", head, 12)[0],
        "options": head[14],
        "descending": struct.unpack_from("<H", head, 502)[0] != 0,
        "expression": expression.decode("latin-1").strip(),
        "filter": rest.partition(b"\0")[0].decode("latin-1").strip(),
    }


def read_tags(path):
    data = open(path, "rb").read()
    if path.upper().endswith(".IDX"):
        if data[14] & 0x20:
            return [tag_of("", data[0:1024])]
        # FoxBASE's old .IDX: expressions at 16 and 236, 220 bytes each.
        text = lambda at: data[at:at + 220].partition(b"\0")[0].decode("latin-1").strip()
        return [{"name": "", "key_length": struct.unpack_from("<H", data, 12)[0],
                 "options": data[14], "descending": False,
                 "expression": text(16), "filter": text(236)}]
    root = struct.unpack_from("<I", data, 0)[0]
    name_length = struct.unpack_from("<H", data, 12)[0]
    node = root
    while not struct.unpack_from("<H", data, node)[0] & 2:
        node = struct.unpack_from(">I", data, node + 12 + name_length + 4)[0]
    tags = []
    while True:
        for name, offset in leaf_entries(data, node, name_length):
            tags.append(tag_of(name.rstrip(b"\0 ").decode("latin-1"), data[offset:offset + 1024]))
        right = struct.unpack_from("<I", data, node + 8)[0]
        if right == 0xFFFFFFFF:
            return tags
        node = right


class Unsupported(Exception):
    pass


def value_of(term, fields, record):
    term = term.strip()
    m = re.fullmatch(r"(UPPER|LOWER|STR)\((.*)\)", term, re.I)
    if m:
        inner = value_of(m.group(2), fields, record)
        function = m.group(1).upper()
        if function == "STR":
            if inner[0] not in ("n", "i"):
                raise Unsupported(term)
            return ("c", ("%10d" % round(inner[1])).encode()[-10:] if abs(inner[1]) < 1e10 else b"*" * 10)
        if inner[0] != "c":
            raise Unsupported(term)
        text = inner[1].decode("latin-1")
        return ("c", (text.upper() if function == "UPPER" else text.lower()).encode("latin-1"))
    for name, ftype, offset, length, _ in fields:
        if name == term.upper() or ALIASES.get(term.upper()) == name:
            raw = record[offset:offset + length]
            if ftype == "C":
                return ("c", raw)
            if ftype in "NF":
                text = raw.decode("latin-1").strip()
                return ("n", float(text) if text else 0.0)
            if ftype == "I":
                return ("i", struct.unpack("<i", raw)[0])
            if ftype == "D":
                return ("n", float(julian(raw.decode("latin-1"))))
            if ftype == "L":
                return ("l", b"T" if raw in (b"T", b"t", b"Y", b"y") else b"F")
            raise Unsupported("field type " + ftype)
    raise Unsupported(term)


def key_of(tag, fields, record):
    parts = [value_of(term, fields, record) for term in tag["expression"].split("+")]
    if len(parts) > 1 and any(kind != "c" for kind, _ in parts):
        raise Unsupported(tag["expression"])
    kind, value = parts[0]
    prefix = b""
    if tag["options"] & 0x02:
        prefix = b"\x80"
    if kind == "c":
        key = b"".join(v for _, v in parts)
        length = tag["key_length"] - len(prefix)
        return prefix + key[:length].ljust(length, b" "), b" "
    if kind == "n":
        return prefix + number_key(value), b"\0"
    if kind == "i":
        return prefix + struct.pack(">I", (value + 2 ** 31) & 0xFFFFFFFF), b"\0"
    return prefix + value, b" "


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    table, index = sys.argv[1:]
    fields, records = read_table(table)
    ALIASES.update(container_aliases(table, fields))
    failed = False
    for tag in read_tags(index):
        if tag["filter"].upper().replace(" ", "") not in ("", ".NOT.DELETED()", "!DELETED()"):
            print("%s: skipped (FOR %s)" % (tag["name"], tag["filter"]))
            continue
        made, pad = [], b" "
        try:
            for number, record in records:
                if tag["filter"] and record[0:1] == b"*":
                    continue
                key, pad = key_of(tag, fields, record)
                made.append((key, number))
        except Unsupported as what:
            print("%s: skipped (%s)" % (tag["name"], what))
            continue
        if tag["options"] & 0x05:
            first = {}
            for key, number in sorted(made):
                first.setdefault(key, number)
            made = [(k, n) for k, n in first.items()]
        run = subprocess.run(["perl", ENTRIES, "--pad=%02x" % pad[0], index] +
                             ([tag["name"]] if tag["name"] else []), capture_output=True, text=True)
        if run.returncode != 0:
            print("%s: unreadable: %s" % (tag["name"], run.stderr.strip()))
            failed = True
            continue
        held = []
        for line in run.stdout.split("\n"):
            if line:
                number, key = line.split(" ")
                held.append((bytes.fromhex(key), int(number)))
        if sorted(held) != sorted(made):
            print("%s: %d entries, %d made: they differ" % (tag["name"], len(held), len(made)))
            failed = True
        elif not tag["descending"] and held != sorted(held):
            print("%s: out of order" % tag["name"])
            failed = True
        else:
            print("%s: %d entries agree" % (tag["name"], len(held)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
