#!/usr/bin/env python3
"""Sizes, times and peak RSS of qarn next to zopfli, 7z and gzip -9, or of two qarn builds paired.

Two sets of files, chosen by --set: real (the default), repetitive, or both, each its own tables.

The real corpus: 13 files of about 7.5 MB of distinct kinds: XML, HTML, tabular text (a fixed
prefix of a TSV), prose, a vim help file, C++ and Python source, two x86-64 binaries, PEM
certificates, a PNG, a 24-bit BMP decoded from another PNG here in pure Python, and a WAV
synthesised here (plucked chords in 16-bit stereo PCM with a seeded noise floor). A source file
that is missing is left out with a note on stderr.

The repetitive set: three seeded texts, the same bytes every time, each with its own qarn options:
  dna.txt         5 MiB  -s0     ACGT in lines of 60-80: random stretches and, for three quarters
                                 of it, copies of earlier lines (from inside the window, from just
                                 beyond 32,768 back and from far back) with up to 3 % of their
                                 bases changed
  vocabulary.txt  4 MiB  -s1     the words hcgf, hb and hbdfee in a seeded order, one a line
  far-repeat.txt 26 MiB  -s0 -b0 300 KB of lines of words from a 2000-word vocabulary, repeated
                                 over and over with lines changed, dropped and added, and
                                 stretches copied from inside the window and from just beyond
                                 32,768 back; longer than the match memo's 24 Mi positions
Its options come before any --qarn-option, so a --qarn-option of the same kind takes their place.
zopfli is left out on files over 3 MiB (it would take many minutes); --no-peers leaves out all.

Each set is built once into WORK/corpus-vN and WORK/repetitive-vN (--work, default
/tmp/qarn-bench) and reused, so repeated runs compress the same bytes. Files given on the command
line are used in place of the sets, with no options of their own.

Each file is archived alone by `qarn -v -y` (plus its options) and compressed by each peer that is
installed: `zopfli --i15 --deflate`, `7z a -tzip -mm=Deflate -mx=9 -mpass=15`, `gzip -9`.
Sizes are of the raw deflate data (no ZIP or gzip framing), so they compare directly; an 's' after
a qarn size means the member was stored. qarn's passes are the "Fileleng:" lines of its -v output.
Time is of the whole process, the minimum over --runs runs; peak RSS (MiB) is the largest over
the runs, as GNU time (/usr/bin/time) reports it, or else the child's ru_maxrss from os.wait4,
which is never below this script's own RSS (about 16 MiB).

With --baseline OTHER_QARN, the baseline and the new qarn run in turn on each file (old, new, old,
new, ... --runs times each) with the same options, and a second table per set gives per file and
in total the minimum time of each, the ratio new/old, both peak RSS and whether the archives are
byte identical; below it the median over the runs of the ratio of the runs' total times. Any
archive that differs is reported loudly and the exit status is 1.

A paired run of the repetitive set takes about 5 minutes a run on a busy machine, half of it
far-repeat.txt, so --runs 3 is some 15 minutes; the real corpus takes about one minute a run.

    bench/bench.py [--qarn build/qarn] [--qarn-option=-s1 ...] [--baseline OLD/qarn] [--runs 3]
                   [--set real|repetitive|both] [--no-peers] [--work DIR] [file ...]
"""
import argparse
import itertools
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


ACGT = bytes.maketrans(bytes(range(256)), b"ACGT" * 64)


def random_bases(rng, size):
    """At least size bytes of random bases in lines of 60-80."""
    out = bytearray()
    while len(out) < size:
        out += rng.randbytes(rng.randint(60, 80)).translate(ACGT) + b"\n"
    return out


def dna_text(size, seed):
    """Random bases, then by turns new ones (one turn in four) or copies of earlier lines."""
    rng = random.Random(seed)
    out = random_bases(rng, 200000)
    while len(out) < size:
        if rng.random() < 0.25:
            out += random_bases(rng, rng.randint(1000, 20000))
            continue
        kind = rng.random()
        if kind < 0.4:
            back = rng.randint(200, 32000)
        elif kind < 0.6:
            back = rng.randint(32769, 40000)
        else:
            back = rng.randint(40000, len(out))
        start = out.rfind(b"\n", 0, len(out) - back) + 1  # a line start at least back away
        end = out.find(b"\n", min(start + rng.randint(500, 30000), len(out) - 1)) + 1
        copy = out[start:end]
        for _ in range(int(len(copy) * rng.choice([0, 0.002, 0.01, 0.03]))):
            i = rng.randrange(len(copy))
            if copy[i] != 10:
                copy[i] = b"ACGT"[rng.randrange(4)]
        out += copy
    return bytes(out[:size])


