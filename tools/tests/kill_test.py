#!/usr/bin/env python3
"""usage: kill_test.py --engine ENGINE --make-dbase MAKER --make-paradox MAKER --shared SHARED
                    [--kills N] [--dbase-records N] [--paradox-records N] [--seed S] [--work DIR]

Kills the real tablesmith-engine with SIGKILL at random moments while it
packs and reindexes a dBASE table with memos and a 4-tag production index,
and a Paradox table with a secondary index, N kills in all (default 200),
spread over the whole of each run. After each kill the engine opens the
table again, which finishes or undoes the interrupted commit, and the
family must then be byte for byte the family before the operation or the
family after it, never anything between, with no temporary left.

The families before and after each operation are proved whole once by the
independent readers of the shared tools folder: dbf-dump gives the same
live records and memos before and after, xbase-index-check finds the
rebuilt .MDX sound, px-dump --index the Paradox table and its .PX.

MAKER are the bench's table makers (bench/dbase/make_bench_table.cpp,
bench/paradox/make_paradox_bench.cpp). Exit status: 0 every kill left a
whole family, 1 one did not (or a reader disagreed), 77 the shared tools
are missing.
"""
import argparse
import hashlib
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, **kwargs)


def files_of(folder):
    """The folder's files by name, with a digest of each."""
    found = {}
    for name in sorted(os.listdir(folder)):
        digest = hashlib.sha256()
        with open(os.path.join(folder, name), "rb") as f:
            for chunk in iter(lambda: f.read(1 << 20), b""):
                digest.update(chunk)
        found[name] = digest.hexdigest()
    return found


def copy_folder(source, target):
    shutil.rmtree(target, ignore_errors=True)
    os.makedirs(target)
    for name in os.listdir(source):
        shutil.copyfile(os.path.join(source, name), os.path.join(target, name))


class Job:
    """One operation on one table: its families before and after, and how
    long it takes done whole."""

    def __init__(self, name, pristine, table, command):
        self.name = name
        self.pristine = pristine
        self.table = table
        self.command = command
        self.kills = self.as_before = self.as_after = self.finished_first = 0


def fail(message):
    print("FAIL: " + message, flush=True)
    sys.exit(1)


def make_tables(args, work):
    """The pristine families: dBASE with an indexed .MDX (for pack) and with
    the maker's empty trees (for reindex); Paradox as made (for pack) and
    with a key of its .PX damaged (for reindex)."""
    engine = args.engine
    made = os.path.join(work, "made-dbase")
    os.makedirs(made)
    subprocess.run([args.make_dbase, made, str(args.dbase_records)], check=True,
                   stdout=subprocess.DEVNULL)
    stale = os.path.join(work, "dbase-stale")
    indexed = os.path.join(work, "dbase-indexed")
    for folder in (stale, indexed):
        os.makedirs(folder)
        for name in ("BENCH.DBF", "BENCH.DBT", "BENCH.MDX"):
            shutil.copyfile(os.path.join(made, name), os.path.join(folder, name))
    shutil.rmtree(made)
    subprocess.run([engine, "reindex", "--quiet", os.path.join(indexed, "BENCH.DBF")], check=True,
                   stdout=subprocess.DEVNULL)

    paradox = os.path.join(work, "paradox")
    os.makedirs(paradox)
    subprocess.run([args.make_paradox, paradox, str(args.paradox_records), "2048", "shuffled"],
                   check=True, stdout=subprocess.DEVNULL)
    os.remove(os.path.join(paradox, "keys.txt"))
    damaged = os.path.join(work, "paradox-stale")
    copy_folder(paradox, damaged)
    with open(os.path.join(damaged, "PBENCH.PX"), "r+b") as px:
        px.seek(2048 + 6)
        byte = px.read(1)
        px.seek(2048 + 6)
        px.write(bytes([byte[0] ^ 0x5A]))
    return [
        Job("dBASE pack", indexed, "BENCH.DBF", "pack"),
        Job("dBASE reindex", stale, "BENCH.DBF", "reindex"),
        Job("Paradox pack", paradox, "PBENCH.DB", "pack"),
        Job("Paradox reindex", damaged, "PBENCH.DB", "reindex"),
    ]


