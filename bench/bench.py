#!/usr/bin/env python3
"""Compressed sizes and times of qarn next to gzip -9, zopfli and 7z (deflate, -mx=9).

Copies a set of real files (from /usr/share and /usr/bin, or the files given) into a temporary
directory, archives each one alone with qarn -v and compresses it with the other tools, and
prints per file and in total: input size, deflate data size, qarn's number of passes and the
time of each tool. Sizes are of the raw deflate data (no ZIP or gzip framing), so they compare
directly. zopfli and 7z are left out when they are not installed.

    bench/bench.py [--qarn build/qarn] [--qarn-option -s1 ...] [file ...]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

DEFAULT_FILES = [
    "/usr/share/common-licenses/GPL-3",
    "/usr/share/common-licenses/Apache-2.0",
    "/usr/share/perl5/Debconf/Config.pm",
    "/usr/share/xml/iso-codes/iso_3166-2.xml",
    "/usr/share/vim/vim90/doc/options.txt",
    "/usr/bin/gzip",
    "/usr/bin/ls",
    "/usr/bin/make",
    "/usr/bin/bash",
]


def timed(command, cwd):
    start = time.perf_counter()
    result = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if result.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (command[0], result.returncode,
                                                   result.stderr.decode(errors="replace")))
    return result.stdout, elapsed


def zip_member_size(path):
    with zipfile.ZipFile(path) as z:
        info = z.infolist()[0]
        return info.compress_size, info.compress_type


def run_qarn(qarn, options, name, work):
    archive = os.path.join(work, "q.zip")
    if os.path.exists(archive):
        os.remove(archive)
    out, elapsed = timed([qarn, "-v", "-y"] + options + [archive, name], work)
    size, method = zip_member_size(archive)
    passes = len(re.findall(rb"Fileleng:", out))
    return size, elapsed, passes, method


def run_gzip(name, work):
    out, elapsed = timed(["gzip", "-9", "-n", "-c", name], work)
    return len(out) - 18, elapsed  # 10-byte header without a name, 8-byte trailer


def run_zopfli(name, work):
    out, elapsed = timed(["zopfli", "--deflate", "-c", name], work)
    return len(out), elapsed


def run_7z(name, work):
    archive = os.path.join(work, "s.zip")
    if os.path.exists(archive):
        os.remove(archive)
    _, elapsed = timed(["7z", "a", "-bd", "-tzip", "-mm=Deflate", "-mx=9", archive, name], work)
    return zip_member_size(archive)[0], elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--qarn", default=os.path.join(here, "..", "build", "qarn"))
    parser.add_argument("--qarn-option", action="append", default=[],
                        help="an extra qarn option such as -s1 (repeatable)")
    parser.add_argument("files", nargs="*")
    args = parser.parse_args()
    qarn = os.path.abspath(args.qarn)
    if not os.access(qarn, os.X_OK):
        sys.exit("no qarn binary at %s (build it or give --qarn)" % qarn)
    files = [f for f in (args.files or DEFAULT_FILES) if os.path.isfile(f)]
    if not files:
        sys.exit("none of the files exists")

    peers = [("gzip -9", run_gzip)]
    if shutil.which("zopfli"):
        peers.append(("zopfli", run_zopfli))
    if shutil.which("7z"):
        peers.append(("7z -mx=9", run_7z))

    header = "%-22s %10s | %10s %6s %8s" % ("file", "input", "qarn", "passes", "time")
    for label, _ in peers:
        header += " | %10s %8s" % (label, "time")
    print("qarn options: %s" % (" ".join(args.qarn_option) or "(defaults)"))
    print(header)
    print("-" * len(header))
    totals = [0, 0, 0, 0.0] + [0, 0.0] * len(peers)
    with tempfile.TemporaryDirectory(prefix="qarn_bench_") as work:
        for index, source in enumerate(files):
            name = "f%02d_%s" % (index, os.path.basename(source))
            shutil.copyfile(source, os.path.join(work, name))
            size = os.path.getsize(os.path.join(work, name))
            q_size, q_time, passes, method = run_qarn(qarn, args.qarn_option, name, work)
            row = "%-22s %10d | %10d%s %6d %8.2f" % (name[:22], size, q_size,
                                                     " " if method == 8 else "s", passes, q_time)
            totals[0] += size
            totals[1] += q_size
            totals[2] += passes
            totals[3] += q_time
            for k, (_, run) in enumerate(peers):
                p_size, p_time = run(name, work)
                row += " | %10d %8.2f" % (p_size, p_time)
                totals[4 + 2 * k] += p_size
                totals[5 + 2 * k] += p_time
            print(row, flush=True)
    print("-" * len(header))
    row = "%-22s %10d | %10d  %6d %8.2f" % ("total", totals[0], totals[1], totals[2], totals[3])
    for k in range(len(peers)):
        row += " | %10d %8.2f" % (totals[4 + 2 * k], totals[5 + 2 * k])
    print(row)
    print("sizes are deflate data bytes; 's' after a qarn size: the member was stored")


if __name__ == "__main__":
    main()
