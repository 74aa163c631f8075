#!/usr/bin/env python3
"""Sizes, times and peak RSS of qarn next to zopfli, 7z and gzip -9, or of two qarn builds paired.

Corpus: by default 13 files of about 7.5 MB of distinct kinds: XML, HTML, tabular text (a fixed
prefix of a TSV), prose, a vim help file, C++ and Python source, two x86-64 binaries, PEM
certificates, a PNG, a 24-bit BMP decoded from another PNG here in pure Python, and a WAV
synthesised here (plucked chords in 16-bit stereo PCM with a seeded noise floor). It is built once
into WORK/corpus-vN (--work, default /tmp/qarn-bench) and reused, so repeated runs compress the
same bytes. A source file that is missing is left out with a note on stderr. Files given on the
command line are used in place instead.

Each file is archived alone by `qarn -v -y` (plus any --qarn-option) and compressed by each peer
that is installed: `zopfli --i15 --deflate`, `7z a -tzip -mm=Deflate -mx=9 -mpass=15`, `gzip -9`.
Sizes are of the raw deflate data (no ZIP or gzip framing), so they compare directly; an 's' after
a qarn size means the member was stored. qarn's passes are the "Fileleng:" lines of its -v output.
Time is of the whole process, the minimum over --runs runs; peak RSS (MiB) is the largest over
the runs, as GNU time (/usr/bin/time) reports it, or else the child's ru_maxrss from os.wait4,
which is never below this script's own RSS (about 16 MiB).

With --baseline OTHER_QARN, the baseline and the new qarn run in turn on each file (old, new, old,
new, ... --runs times each) with the same options, and a second table gives per file and in total
the minimum time of each, the ratio new/old, both peak RSS and whether the archives are byte
identical; below it the median over the runs of the ratio of the runs' total times. Any archive
that differs is reported loudly and the exit status is 1.

    bench/bench.py [--qarn build/qarn] [--qarn-option -s1 ...] [--baseline OLD/qarn] [--runs 3]
                   [--work DIR] [file ...]
"""
import argparse
import os
import random
import re
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import wave
import zipfile
import zlib

# (name in the corpus, source, bytes taken or None for the whole file), in table order.
REAL_FILES = [
    ("iso_3166-2.xml", "/usr/share/xml/iso-codes/iso_3166-2.xml", None),
    ("python-policy.html", "/usr/share/doc/python3/python-policy.html", None),
    ("npm.tsv", "/usr/share/package-lists/npm.tsv", 1200000),
    ("GPL-3.txt", "/usr/share/common-licenses/GPL-3", None),
    ("options.txt", "/usr/share/vim/vim90/doc/options.txt", None),
    ("stl_algo.h", "/usr/include/c++/12/bits/stl_algo.h", None),
    ("printers.py", "/usr/share/gcc/python/libstdcxx/v6/printers.py", None),
    ("make", "/usr/bin/make", None),
    ("bash", "/usr/bin/bash", None),
    ("ca-certificates.crt", "/etc/ssl/certs/ca-certificates.crt", None),
    ("compare-boxplot.png", "/usr/share/doc/nodejs/contributing/doc_img/compare-boxplot.png", None),
]
BMP_NAME = "analytics.bmp"
BMP_SOURCE = "/usr/share/doc/nodejs/contributing/doc_img/youtube-stream-analytics.png"
WAV_NAME = "chords.wav"
CORPUS_NAMES = [name for name, _, _ in REAL_FILES] + [BMP_NAME, WAV_NAME]
CORPUS_VERSION = 1  # raise when the corpus changes, so that a stale cache is not reused
FIXED_TIME = 1600000000  # fixed modification times keep the archives' bytes reproducible