def vocabulary_text(size, seed, words):
    """Words drawn at random, one a line, cut at size bytes."""
    rng = random.Random(seed)
    return b"\n".join(rng.choice(words) for _ in range(size // 2))[:size]


def far_repeat_text(size, seed):
    """A text of 300 KB, repeated with changes until it is size bytes long."""
    rng = random.Random(seed)
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
             for _ in range(2000)]
    cumulative = list(itertools.accumulate(1.0 / (rank + 1) for rank in range(len(words))))

    def line():
        return b" ".join(rng.choices(words, cum_weights=cumulative, k=rng.randint(6, 14))) + b"\n"

    lines, length = [], 0
    while length < 300000:
        lines.append(line())
        length += len(lines[-1])
    out = bytearray()
    while len(out) < size:
        changed = []  # the next round repeats this one, changes and all
        for text in lines:
            x = rng.random()
            if x < 0.01:
                text = line()
            elif x < 0.015:
                continue
            elif x < 0.02:
                changed.append(line())
            elif x < 0.025:
                back = rng.randint(32769, 33792) if x < 0.0225 else rng.randint(1024, 32768)
                out += out[len(out) - back:][:rng.randint(64, 4096)]
            changed.append(text)
            out += text
        lines = changed
    return bytes(out[:size])


# (name, qarn options of every run on it, its bytes), in table order.
REPETITIVE_FILES = [
    ("dna.txt", ["-s0"], lambda: dna_text(5 << 20, 5)),
    ("vocabulary.txt", ["-s1"], lambda: vocabulary_text(4 << 20, 3, [b"hcgf", b"hb", b"hbdfee"])),
    ("far-repeat.txt", ["-s0", "-b0"], lambda: far_repeat_text(26 << 20, 26)),
]
REPETITIVE_VERSION = 1  # raise when a generator or its seed changes


def cached_set(work, directory, write):
    """WORK/directory, made first by write(path) when missing."""
    done = os.path.join(work, directory)
    if os.path.isdir(done):
        return done
    os.makedirs(work, exist_ok=True)
    building = tempfile.mkdtemp(prefix="building-", dir=work)
    write(building)
    for name in os.listdir(building):
        os.utime(os.path.join(building, name), (FIXED_TIME, FIXED_TIME))
    try:
        os.rename(building, done)  # only a complete set gets the name
    except OSError:  # another run finished it first
        shutil.rmtree(building)
    return done


def write_corpus(building):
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


def write_repetitive(building):
    for name, _, generate in REPETITIVE_FILES:
        with open(os.path.join(building, name), "wb") as f:
            f.write(generate())


def set_files(work, which):
    """(title, [(directory, name, qarn options)]) of the real corpus or the repetitive set."""
    if which == "real":
        corpus = cached_set(work, "corpus-v%d" % CORPUS_VERSION, write_corpus)
        return "real corpus", [(corpus, n, []) for n in CORPUS_NAMES
                               if os.path.isfile(os.path.join(corpus, n))]
    directory = cached_set(work, "repetitive-v%d" % REPETITIVE_VERSION, write_repetitive)
    return "repetitive set", [(directory, n, options) for n, options, _ in REPETITIVE_FILES]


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


# (tool, label, run, largest input it is given or None), in column order.
PEERS = [("zopfli", "zopfli --i15", run_zopfli, 3 << 20), ("7z", "7z -mx=9", run_7z, None),
         ("gzip", "gzip -9", run_gzip, None)]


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
                        help="an extra qarn option, as in --qarn-option=-s1 (repeatable)")
    parser.add_argument("--baseline", help="an older qarn to pair with --qarn, run after run")
    parser.add_argument("--runs", type=int, default=3, help="runs of each program per file")
    parser.add_argument("--set", choices=["real", "repetitive", "both"], default="real",
                        help="the files to run on (default real)")
    parser.add_argument("--no-peers", action="store_true", help="run qarn alone")
    parser.add_argument("--work", default="/tmp/qarn-bench", help="where the sets are cached")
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
                files.append((os.path.dirname(os.path.abspath(f)), os.path.basename(f), []))
            else:
                print("missing %s, left out" % f, file=sys.stderr)
        sets = [("files given", files)]
    else:
        chosen = ["real", "repetitive"] if args.set == "both" else [args.set]
        sets = [set_files(args.work, which) for which in chosen]
    if not any(files for _, files in sets):
        sys.exit("none of the files exists")
    peers = [] if args.no_peers else [(label, run, limit) for tool, label, run, limit in PEERS
                                      if shutil.which(tool)]
    status = 0
    for index, (title, files) in enumerate(sets):
        if index:
            print()
        status = max(status, bench_set(title, files, args, qarn, baseline, peers))
    return status


