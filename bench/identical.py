#!/usr/bin/env python3
"""Checks that a new qarn build writes archives byte-identical to a reference build.

Builds a fixed corpus (real text, source, binaries, XML and compressed files from the system, and
synthetic zeros, periodic, random and near-repeated data), archives it with every strategy 0-3
and several block split options using both binaries, and compares the archives byte for byte.
All files of a run go into one archive, so that state carried from one member into the next is
covered as well. The corpus files get a fixed modification time, so the reference archives are
cached in the work directory and rebuilt only when missing.

    bench/identical.py --reference /tmp/qarn-golden/build/qarn --qarn build/qarn [--work DIR]

Exit status 0 when every archive is identical, 1 otherwise.
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import time

REAL_FILES = [
    ("gpl3.txt", "/usr/share/common-licenses/GPL-3", None),
    ("apache.txt", "/usr/share/common-licenses/Apache-2.0", None),
    ("options.txt", "/usr/share/vim/vim90/doc/options.txt", 200000),
    ("stdio.h", "/usr/include/stdio.h", None),
    ("stl_algo.h", "/usr/include/c++/12/bits/stl_algo.h", 120000),
    ("iso.xml", "/usr/share/xml/iso-codes/iso_3166-2.xml", 150000),
    ("gzip.bin", "/usr/bin/gzip", None),
    ("make.bin", "/usr/bin/make", 160000),
    ("changelog.gz", "/usr/share/doc/adduser/changelog.gz", None),
]

FIXED_TIME = 1600000000  # 2020-09-13: any fixed time keeps the DOS dates equal


def synthetic_files(texts):
    rng = random.Random(20261215)
    files = {}
    files["empty.bin"] = b""
    files["one.bin"] = b"x"
    files["zeros.bin"] = bytes(300000)  # long enough for the open segment's cap
    files["ab.bin"] = b"ab" * 40000
    files["period7.bin"] = bytes(rng.randrange(256) for _ in range(7)) * 12000
    period = bytes(rng.randrange(256) for _ in range(300))
    files["period300.bin"] = period * 300
    far = bytes(rng.randrange(256) for _ in range(40000))
    files["period40000.bin"] = far * 3  # repeats from farther back than the window
    files["random.bin"] = bytes(rng.randrange(256) for _ in range(60000))
    files["lowentropy.bin"] = bytes(rng.choice(b"aaaabbc") for _ in range(80000))
    # Runs of mixed lengths and bytes, to exercise run jumps.
    runs = bytearray()
    while len(runs) < 100000:
        runs += bytes([rng.choice(b"\x00\x00\xffA")]) * rng.choice([1, 2, 3, 5, 40, 300, 3000])
        runs += bytes(rng.randrange(256) for _ in range(rng.randrange(4)))
    files["runs.bin"] = bytes(runs)
    # A text repeated with scattered changes: long matches at many distances and full lists.
    text = bytearray(texts[:30000] * 4)
    for i in range(0, len(text), 997):
        text[i] = rng.randrange(32, 127)
    files["mutated.txt"] = bytes(text)
    # Short repeats at growing distances, so that cheaper farther distance codes exist.
    words = [bytes(rng.randrange(97, 123) for _ in range(rng.randrange(3, 9))) for _ in range(400)]
    files["words.txt"] = b" ".join(rng.choice(words) for _ in range(20000))
    return files


def build_corpus(corpus):
    if os.path.isdir(corpus) and os.path.exists(os.path.join(corpus, ".complete")):
        return sorted(n for n in os.listdir(corpus) if not n.startswith("."))
    shutil.rmtree(corpus, ignore_errors=True)
    os.makedirs(corpus)
    names = []
    for name, source, limit in REAL_FILES:
        if not os.path.exists(source):
            print("missing %s, left out" % source, file=sys.stderr)
            continue
        with open(source, "rb") as f:
            data = f.read() if limit is None else f.read(limit)
        with open(os.path.join(corpus, name), "wb") as f:
            f.write(data)
        names.append(name)
    with open("/usr/share/common-licenses/GPL-3", "rb") as f:
        texts = f.read()
    for name, data in synthetic_files(texts).items():
        with open(os.path.join(corpus, name), "wb") as f:
            f.write(data)
        names.append(name)
    for name in names:
        os.utime(os.path.join(corpus, name), (FIXED_TIME, FIXED_TIME))
    open(os.path.join(corpus, ".complete"), "w").close()
    return sorted(names)


RUNS = [("s%d%s" % (s, tag), ["-s%d" % s] + opts)
        for s in range(4)
        for tag, opts in [("", []), ("-b0", ["-b0"]), ("-n5", ["-n5"])]]


def archive(qarn, options, corpus, names, out):
    if os.path.exists(out):
        os.remove(out)
    start = time.perf_counter()
    subprocess.run([qarn, "-y", "-q"] + options + [out] + names, cwd=corpus, check=True,
                   stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--reference", default="/tmp/qarn-golden/build/qarn")
    ap.add_argument("--qarn", default="build/qarn")
    ap.add_argument("--work", default="/tmp/qarn-identical")
    ap.add_argument("--only", help="run only the runs whose name contains this text")
    args = ap.parse_args()
    reference = os.path.abspath(args.reference)
    qarn = os.path.abspath(args.qarn)

    corpus = os.path.join(args.work, "corpus")
    names = build_corpus(corpus)
    golden_dir = os.path.join(args.work, "reference")
    new_dir = os.path.join(args.work, "new")
    os.makedirs(golden_dir, exist_ok=True)
    os.makedirs(new_dir, exist_ok=True)

    failures = 0
    total_new = 0.0
    for run, options in RUNS:
        if args.only and args.only not in run:
            continue
        golden = os.path.join(golden_dir, run + ".zip")
        if not os.path.exists(golden):
            archive(reference, options, corpus, names, golden + ".tmp")
            os.rename(golden + ".tmp", golden)
        new = os.path.join(new_dir, run + ".zip")
        seconds = archive(qarn, options, corpus, names, new)
        total_new += seconds
        with open(golden, "rb") as f:
            expected = f.read()
        with open(new, "rb") as f:
            got = f.read()
        if expected == got:
            print("%-8s identical  %8d bytes  %6.2f s" % (run, len(got), seconds))
        else:
            failures += 1
            at = next((i for i in range(min(len(expected), len(got))) if expected[i] != got[i]),
                      min(len(expected), len(got)))
            print("%-8s DIFFERENT  %8d vs %d bytes, first difference at %d" %
                  (run, len(got), len(expected), at))
    print("%d files, %s; new build %.1f s in all" %
          (len(names), "all identical" if failures == 0 else "%d runs differ" % failures, total_new))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