def png_to_bmp(png):
    """A 24-bit BMP of an 8-bit, non-interlaced RGB or RGBA PNG (alpha laid over white)."""
    with open(png, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("%s: not a PNG" % png)
    pos, idat = 8, []
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        elif kind == b"IEND":
            break
        pos += 12 + length
    if depth != 8 or colour not in (2, 6) or interlace:
        raise ValueError("%s: only 8-bit non-interlaced RGB or RGBA is decoded" % png)
    bpp = 3 if colour == 2 else 4
    stride = width * bpp
    raw = zlib.decompress(b"".join(idat))
    prior = bytearray(stride)
    pad = b"\0" * (-3 * width % 4)
    rows = []
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        if kind == 1:
            for i in range(bpp, stride):
                line[i] = (line[i] + line[i - bpp]) & 255
        elif kind == 2:
            line = bytearray((a + b) & 255 for a, b in zip(line, prior))
        elif kind == 3:
            for i in range(stride):
                left = line[i - bpp] if i >= bpp else 0
                line[i] = (line[i] + ((left + prior[i]) >> 1)) & 255
        elif kind == 4:
            for i in range(stride):
                a = line[i - bpp] if i >= bpp else 0
                b = prior[i]
                c = prior[i - bpp] if i >= bpp else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        elif kind != 0:
            raise ValueError("%s: unknown filter %d" % (png, kind))
        prior = line
        bgr = bytearray(3 * width)
        for channel in range(3):
            values = line[channel::bpp]
            if bpp == 4:
                values = bytes(255 - (255 - v) * a // 255 for v, a in zip(values, line[3::4]))
            bgr[2 - channel::3] = values
        rows.append(bytes(bgr) + pad)
    pixels = b"".join(reversed(rows))  # BMP rows run bottom-up
    header = struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    return header + info + pixels


def chords_wav(path, seconds=6, rate=44100):
    """Writes plucked chords (Karplus-Strong), strummed and panned, over a seeded noise floor."""
    rng = random.Random(20260101)
    chords = [  # C, Am, F, G in Hz
        [130.81, 164.81, 196.00, 261.63, 329.63],
        [110.00, 164.81, 220.00, 261.63, 329.63],
        [87.31, 130.81, 174.61, 220.00, 261.63],
        [98.00, 123.47, 146.83, 196.00, 246.94],
    ]
    total = seconds * rate
    span = total // len(chords)
    left, right = [0.0] * total, [0.0] * total
    fade = rate // 20
    for index, chord in enumerate(chords):
        for string, freq in enumerate(chord):
            begin = index * span + string * rate // 60  # a strum, one string after another
            count = (index + 1) * span - begin
            period = int(rate / freq)
            y = [rng.uniform(-1.0, 1.0) for _ in range(period + 1)]
            for n in range(period + 1, count):
                y.append(0.498 * (y[n - period] + y[n - period - 1]))
            pan = (string + 0.5) / len(chord)
            for n in range(count):
                v = y[n] * min(1.0, (count - n) / fade)  # release before the next chord
                left[begin + n] += v * (1.0 - pan)
                right[begin + n] += v * pan
    peak = max(max(map(abs, left)), max(map(abs, right)))
    scale = 0.8 * 32767 / peak
    frames = bytearray()
    for l, r in zip(left, right):
        for v in (l, r):
            s = int(round(v * scale + rng.gauss(0.0, 8.0)))
            frames += struct.pack("<h", max(-32768, min(32767, s)))
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(frames))


def build_corpus(work):
    """The cached corpus directory, built first when missing."""
    corpus = os.path.join(work, "corpus-v%d" % CORPUS_VERSION)
    if os.path.isdir(corpus):
        return corpus
    os.makedirs(work, exist_ok=True)
    building = tempfile.mkdtemp(prefix="building-", dir=work)
    for name, source, limit in REAL_FILES:
        if not os.path.isfile(source):
            print("missing %s, left out" % source, file=sys.stderr)
            continue
        with open(source, "rb") as f:
            data = f.read() if limit is None else f.read(limit)
        with open(os.path.join(building, name), "wb") as f:
            f.write(data)
    if os.path.isfile(BMP_SOURCE):
        with open(os.path.join(building, BMP_NAME), "wb") as f:
            f.write(png_to_bmp(BMP_SOURCE))
    else:
        print("missing %s, %s left out" % (BMP_SOURCE, BMP_NAME), file=sys.stderr)
    chords_wav(os.path.join(building, WAV_NAME))
    for name in os.listdir(building):
        os.utime(os.path.join(building, name), (FIXED_TIME, FIXED_TIME))
    try:
        os.rename(building, corpus)  # only a complete corpus gets the name
    except OSError:  # another run finished it first
        shutil.rmtree(building)
    return corpus


# A child's ru_maxrss is never below the RSS of the process it was forked from (the kernel keeps
# the high-water mark across exec), and this script's own is larger than gzip's or a small qarn
# run's. GNU time forks the tool from a small process, so its figure is the tool's own.
GNU_TIME = "/usr/bin/time"


def measure(command, cwd, work):
    """Runs command once; returns its stdout, the wall time and the peak RSS in MiB."""
    out_path, err_path = os.path.join(work, "stdout"), os.path.join(work, "stderr")
    rss_path = os.path.join(work, "rss")
    timed = os.access(GNU_TIME, os.X_OK)
    wrapped = [GNU_TIME, "-f", "%M", "-o", rss_path] + command if timed else command
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        start = time.perf_counter()
        child = subprocess.Popen(wrapped, cwd=cwd, stdout=out, stderr=err)
        _, status, usage = os.wait4(child.pid, 0)
        elapsed = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        with open(err_path, "rb") as f:
            message = f.read().decode(errors="replace")
        raise RuntimeError("%s failed (%d): %s" % (command[0], child.returncode, message))
    rss_kib = usage.ru_maxrss
    if timed:
        with open(rss_path) as f:
            rss_kib = int(f.read().split()[-1])
    with open(out_path, "rb") as f:
        return f.read(), elapsed, rss_kib / 1024.0


def zip_member(path):
    with zipfile.ZipFile(path) as z:
        info = z.infolist()[0]
        return info.compress_size, info.compress_type


def fresh(path):
    if os.path.exists(path):
        os.remove(path)
    return path


def run_qarn(qarn, options, name, cwd, work):
    """(deflate size, time, RSS, passes, stored, archive bytes) of one qarn run."""
    archive = fresh(os.path.join(work, "q.zip"))
    out, elapsed, rss = measure([qarn, "-v", "-y"] + options + [archive, name], cwd, work)
    size, method = zip_member(archive)
    with open(archive, "rb") as f:
        data = f.read()
    return size, elapsed, rss, len(re.findall(rb"Fileleng:", out)), method == 0, data


def run_zopfli(name, cwd, work):
    out, elapsed, rss = measure(["zopfli", "--i15", "--deflate", "-c", name], cwd, work)
    return len(out), elapsed, rss


def run_7z(name, cwd, work):
    archive = fresh(os.path.join(work, "s.zip"))
    _, elapsed, rss = measure(["7z", "a", "-bd", "-tzip", "-mm=Deflate", "-mx=9", "-mpass=15",
                               archive, name], cwd, work)
    return zip_member(archive)[0], elapsed, rss


def run_gzip(name, cwd, work):
    out, elapsed, rss = measure(["gzip", "-9", "-n", "-c", name], cwd, work)
    return len(out) - 18, elapsed, rss  # 10-byte header without a name, 8-byte trailer


PEERS = [("zopfli", "zopfli --i15", run_zopfli), ("7z", "7z -mx=9", run_7z),
         ("gzip", "gzip -9", run_gzip)]


def best(runs, run):
    """Size of the first run, minimum time and largest RSS over the runs."""
    results = [run() for _ in range(runs)]
    return results[0][0], min(r[1] for r in results), max(r[2] for r in results)


def add(sums, result):
    """Adds a (size, time, RSS) result to the totals; RSS keeps the largest."""
    sums[0] += result[0]
    sums[1] += result[1]
    sums[2] = max(sums[2], result[2])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--qarn", default=os.path.join(here, "..", "build", "qarn"))
    parser.add_argument("--qarn-option", action="append", default=[],
                        help="an extra qarn option such as -s1 (repeatable)")
    parser.add_argument("--baseline", help="an older qarn to pair with --qarn, run after run")
    parser.add_argument("--runs", type=int, default=3, help="runs of each program per file")
    parser.add_argument("--work", default="/tmp/qarn-bench", help="where the corpus is cached")
    parser.add_argument("files", nargs="*")
    args = parser.parse_args()
    if args.runs < 1:
        sys.exit("--runs must be at least 1")
    qarn = os.path.abspath(args.qarn)
    baseline = os.path.abspath(args.baseline) if args.baseline else None
    for binary in [qarn] + ([baseline] if baseline else []):
        if not os.access(binary, os.X_OK):
            sys.exit("no qarn binary at %s (build it or give --qarn/--baseline)" % binary)
    if args.files:
        files = []
        for f in args.files:
            if os.path.isfile(f):
                files.append((os.path.dirname(os.path.abspath(f)), os.path.basename(f)))
            else:
                print("missing %s, left out" % f, file=sys.stderr)
    else:
        corpus = build_corpus(args.work)
        files = [(corpus, n) for n in CORPUS_NAMES if os.path.isfile(os.path.join(corpus, n))]
    if not files:
        sys.exit("none of the files exists")
    peers = [(label, run) for tool, label, run in PEERS if shutil.which(tool)]

    header = "%-20s %9s | %9s %6s %7s %6s" % ("file", "input", "qarn", "passes", "time", "MiB")
    for label, _ in peers:
        header += " | %12s %7s %6s" % (label, "time", "MiB")
    print("qarn options: %s; minimum time of %d runs" % (" ".join(args.qarn_option) or "(defaults)",
                                                        args.runs))
    print(header)
    print("-" * len(header))
    input_total, passes_total = 0, 0
    q_total = [0, 0.0, 0.0]  # size, time, RSS summed but for RSS: the largest
    peer_totals = [[0, 0.0, 0.0] for _ in peers]
    pairs = []  # per file: name, old times, new times, old RSS, new RSS, archives identical
    with tempfile.TemporaryDirectory(prefix="qarn_bench_") as work:
        for cwd, name in files:
            size = os.path.getsize(os.path.join(cwd, name))
            new_runs, old_runs = [], []
            for _ in range(args.runs):
                if baseline:  # old, new, old, new: a drift of the machine hits both alike
                    old_runs.append(run_qarn(baseline, args.qarn_option, name, cwd, work))
                new_runs.append(run_qarn(qarn, args.qarn_option, name, cwd, work))
            q_size, _, _, passes, stored, _ = new_runs[0]
            q = (q_size, min(r[1] for r in new_runs), max(r[2] for r in new_runs))
            row = "%-20s %9d | %9d%s %6d %7.2f %6.1f" % (name[:20], size, q_size,
                                                        "s" if stored else " ", passes, q[1], q[2])
            input_total += size
            passes_total += passes
            add(q_total, q)
            for (_, run), sums in zip(peers, peer_totals):
                result = best(args.runs, lambda: run(name, cwd, work))
                row += " | %12d %7.2f %6.1f" % result
                add(sums, result)
            print(row, flush=True)
            if baseline:
                archives = {r[5] for r in old_runs + new_runs}
                pairs.append((name, [r[1] for r in old_runs], [r[1] for r in new_runs],
                              max(r[2] for r in old_runs), q[2], len(archives) == 1))
    print("-" * len(header))
    row = "%-20s %9d | %9d  %6d %7.2f %6.1f" % ("total", input_total, q_total[0], passes_total,
                                               q_total[1], q_total[2])
    for sums in peer_totals:
        row += " | %12d %7.2f %6.1f" % tuple(sums)
    print(row)
    print("sizes are deflate data bytes; 's' after a qarn size: the member was stored; "
          "MiB: peak RSS; total MiB: the largest")
    for (label, _), (p_size, p_time, _) in zip(peers, peer_totals):
        print("qarn against %-13s size %+.2f %%, time %.2f x" %
              (label + ":", 100.0 * (q_total[0] - p_size) / p_size, q_total[1] / p_time))
    return report_pairs(pairs, args.runs) if baseline else 0


def report_pairs(pairs, runs):
    """Prints the paired table of the old and new qarn; 1 when any archive differs."""
    print()
    print("paired with the baseline, old and new in turn, %d runs each" % runs)
    header = "%-20s %8s %8s %8s | %7s %7s | %s" % ("file", "old", "new", "new/old", "old MiB",
                                                   "new MiB", "archives")
    print(header)
    print("-" * len(header))
    for name, old, new, old_rss, new_rss, same in pairs:
        print("%-20s %8.2f %8.2f %8.3f | %7.1f %7.1f | %s" %
              (name[:20], min(old), min(new), min(new) / min(old), old_rss, new_rss,
               "identical" if same else "DIFFERENT"))
    print("-" * len(header))
    old_total = sum(min(p[1]) for p in pairs)
    new_total = sum(min(p[2]) for p in pairs)
    print("%-20s %8.2f %8.2f %8.3f | %7.1f %7.1f |" %
          ("total", old_total, new_total, new_total / old_total, max(p[3] for p in pairs),
           max(p[4] for p in pairs)))
    per_run = [sum(p[2][r] for p in pairs) / sum(p[1][r] for p in pairs) for r in range(runs)]
    print("median over the runs of new/old of the run's total time: %.3f (%s)" %
          (statistics.median(per_run), ", ".join("%.3f" % x for x in per_run)))
    differ = [p[0] for p in pairs if not p[5]]
    if differ:
        message = "*** ARCHIVES DIFFER between the builds (or between runs) for: %s ***" % (
            ", ".join(differ))
        print(message)
        print(message, file=sys.stderr)
        return 1
    print("archives byte-identical: %d files, %d runs of each build" % (len(pairs), runs))
    return 0


if __name__ == "__main__":
    sys.exit(main())