def prove_whole(args, job, before_dir, after_dir):
    """The independent readers vouch for the families before and after."""
    tools = os.path.join(args.shared, "tools")
    if job.table.endswith(".DBF"):
        dump = os.path.join(tools, "dbf-dump")
        before = run([dump, os.path.join(before_dir, job.table)])
        after = run([dump, os.path.join(after_dir, job.table)])
        if before.returncode != 0 or after.returncode != 0:
            fail("%s: dbf-dump cannot read the table: %s%s" % (job.name, before.stderr, after.stderr))
        if before.stdout != after.stdout:
            fail("%s: the live records differ before and after" % job.name)
        checked = run([os.path.join(tools, "xbase-index-check"), os.path.join(after_dir, job.table)])
        if checked.returncode != 0:
            fail("%s: xbase-index-check after: %s" % (job.name, checked.stdout[-2000:]))
    else:
        dump = os.path.join(tools, "px-dump")
        records = []
        for folder in (before_dir, after_dir):
            listed = run([dump, os.path.join(folder, job.table)])
            if listed.returncode != 0:
                fail("%s: px-dump: %s" % (job.name, listed.stderr[-2000:]))
            records.append([line for line in listed.stdout.splitlines() if '"_header"' not in line])
        if records[0] != records[1]:
            fail("%s: the records differ before and after" % job.name)
        indexed = run([dump, "--index", os.path.join(after_dir, job.table)])
        if indexed.returncode != 0:
            fail("%s: px-dump --index after: %s" % (job.name, indexed.stderr[-2000:]))


def main():
    parser = argparse.ArgumentParser(usage=__doc__.splitlines()[0][7:])
    parser.add_argument("--engine", required=True)
    parser.add_argument("--make-dbase", required=True)
    parser.add_argument("--make-paradox", required=True)
    parser.add_argument("--shared", required=True)
    parser.add_argument("--kills", type=int, default=200)
    parser.add_argument("--dbase-records", type=int, default=1000000)
    parser.add_argument("--paradox-records", type=int, default=1000000)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--work", default=None)
    args = parser.parse_args()
    tools = os.path.join(args.shared, "tools")
    for tool in ("dbf-dump", "xbase-index-check", "px-dump"):
        if not os.path.exists(os.path.join(tools, tool)):
            print("skipped: %s is missing" % tool)
            sys.exit(77)
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    generator = random.Random(seed)
    work = tempfile.mkdtemp(prefix="tablesmith-kill-", dir=args.work)
    try:
        jobs = make_tables(args, work)
        # Each job done whole once: its family after, and how long it takes.
        done = os.path.join(work, "done")
        for job in jobs:
            copy_folder(job.pristine, done)
            start = time.monotonic()
            finished = run([args.engine, job.command, "--quiet", os.path.join(done, job.table)])
            job.seconds = time.monotonic() - start
            if finished.returncode != 0:
                fail("%s without a kill: %s" % (job.name, finished.stderr))
            job.before = files_of(job.pristine)
            job.after = files_of(done)
            if job.before == job.after:
                fail("%s changes nothing: a kill could not tell before from after" % job.name)
            prove_whole(args, job, job.pristine, done)
            print("%s: %.3f s whole" % (job.name, job.seconds), flush=True)

        target = os.path.join(work, "target")
        kills = 0
        turn = 0
        while kills < args.kills:
            job = jobs[turn % len(jobs)]
            turn += 1
            copy_folder(job.pristine, target)
            path = os.path.join(target, job.table)
            # The kill lands anywhere in the run, its start and its end too.
            delay = generator.uniform(0, job.seconds * 1.1)
            process = subprocess.Popen([args.engine, job.command, "--quiet", path],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(delay)
            killed = process.poll() is None
            if killed:
                process.send_signal(signal.SIGKILL)
                process.wait()
                job.kills += 1
                kills += 1
            else:
                job.finished_first += 1
            # The next open finishes or undoes what the kill interrupted.
            reopened = run([args.engine, "info", path])
            if reopened.returncode != 0:
                fail("%s, killed after %.3f s: the table does not open again: %s"
                     % (job.name, delay, reopened.stderr))
            now = files_of(target)
            if now == job.before or now == job.after:
                if killed and now == job.before:
                    job.as_before += 1
                elif killed:
                    job.as_after += 1
            else:
                differ = sorted(set(now) ^ set(job.after) | {n for n in now if now.get(n) != job.after.get(n)})
                fail("%s, killed after %.3f s (seed %d): the family is neither as before nor as "
                     "after; it differs from after in %s" % (job.name, delay, seed, " ".join(differ)))
        print("seed %d, %d kills:" % (seed, kills))
        for job in jobs:
            print("  %-16s %4d killed: %4d as before, %4d as after; %d runs ended before their kill"
                  % (job.name, job.kills, job.as_before, job.as_after, job.finished_first))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
