#!/usr/bin/env python3
"""Per-pass throughput of one or two qarn builds on text, binary, zeros and random data.

For each file and strategy the member is archived alone; the number of passes comes from the
verbose output (one "Fileleng:" per pass) and the time is the median of several runs, the builds
taken in turn so that a drift of the machine's speed hits both alike. MB/s is the member's size
times its passes over the time of the whole run (block splitting and start-up included).

    bench/pass_rate.py --qarn build/qarn [--baseline other/qarn] [--runs 9] [--strategies 0,1]
"""
import argparse
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile
import time

SOURCES = [
    ("text", "/usr/share/vim/vim90/doc/options.txt"),
    ("binary", "/usr/bin/make"),
]


def make_files(work):
    files = []
    for name, source in SOURCES:
        if os.path.exists(source):
            with open(source, "rb") as f:
                data = f.read()
            files.append((name, data))
    files.append(("zeros", bytes(1000000)))
    rng = random.Random(1)
    files.append(("random", bytes(rng.randrange(256) for _ in range(1000000))))
    paths = []
    for name, data in files:
        path = os.path.join(work, name)
        with open(path, "wb") as f:
            f.write(data)
        paths.append((name, path, len(data)))
    return paths


def run(qarn, strategy, path, work, verbose=False):
    archive = os.path.join(work, "out.zip")
    if os.path.exists(archive):
        os.remove(archive)
    command = [qarn, "-y", "-v" if verbose else "-q", "-s%d" % strategy, archive, path]
    start = time.perf_counter()
    result = subprocess.run(command, cwd=work, stdout=subprocess.PIPE, check=True)
    return time.perf_counter() - start, result.stdout


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--qarn", default="build/qarn")
    ap.add_argument("--baseline")
    ap.add_argument("--runs", type=int, default=9)
    ap.add_argument("--strategies", default="0,1")
    args = ap.parse_args()
    builds = [("new", os.path.abspath(args.qarn))]
    if args.baseline:
        builds.append(("base", os.path.abspath(args.baseline)))
    with tempfile.TemporaryDirectory() as work:
        files = make_files(work)
        header = "%-7s %2s %6s" % ("file", "s", "passes")
        for label, _ in builds:
            header += " %9s %9s" % (label + " s", label + " MB/s")
        if len(builds) == 2:
            header += " %7s" % "speedup"
        print(header)
        for strategy in [int(s) for s in args.strategies.split(",")]:
            for name, path, size in files:
                _, out = run(builds[0][1], strategy, path, work, verbose=True)
                passes = len(re.findall(rb"Fileleng:", out))
                times = {label: [] for label, _ in builds}
                for _ in range(args.runs):
                    for label, qarn in builds:
                        times[label].append(run(qarn, strategy, path, work)[0])
                line = "%-7s %2d %6d" % (name, strategy, passes)
                medians = []
                for label, _ in builds:
                    m = statistics.median(times[label])
                    medians.append(m)
                    line += " %9.3f %9.2f" % (m, size * passes / m / 1e6)
                if len(builds) == 2:
                    line += " %7.2f" % (medians[1] / medians[0])
                print(line, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
