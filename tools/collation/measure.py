#!/usr/bin/env python3
"""Measures the language sort orders from the ordering oracle and writes
engine/collation/weights.inc, the weight tables the engine sorts keys by.

    tools/collation/measure.py > engine/collation/weights.inc
    tools/collation/measure.py --only PXW_INTL     (one order, to stderr too)

Every fact comes from sorting strings with tools/collation/oracle; nothing
is typed in by hand except the list of orders and the one known fault of
the oracle (see WRAPPED). docs/formats/collation.md explains the method.
"""
import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ORACLE = os.path.join(HERE, "oracle")

# (model name, oracle character set, code page)
ORDERS = [
    ("PXW_INTL", "WIN1252", 1252),
    ("PXW_INTL850", "WIN1252", 1252),
    ("PXW_SWEDFIN", "WIN1252", 1252),
    ("PXW_SPAN", "WIN1252", 1252),
    ("PXW_NORDAN4", "WIN1252", 1252),
    ("PDOX_INTL", "DOS437", 437),
    ("PDOX_NORDAN4", "DOS865", 865),
    ("PDOX_SWEDFIN", "DOS437", 437),
    ("PDOX_CYRL", "CYRL", 866),
    ("DB_US437", "DOS437", 437),
    ("DB_US850", "DOS850", 850),
    ("DB_DEU437", "DOS437", 437),
    ("DB_DEU850", "DOS850", 850),
    ("DB_FRA850", "DOS850", 850),
    ("DB_UK437", "DOS437", 437),
    ("DB_UK850", "DOS850", 850),
    ("DB_DAN865", "DOS865", 865),
    ("DB_NOR865", "DOS865", 865),
    ("DB_RUS", "CYRL", 866),
    ("DB_CSY", "DOS852", 852),
]

# The oracle keeps secondary weights in four bits; in these orders the
# letters below carry the values 16 and 17, which wrap to 0 and 1 there.
# Their intended place is after the other letters of their primary class,
# in the order of their secondary value (which the wrap keeps).
WRAPPED = {
    "PXW_INTL850": [0xC3, 0xC4, 0xE4],
    "PXW_SPAN": [0xC5, 0xC6, 0xD8, 0xE6],
    "PXW_TURK": [0xC4, 0xE4],
}


# The spacing of lower weights: room for expansions between two of them.
STEP = 8


class Oracle:
    def __init__(self, collation, charset):
        self.collation = collation
        self.charset = charset
        self.calls = 0

    def ranks(self, strings):
        """Rank of each byte string (equal ranks tie)."""
        unique = sorted(set(strings))
        text = "".join((s.hex().upper() or "-") + "\n" for s in unique)
        out = subprocess.run([ORACLE, self.collation, self.charset], input=text,
                             capture_output=True, text=True, check=True).stdout
        self.calls += 1
        ranks = {}
        for line in out.splitlines():
            rank, _, hexed = line.partition("\t")
            ranks[bytes.fromhex(hexed)] = int(rank)
        missing = [s for s in unique if s not in ranks]
        if missing:
            raise RuntimeError("oracle dropped %d strings, first %r" % (len(missing), missing[0]))
        return ranks


def b(*values):
    return bytes(values)


