#!/usr/bin/python3
"""usage: run_bench.py --build BUILD_DIR [--work DIR] [--records N ...] [--runs R] [--peer-runs R]
                    [--peer-timeout S] [--dbf-limit N] [--driver ID]

Measures tablesmith-engine's pack, reindex and copy of generated dBASE tables
side by side with cp, sort and the peer tools, and prints medians, ratios and
peak memory. BUILD_DIR is a CMake build folder of the project (it holds
tools/tablesmith-engine). The tables are generated once per size under the
work folder (default: $TMPDIR/tablesmith-bench) and restored from a pristine
copy before every run that changes them.

What is timed (wall clock, page cache warm, median of the runs):
  pack         tablesmith-engine pack of BENCH3 (.DBF + .DBT, no index)
               against cp of the same two files followed by sync of the copies
  pack+index   tablesmith-engine pack of BENCH (.DBF + .DBT + 4-tag .MDX),
               which also rebuilds the .MDX, against the same cp
  reindex      tablesmith-engine reindex of BENCH's 4-tag .MDX against
               sort (C locale) of the same four key columns, one after another
  copy         tablesmith-engine copy of BENCH's family against cp + sync
  peers        xbase64's packdbf on BENCH3; python3-dbf's pack too, on tables
               of up to --dbf-limit records (its pack takes time quadratic
               in the records: 6 s for 10,000, 24 s for 20,000)
The engine syncs what it writes; so the cp baselines sync their copies.
--driver ID (e.g. 0x1B) gives the tables that language driver id at byte 29
instead of 0x57 (byte order), so that their character keys are sorted in
the driver's order.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TARGETS = {"pack": 2.0, "reindex": 3.0, "copy": 1.2}
MEMORY_LIMIT_MB = 256


def run(command, cwd=None, timeout=None):
    """Runs `command` under /usr/bin/time -v; returns (seconds, peak MB)."""
    timed = ["/usr/bin/time", "-v"] + command
    start = time.perf_counter()
    done = subprocess.run(timed, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                          timeout=timeout)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(command), done.stderr))
    peak_kb = 0
    for line in done.stderr.splitlines():
        if "Maximum resident set size" in line:
            peak_kb = int(line.split(":")[1])
    return elapsed, peak_kb / 1024.0


def shell(script, cwd=None):
    return run(["/bin/sh", "-c", script], cwd=cwd)


def restore(pristine, work, names):
    for name in os.listdir(work):
        os.remove(os.path.join(work, name))
    for name in names:
        shutil.copyfile(os.path.join(pristine, name), os.path.join(work, name))


def measure(runs, prepare, command, cwd=None, timeout=None):
    times, peaks = [], []
    for _ in range(runs):
        if prepare:
            prepare()
        seconds, peak = command() if callable(command) else run(command, cwd, timeout)
        times.append(seconds)
        peaks.append(peak)
    return statistics.median(times), max(peaks)


def generate(build_dir, folder, records, driver=None):
    """Writes the tables of one size into folder/pristine once."""
    pristine = os.path.join(folder, "pristine")
    engine = os.path.join(build_dir, "tools", "tablesmith-engine")
    if os.path.exists(os.path.join(pristine, "done")):
        return pristine
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(pristine)
    maker = os.path.join(folder, "..", "make_bench_table")
    subprocess.run([maker, pristine, str(records)], check=True)
    if driver is not None:
        for name in ("BENCH.DBF", "BENCH3.DBF"):
            with open(os.path.join(pristine, name), "r+b") as table:
                table.seek(29)
                table.write(bytes([driver]))
    # The generator leaves the .MDX trees empty; our reindex fills them.
    subprocess.run([engine, "reindex", os.path.join(pristine, "BENCH.DBF")], check=True)
    open(os.path.join(pristine, "done"), "w").close()
    return pristine


def live_records(engine, table):
    out = subprocess.run([engine, "info", table], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.startswith("live records:"):
            return int(line.split(":")[1])
    return -1


def bench_size(args, records):
    engine = os.path.join(args.build, "tools", "tablesmith-engine")
    folder = os.path.join(args.work, str(records) + ("" if args.driver is None else "-%02x" % args.driver))
    pristine = generate(args.build, folder, records, args.driver)
    work = os.path.join(folder, "work")
    dest = os.path.join(folder, "dest")
    for path in (work, dest):
        os.makedirs(path, exist_ok=True)
    level4 = ["BENCH.DBF", "BENCH.DBT", "BENCH.MDX"]
    level3 = ["BENCH3.DBF", "BENCH3.DBT"]
    sizes = {n: os.path.getsize(os.path.join(pristine, n)) for n in level4 + level3}
    expected_live = live_records(engine, os.path.join(pristine, "BENCH.DBF"))
    print("\n%d records: .DBF %.1f MB, .DBT %.1f MB, .MDX %.1f MB, %d live"
          % (records, sizes["BENCH.DBF"] / 1e6, sizes["BENCH.DBT"] / 1e6, sizes["BENCH.MDX"] / 1e6,
             expected_live))
    print("%-18s %9s %9s   %-26s %9s %7s %7s" % ("job", "seconds", "peak MB", "against", "seconds",
                                                "ratio", "target"))
    rows = Rows()

    def clear_dest():
        for name in os.listdir(dest):
            os.remove(os.path.join(dest, name))

    def cp_sync(names):
        sources = " ".join(os.path.join(work, n) for n in names)
        copies = " ".join(os.path.join(dest, n) for n in names)
        return lambda: shell("cp %s %s/ && sync %s" % (sources, dest, copies))

    all_files = level4 + level3
    restore(pristine, work, all_files)

    # pack: .DBF + .DBT, no index
    cp2 = measure(args.runs, clear_dest, cp_sync(level3))
    pack = measure(args.runs, lambda: restore(pristine, work, all_files),
                   [engine, "pack", os.path.join(work, "BENCH3.DBF")])
    if live_records(engine, os.path.join(work, "BENCH3.DBF")) != expected_live:
        sys.exit("pack kept the wrong number of records")
    rows.append(("pack", pack, "cp+sync .DBF .DBT", cp2))

    # pack with index regeneration: .DBF + .DBT + .MDX
    cp3 = measure(args.runs, clear_dest, cp_sync(level4))
    pack_index = measure(args.runs, lambda: restore(pristine, work, all_files),
                         [engine, "pack", os.path.join(work, "BENCH.DBF")])
    rows.append(("pack+index", pack_index, "cp+sync .DBF .DBT .MDX", cp3))

    # reindex against sort of the same keys
    keys = [os.path.join(pristine, "keys-%d.txt" % i) for i in range(1, 5)]
    sort_script = "export LC_ALL=C; sort -o /dev/null %s && sort -o /dev/null %s && " \
                  "sort -o /dev/null %s && sort -n -r -o /dev/null %s" % tuple(keys)
    sorting = measure(args.runs, None, lambda: shell(sort_script))
    restore(pristine, work, all_files)
    reindex = measure(args.runs, None, [engine, "reindex", os.path.join(work, "BENCH.DBF")])
    rows.append(("reindex", reindex, "sort of the 4 key columns", sorting))

    # copy against cp
    restore(pristine, work, all_files)
    copy = measure(args.runs, clear_dest, [engine, "copy", os.path.join(work, "BENCH.DBF"), dest])
    rows.append(("copy", copy, "cp+sync .DBF .DBT .MDX", cp3))

    # peers, on the level 3 table they can read
    peers = []
    if shutil.which("packdbf"):
        peers.append(("xbase64 packdbf", ["packdbf", "BENCH3.DBF"]))
    if records <= args.dbf_limit and subprocess.run(["/usr/bin/python3", "-c", "import dbf"],
                                                    capture_output=True).returncode == 0:
        script = ("import dbf; t = dbf.Table('BENCH3.DBF'); t.open(dbf.READ_WRITE); "
                  "t.pack(); t.close()")
        peers.append(("python3-dbf pack", ["/usr/bin/python3", "-c", script]))
    for name, command in peers:
        try:
            result = measure(args.peer_runs, lambda: restore(pristine, work, all_files), command,
                             cwd=work, timeout=args.peer_timeout)
            rows.append((name, result, "cp+sync .DBF .DBT", cp2))
        except subprocess.TimeoutExpired:
            print("%-18s stopped after %d s" % (name, args.peer_timeout))


class Rows:
    """Prints each result as it comes."""

    def append(self, row):
        job, (seconds, peak), baseline, (base_seconds, _) = row
        ratio = seconds / base_seconds if base_seconds > 0 else float("inf")
        target = TARGETS.get(job)
        verdict = ""
        if target is not None:
            verdict = "%.1fx %s" % (target, "ok" if ratio <= target else "MISSED")
        if job in TARGETS or job == "pack+index":
            verdict += "" if peak < MEMORY_LIMIT_MB else " MEMORY"
        print("%-18s %9.3f %9.1f   %-26s %9.3f %6.2fx %s" % (job, seconds, peak, baseline,
                                                          base_seconds, ratio, verdict))
        sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(usage=__doc__.splitlines()[0][7:])
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", default=os.path.join(os.environ.get("TMPDIR", "/tmp"), "tablesmith-bench"))
    parser.add_argument("--records", type=int, nargs="+", default=[10000, 100000, 1000000])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--peer-runs", type=int, default=1)
    parser.add_argument("--peer-timeout", type=int, default=600)
    parser.add_argument("--dbf-limit", type=int, default=20000)
    parser.add_argument("--driver", type=lambda text: int(text, 0), default=None)
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    args.work = os.path.abspath(args.work)
    os.makedirs(args.work, exist_ok=True)
    maker = os.path.join(args.work, "make_bench_table")
    source = os.path.join(HERE, "make_bench_table.cpp")
    if not os.path.exists(maker) or os.path.getmtime(maker) < os.path.getmtime(source):
        subprocess.run(["c++", "-O2", "-std=c++20", source, "-o", maker], check=True)
    print("load average before: %.2f %.2f %.2f on %d cores" % (os.getloadavg() + (os.cpu_count(),)))
    for records in args.records:
        bench_size(args, records)
    print("\nload average after: %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()