def bench_set(title, files, args, qarn, baseline, peers):
    """Prints the table of one set, and the paired one with a baseline; 1 when archives differ."""
    optioned = any(options for _, _, options in files)  # an options column only where needed
    header = "%-20s %9s" % ("file", "input")
    if optioned:
        header += " %-8s" % "options"
    header += " | %9s %6s %7s %6s" % ("qarn", "passes", "time", "MiB")
    for label, _, _ in peers:
        header += " | %12s %7s %6s" % (label, "time", "MiB")
    extra = " ".join(args.qarn_option)
    if optioned:
        extra = "per file" + (", then " + extra if extra else "")
    print("%s: qarn options: %s; minimum time of %d runs" % (title, extra or "(defaults)",
                                                            args.runs))
    print(header)
    print("-" * len(header))
    input_total, passes_total = 0, 0
    q_total = [0, 0.0, 0.0]  # size, time, RSS summed but for RSS: the largest
    # Per peer: its size, time and RSS, and qarn's size and time, over the files it ran on.
    peer_totals = [[0, 0.0, 0.0, 0, 0.0, 0] for _ in peers]
    pairs = []  # per file: name, options, old times, new times, old RSS, new RSS, identical
    with tempfile.TemporaryDirectory(prefix="qarn_bench_") as work:
        for cwd, name, options in files:
            size = os.path.getsize(os.path.join(cwd, name))
            qarn_options = options + args.qarn_option
            new_runs, old_runs = [], []
            for _ in range(args.runs):
                if baseline:  # old, new, old, new: a drift of the machine hits both alike
                    old_runs.append(run_qarn(baseline, qarn_options, name, cwd, work))
                new_runs.append(run_qarn(qarn, qarn_options, name, cwd, work))
            q_size, _, _, passes, stored, _ = new_runs[0]
            q = (q_size, min(r[1] for r in new_runs), max(r[2] for r in new_runs))
            row = "%-20s %9d" % (name[:20], size)
            if optioned:
                row += " %-8s" % " ".join(options)
            row += " | %9d%s %6d %7.2f %6.1f" % (q_size, "s" if stored else " ", passes, q[1], q[2])
            input_total += size
            passes_total += passes
            add(q_total, q)
            for (_, run, limit), sums in zip(peers, peer_totals):
                if limit is not None and size > limit:
                    row += " | %12s %7s %6s" % ("skipped", "", "")
                    continue
                result = best(args.runs, lambda: run(name, cwd, work))
                row += " | %12d %7.2f %6.1f" % result
                add(sums, result)
                sums[3] += q[0]
                sums[4] += q[1]
                sums[5] += 1
            print(row, flush=True)
            if baseline:
                archives = {r[5] for r in old_runs + new_runs}
                pairs.append((name, " ".join(options), [r[1] for r in old_runs],
                              [r[1] for r in new_runs], max(r[2] for r in old_runs), q[2],
                              len(archives) == 1))
    print("-" * len(header))
    row = "%-20s %9d" % ("total", input_total)
    if optioned:
        row += " %-8s" % ""
    row += " | %9d  %6d %7.2f %6.1f" % (q_total[0], passes_total, q_total[1], q_total[2])
    for sums in peer_totals:
        if sums[5] == len(files):
            row += " | %12d %7.2f %6.1f" % tuple(sums[:3])
        else:  # not the same files as qarn's total
            row += " | %12s %7s %6s" % ("-", "-", "-")
    print(row)
    print("sizes are deflate data bytes; 's' after a qarn size: the member was stored; "
          "MiB: peak RSS; total MiB: the largest")
    for (label, _, limit), sums in zip(peers, peer_totals):
        p_size, p_time, _, q_size, q_time, count = sums
        if count == 0:
            print("qarn against %-13s no file of at most %d bytes" % (label + ":", limit))
            continue
        line = "qarn against %-13s size %+.2f %%, time %.2f x" % (
            label + ":", 100.0 * (q_size - p_size) / p_size, q_time / p_time)
        if count < len(files):
            line += " (the %d of %d files of at most %d bytes; larger ones skipped)" % (
                count, len(files), limit)
        print(line)
    return report_pairs(title, pairs, args.runs, optioned) if baseline else 0


def report_pairs(title, pairs, runs, optioned):
    """Prints the paired table of the old and new qarn; 1 when any archive differs."""
    print()
    print("%s, paired with the baseline, old and new in turn, %d runs each" % (title, runs))
    header = "%-20s" % "file"
    if optioned:
        header += " %-8s" % "options"
    header += " %8s %8s %8s | %7s %7s | %s" % ("old", "new", "new/old", "old MiB", "new MiB",
                                               "archives")
    print(header)
    print("-" * len(header))
    for name, options, old, new, old_rss, new_rss, same in pairs:
        row = "%-20s" % name[:20]
        if optioned:
            row += " %-8s" % options
        print(row + " %8.2f %8.2f %8.3f | %7.1f %7.1f | %s" %
              (min(old), min(new), min(new) / min(old), old_rss, new_rss,
               "identical" if same else "DIFFERENT"))
    print("-" * len(header))
    old_total = sum(min(p[2]) for p in pairs)
    new_total = sum(min(p[3]) for p in pairs)
    row = "%-20s" % "total"
    if optioned:
        row += " %-8s" % ""
    print(row + " %8.2f %8.2f %8.3f | %7.1f %7.1f |" %
          (old_total, new_total, new_total / old_total, max(p[4] for p in pairs),
           max(p[5] for p in pairs)))
    per_run = [sum(p[3][r] for p in pairs) / sum(p[2][r] for p in pairs) for r in range(runs)]
    print("median over the runs of new/old of the run's total time: %.3f (%s)" %
          (statistics.median(per_run), ", ".join("%.3f" % x for x in per_run)))
    differ = [p[0] for p in pairs if not p[6]]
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