def measure(name, charset, log):
    oracle = Oracle(name, charset)
    singles = [b(x) for x in range(1, 256)]

    # The lowest and highest bytes: every byte is followed by one of them
    # so that a lone blank (which the oracle takes for padding) still sorts.
    r = oracle.ranks([s for s in singles if s != b(0x20)])
    low = min((v, s) for s, v in r.items())[1]
    high = max((v, s) for s, v in r.items())[1]

    # Single bytes in order, and where a new primary weight starts:
    # adjacent x < y share it when x+high sorts after y+low, and y alone
    # before x+low (else y stands for x's unit and more: an expansion).
    r = oracle.ranks([s + low for s in singles] + [s + high for s in singles] + singles)
    order = sorted(singles, key=lambda s: r[s + low])
    classes = [[order[0]]]
    for x, y in zip(order, order[1:]):
        if r[x + low] == r[y + low]:
            raise RuntimeError("%s: bytes %s and %s tie" % (name, x.hex(), y.hex()))
        if r[x + high] > r[y + low] and (y == b(0x20) or r[y] < r[x + low]):
            classes[-1].append(y)
        else:
            classes.append([y])

    if name in WRAPPED:
        for cls in classes:
            wrapped = [s for s in cls if s[0] in WRAPPED[name]]
            if wrapped and len(wrapped) < len(cls):
                cls[:] = [s for s in cls if s[0] not in WRAPPED[name]] + wrapped

    # Expansions: a class right after class P whose first byte sorts before
    # P's first byte followed by the highest byte stands for two units.
    probes = []
    for i in range(1, len(classes)):
        probes += [classes[i][0] + low, classes[i - 1][0] + high + low]
    r = oracle.ranks(probes)
    expanding = {i: i - 1 for i in range(1, len(classes))
                 if r[classes[i][0] + low] < r[classes[i - 1][0] + high + low]}
    plain = [i for i in range(len(classes)) if i not in expanding]
    reps = [classes[i][0] for i in plain]

    # The second unit of each expansion: the last plain class whose first
    # byte, after the first unit, sorts before the expansion plus the
    # highest byte; and the expansion plus the lowest byte must sort before
    # that pair plus the highest byte (same primary weights).
    second = {}
    if expanding:
        probes = []
        for i, first in expanding.items():
            u1 = classes[first][0]
            probes += [classes[i][0] + low, classes[i][0] + high]
            probes += [u1 + rep + low for rep in reps] + [u1 + rep + high for rep in reps]
        r = oracle.ranks(probes)
        for i, first in expanding.items():
            u1 = classes[first][0]
            x = classes[i][0]
            k = max(k for k, rep in enumerate(reps) if r[u1 + rep + low] < r[x + high])
            if not r[x + low] < r[u1 + reps[k] + high]:
                raise RuntimeError("%s: %s expands to no pair of %s" % (name, x.hex(), u1.hex()))
            second[i] = plain[k]
            log("%s: %s = %s %s" % (name, x.hex(), u1.hex(), reps[k].hex()))

    # Contractions: two letters that sort as one, after every string that
    # starts with the first letter and goes on with any other byte.
    letters = [rep for rep in reps if bytes([rep[0]]).isalpha()]
    probes = []
    for c1 in letters:
        probes.append(c1 + high + low)
        probes += [c1 + c2 + low for c2 in letters]
    r = oracle.ranks(probes)
    found = [c1 + c2 for c1 in letters for c2 in letters
             if r[c1 + c2 + low] > r[c1 + high + low]]
    contraction_classes = []
    if found:
        # Every case and accent variant that contracts too, and where each
        # contraction's class goes among the plain classes.
        class_of = {m: i for i, cls in enumerate(classes) for m in cls}
        variants = {}
        probes = []
        for c in found:
            firsts = classes[class_of[c[:1]]]
            seconds = classes[class_of[c[1:]]]
            variants[c] = [m1 + m2 for m1 in firsts for m2 in seconds]
            probes += [v + low for v in variants[c]] + [m1 + high + low for m1 in firsts]
            probes += [v + high for v in variants[c]]
        probes += [rep + low for rep in reps] + [rep + high for rep in reps]
        r = oracle.ranks(probes)
        for c in found:
            members = [v for v in variants[c] if r[v + low] > r[v[:1] + high + low]]
            members.sort(key=lambda v: r[v + low])
            # after the last plain class that sorts wholly before it
            k = max(k for k, rep in enumerate(reps) if r[rep + high] < r[members[0] + low])
            if k + 1 < len(reps) and not r[members[-1] + high] < r[reps[k + 1] + low]:
                raise RuntimeError("%s: contraction %r shares a primary weight" % (name, c))
            contraction_classes.append((plain[k], members))
            log("%s: contraction %s after class of %s" % (
                name, " ".join(m.decode("latin-1") for m in members), reps[k].hex()))
    return build_model(name, oracle, classes, expanding, second, contraction_classes,
                       low, high, log)


def build_model(name, oracle, classes, expanding, second, contraction_classes, low, high, log):
    """Numbers the classes and measures the lower levels."""
    measured_rank = {m: n for n, m in enumerate(m for cls in classes for m in cls)}
    wrapped = set(b(x) for x in WRAPPED.get(name, []))
    # Plain classes in order, each contraction class after its place.
    ordered = []
    for i, cls in enumerate(classes):
        if i in expanding:
            continue
        ordered.append(cls)
        ordered += [members for after, members in contraction_classes if after == i]

    # Which level each step inside a class is at: a step x < y is below the
    # level of a reference step q1 < q2 when x+q2 sorts after y+q1. The
    # references are the steps of the class of "a".
    a_class = next(cls for cls in ordered if b(0x61) in cls)
    refs = list(zip(a_class, a_class[1:]))
    steps = [(x, y) for cls in ordered for x, y in zip(cls, cls[1:])
             if x not in wrapped and y not in wrapped]
    probes = []
    for x, y in steps:
        for q1, q2 in refs:
            probes += [x + q2 + low, y + q1 + low]
    r = oracle.ranks(probes) if probes else {}
    lower = {}
    for x, y in steps:
        lower[(x, y)] = any(r[x + q2 + low] > r[y + q1 + low] for q1, q2 in refs
                            if (q1, q2) != (x, y))
    levels = 3 if any(lower.values()) else 2

    # Weights: primary = class number; secondary counts the steps above the
    # case level, tertiary those at it (from 1 in each secondary group).
    # Lower weights are spaced by STEP so that expansions can sit between.
    units = {}
    for number, cls in enumerate(ordered, start=1):
        secondary, tertiary = 1, 1
        for j, member in enumerate(cls):
            if j > 0:
                if levels == 3 and lower.get((cls[j - 1], member)):
                    tertiary += 1
                else:
                    secondary, tertiary = secondary + 1, 1
            units[member] = [(number, STEP * secondary, STEP * tertiary if levels == 3 else 0)]
    if number > 255:
        raise RuntimeError("%s: %d primary weights do not fit a byte" % (name, number))

    # Expansions: place each member among the pairs of the two classes.
    if expanding:
        probes = []
        for i, first in expanding.items():
            for x in classes[i]:
                probes.append(x + low)
            probes += [m + n + low for m in classes[first] for n in classes[second[i]]]
        r = oracle.ranks(probes)
        for i, first in expanding.items():
            pairs = [(m, n) for m in classes[first] for n in classes[second[i]]]
            def tuple_of(m, n):
                (_, s1, t1), (_, s2, t2) = units[m][0], units[n][0]
                return (s1, s2, t1, t2)
            pairs.sort(key=lambda mn: tuple_of(*mn))
            # Members that fall into the same gap between two pairs keep
            # their own order there.
            in_gap = {}
            for x in sorted(classes[i], key=lambda x: r[x + low]):
                below = [mn for mn in pairs if r[mn[0] + mn[1] + low] <= r[x + low]]
                if below:
                    m, n = below[-1]
                    s1, s2, t1, t2 = tuple_of(m, n)
                    step = 0 if r[m + n + low] == r[x + low] else 1
                else:
                    s1, s2, t1, t2 = tuple_of(*pairs[0])
                    step = -(STEP - 1)
                if step:
                    gap = (s1, s2, t1, t2)
                    step += in_gap.get(gap, 0)
                    in_gap[gap] = in_gap.get(gap, 0) + 1
                    if levels == 3:
                        t2 += step
                    else:
                        s2 += step
                p1, p2 = units[classes[first][0]][0][0], units[classes[second[i]][0]][0][0]
                units[x] = [(p1, s1, t1), (p2, s2, t2)]
    # Letters whose secondary weight the oracle wraps: above every other
    # member of their first unit's class. The wrap keeps their order among
    # themselves: the expansions first (the oracle sorts "Ä" before "Ãe"),
    # each a step further in its second unit, then the single letters.
    if wrapped:
        top = STEP * (1 + max(len(cls) for cls in ordered))
        by_oracle = sorted(wrapped, key=lambda x: measured_rank[x])
        expansions = [x for x in by_oracle if len(units[x]) == 2]
        for n, x in enumerate(expansions, start=1):
            (p1, _, t1), (p2, s2, t2) = units[x]
            rep = next(cls[0] for cls in ordered if units[cls[0]][0][0] == p2)
            units[x] = [(p1, top + STEP, t1), (p2, units[rep][0][1] + n, t2)]
        for n, x in enumerate((x for x in by_oracle if len(units[x]) == 1), start=2):
            p1, _, t1 = units[x][0]
            units[x] = [(p1, top + STEP * n, t1)]
    return {"name": name, "levels": levels, "units": units, "low": low, "oracle": oracle,
            "wrapped": wrapped}


def sort_key(model, text):
    """The key the engine builds (engine/collation/collation.cpp)."""
    text = text.split(b"\0")[0].rstrip(b" ")
    units = model["units"]
    seq = []
    i = 0
    while i < len(text):
        pair = text[i:i + 2]
        if len(pair) == 2 and pair in units:
            seq += units[pair]
            i += 2
        else:
            seq += units[text[i:i + 1]]
            i += 1
    key = b""
    for level in range(model["levels"]):
        key += bytes(u[level] for u in seq if u[level]) + b"\0"
    return key


def self_check(model, strings):
    """Mismatches between the model's order and the oracle's."""
    r = model["oracle"].ranks(strings)
    ranked = sorted(r, key=lambda s: r[s])
    bad = []
    for x, y in zip(ranked, ranked[1:]):
        kx, ky = sort_key(model, x), sort_key(model, y)
        want = (r[x] > r[y]) - (r[x] < r[y])
        got = (kx > ky) - (kx < ky)
        if want != got:
            bad.append((x, y, want, got))
    return bad


def write_model(out, model, code_page):
    units = model["units"]
    contractions = sorted(k for k in units if len(k) == 2)
    out.write('{"%s", %d, {\n' % (model["name"], code_page))
    counts = [len(units.get(b(x), [])) for x in range(256)]
    out.write("  {" + ", ".join(str(c) for c in counts) + "},\n  {\n")
    for x in range(256):
        us = units.get(b(x), []) + [(0, 0, 0)] * 2
        out.write("   {%s},\n" % ", ".join("{%d, %d, %d}" % u for u in us[:2]))
    out.write("  },\n  %d,\n  %d,\n  {" % (model["levels"], len(contractions)))
    out.write(", ".join("{0x%02X, 0x%02X, {%d, %d, %d}}" % ((c[0], c[1]) + units[c][0])
                        for c in contractions))
    out.write("},\n}},\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--only")
    parser.add_argument("--strings", type=int, default=3000,
                        help="random strings the self-check sorts per order")
    args = parser.parse_args()
    sys.stdout.write("// Made by tools/collation/measure.py from the ordering oracle; do not edit.\n")
    failed = False
    log = lambda text: print(text, file=sys.stderr)
    for name, charset, code_page in ORDERS:
        if args.only and name != args.only:
            continue
        m = measure(name, charset, log)
        log("%s: %d levels, %d oracle calls" % (name, m["levels"], m["oracle"].calls))
        import random
        rng = random.Random(1)
        alphabet = sorted({k[0] for k in m["units"] if len(k) == 1 and k not in m["wrapped"]}
                          - {0x20}) + [0x20]
        strings = [bytes(rng.choice(alphabet) for _ in range(rng.randint(1, 6)))
                   for _ in range(args.strings)]
        bad = self_check(m, strings)
        log("%s: %d of %d adjacent pairs disagree" % (name, len(bad), len(strings)))
        for x, y, want, got in bad[:8]:
            log("   %s %s oracle %d model %d" % (x.hex(), y.hex(), want, got))
        if bad:
            failed = True
            continue
        write_model(sys.stdout, m, code_page)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
