#!/usr/bin/env python3
"""Looks for inputs on which a new qarn build writes other archives than a reference build.

Each case is made from the seed and its index alone: one to five files from generators aimed at
the engine's edge conditions (sizes around 3, 258-262, 32,767-32,769 and 65,535-65,537 bytes,
one-byte runs, runs past 32,768, short periods with and without interruptions, texts from a small
vocabulary, texts full of 3-byte hash collisions, repeats just inside and beyond 32,768 back,
mutated copies, concatenations, slices of /usr/bin executables, zlib/gzip/bz2/lzma output),
about 4% of them of 0.3-2.5 MB, and options drawn from the strategies -s0..-s3, the block options
(default, -b0, -b16, -n1, -n5, -n100, -n2048), -ns and -zL121. Several files of a case go into one
archive, so that state carried from member to member is compared too.

Both builds archive the case's files (with a fixed modification time) in a scratch directory under
the temporary directory, and the archives are compared byte for byte. The new archive is also
checked on its own: Python's zipfile reads every member and checks its CRC, and each deflated
member's raw stream must inflate (zlib) to exactly the input and end exactly at the member's end.
Every difference or failed check prints one line with the seed, case index, kind, size, options
and the command that reruns that case alone. --keep DIR keeps the inputs and both archives of
those cases (and of every case given with --case) in DIR/sSEED-cINDEX.

    bench/fuzz_identical.py --reference /work/bin/qarn-49fc52b --qarn build/qarn
                            [--seed 1] [--cases 2000] [--jobs 4] [--case K ...] [--keep DIR]

Executable slices come from the files in /usr/bin, so those cases depend on the machine (their
kind names the file and offset); every other case is the same wherever the same Python runs it.
Progress goes out every 5% of the cases, and a summary at the end gives the counts and the time
per case. Exit status 0 when all archives are identical and every check passes, 1 otherwise.
"""
import argparse
import bz2
import gzip
import lzma
import math
import multiprocessing
import os
import random
import shlex
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zipfile
import zlib

FIXED_TIME = 1600000000  # any fixed time keeps the DOS dates equal
EDGE_SIZES = [1, 2, 3, 4, 5, 257, 258, 259, 260, 261, 262, 263, 32766, 32767, 32768, 32769, 32770,
              65534, 65535, 65536, 65537, 65538]
WINDOW = 32768
BIG_SHARE = 0.04  # cases of 0.3-2.5 MB; they take most of the time
MULTI_SHARE = 0.2
EXECUTABLES = ["bash", "make", "gzip", "tar", "perl", "git", "grep", "sed", "ls", "cp"]
TEXT_FILES = ["/usr/share/common-licenses/GPL-3", "/usr/share/common-licenses/Apache-2.0",
              "/usr/share/vim/vim90/doc/options.txt"]


def pick_size(rng):
    """Mostly a few KB to a few hundred KB (log-uniform), often an edge size."""
    if rng.random() < 0.3:
        return rng.choice(EDGE_SIZES)
    return int(math.exp(rng.uniform(math.log(1000), math.log(300000))))


def big_size(rng):
    return int(math.exp(rng.uniform(math.log(300000), math.log(2500000))))


def fit(data, n):
    """data repeated or cut to exactly n bytes."""
    if not data:
        return bytes(n)
    return (data * (n // len(data) + 1))[:n]


def gen_random(rng, n):
    """Uniform random bytes, or bytes drawn with skewed weights from a tiny alphabet."""
    if rng.random() < 0.5:
        return rng.randbytes(n), "uniform"
    alphabet = rng.randbytes(rng.randrange(2, 9))
    weights = [rng.random() ** 2 + 0.01 for _ in alphabet]
    return bytes(rng.choices(alphabet, weights, k=n)), "alphabet%d" % len(alphabet)


def gen_runs(rng, n):
    """Runs of one byte, of lengths around the match limits and past the window, between noise."""
    lengths = [1, 2, 3, 4, 257, 258, 259, 260, 32767, 32768, 32769]
    out = bytearray()
    values = rng.choice([b"\x00", b"\x00\xff", b"aA", rng.randbytes(4)])
    while len(out) < n:
        r = rng.random()
        if r < 0.4:
            length = rng.choice(lengths)
        elif r < 0.8:
            length = rng.randrange(1, 600)
        else:
            length = rng.randrange(WINDOW, 3 * WINDOW)
        out += bytes([rng.choice(values)]) * length
        out += rng.randbytes(rng.choice([0, 0, 1, 2, 3, rng.randrange(4, 40)]))
    return bytes(out[:n]), "runs"


def gen_period(rng, n):
    """A short pattern repeated, with or without interruptions at random intervals."""
    period = rng.choice([1, 2, 3, 4, 5, 6, 7, 8, 13, 16, 31, 64, 255, 256, 257, 258, 259,
                         rng.randrange(2, 400)])
    pattern = rng.randbytes(period) if rng.random() < 0.5 else \
        bytes(rng.choices(b"abcdefgh \n", k=period))
    data = fit(pattern, n)
    if rng.random() < 0.5:
        return data, "p%d" % period
    gap = rng.choice([3, 7, 50, 258, 1000, 5000, 40000])
    pieces, at = [], 0
    while at < n:
        step = rng.randrange(1, 2 * gap + 1)
        pieces.append(data[at:at + step])
        at += step
        if rng.random() < 0.5:
            pieces.append(bytes([rng.randrange(256)]))  # in place of the next byte
            at += 1
        else:
            pieces.append(rng.randbytes(rng.randrange(1, 6)))  # shifts the phase
    return b"".join(pieces)[:n], "p%d/gap%d" % (period, gap)


def vocabulary(rng):
    letters = b"abcdefgh" if rng.random() < 0.7 else bytes(range(97, 123))
    count = rng.choice([2, 3, 3, 4, 5, 6, 8, 12, 20])
    return [bytes(rng.choices(letters, k=rng.randrange(1, 9))) for _ in range(count)]


def gen_vocab(rng, n):
    """A handful of short words joined by newlines (or spaces), like 'hcgf\\nhb\\nhbdfee'."""
    words = vocabulary(rng)
    sep = rng.choice([b"\n", b"\n", b" ", b""])
    weights = None if rng.random() < 0.6 else [rng.random() + 0.05 for _ in words]
    mean = sum(len(w) for w in words) / len(words) + len(sep)
    chosen = rng.choices(words, weights, k=int(n / mean) + 2)
    return fit(sep.join(chosen), n), "v%d" % len(words)


def gen_dna(rng, n):
    """Four letters, with copies (some mutated) of earlier stretches."""
    out = bytearray(rng.choices(b"ACGT", k=min(n, 1000)))
    while len(out) < n:
        if rng.random() < 0.5:
            out += bytes(rng.choices(b"ACGT", k=rng.randrange(1, 500)))
        else:
            length = rng.randrange(10, 3000)
            start = rng.randrange(len(out))
            piece = bytearray(out[start:start + length])
            for _ in range(rng.randrange(3)):
                if piece:
                    piece[rng.randrange(len(piece))] = rng.choice(b"ACGT")
            out += piece
    return bytes(out[:n]), "dna"


def colliding_triples(rng, printable):
    """Distinct 3-byte strings that all have one hash ((w >> 12) - w) & 0xFFF, w little-endian."""
    target = rng.randrange(4096)
    triples = set()
    for _ in range(4000):
        # b2 and b1's high nibble are free; the hash fixes b0 and b1's low nibble.
        b2, high = rng.randrange(256), rng.randrange(16)
        low12 = ((b2 << 4 | high) - target) & 0xFFF
        triple = bytes([low12 & 0xFF, high << 4 | low12 >> 8, b2])
        if not printable or all(32 <= b < 127 for b in triple):
            triples.add(triple)
    return sorted(triples), target


def gen_collisions(rng, n):
    """Sequences of 3-byte strings that share one hash, some of them repeated often."""
    printable = rng.random() < 0.5
    triples, target = colliding_triples(rng, printable)
    if len(triples) < 2:
        triples, target = colliding_triples(rng, False)
    triples = rng.sample(triples, min(len(triples), rng.choice([2, 4, 8, 16, 64, 256])))
    weights = [rng.random() ** 3 + 0.01 for _ in triples]
    sep = rng.choice([b"", b"", b"\n", b" "])
    parts = rng.choices(triples, weights, k=n // (3 + len(sep)) + 1)
    return fit(sep.join(parts), n), "h%03x/%d" % (target, len(triples))


def gen_far_repeat(rng, n):
    """A stretch repeated from just inside or just beyond the window's reach, partly mutated."""
    distance = rng.choice([WINDOW - 1, WINDOW, WINDOW + 1, rng.randrange(WINDOW - 300, WINDOW),
                           rng.randrange(WINDOW + 1, WINDOW + 300)])
    n = max(n, distance + rng.randrange(3, 2000))
    base, _ = rng.choice([gen_random, gen_words])(rng, distance)
    data = bytearray(fit(base, n))
    for _ in range(rng.randrange(0, 1 + n // 2000)):
        data[rng.randrange(len(data))] = rng.randrange(256)
    return bytes(data), "d%d" % distance


def gen_words(rng, n):
    """Prose-like text from a few hundred made-up words."""
    words = [bytes(rng.choices(b"abcdefghijklmnopqrstuvwxyz", k=rng.randrange(1, 11)))
             for _ in range(rng.randrange(50, 600))]
    weights = [1.0 / (i + 1) for i in range(len(words))]
    chosen = rng.choices(words, weights, k=n // 5 + 10)
    out, at = [], 0
    while at < len(chosen):
        count = rng.randrange(3, 14)
        out.append(b" ".join(chosen[at:at + count]) + rng.choice([b".\n", b", ", b"\n", b" "]))
        at += count
    return fit(b"".join(out), n), "words"


def gen_system_text(rng, n):
    names = [f for f in TEXT_FILES if os.path.exists(f)]
    if not names:
        return gen_words(rng, n)
    name = rng.choice(names)
    with open(name, "rb") as f:
        data = f.read()
    start = rng.randrange(len(data))
    return fit(data[start:] + data[:start], n), os.path.basename(name)


def executable_files():
    found = [os.path.join("/usr/bin", e) for e in EXECUTABLES
             if os.path.isfile(os.path.join("/usr/bin", e))]
    if found:
        return found
    try:
        names = sorted(os.listdir("/usr/bin"))
    except OSError:
        return []
    for name in names:
        path = os.path.join("/usr/bin", name)
        try:
            with open(path, "rb") as f:
                if f.read(4) == b"\x7fELF":
                    found.append(path)
        except OSError:
            pass
        if len(found) >= 10:
            break
    return found


def gen_executable(rng, n):
    """A slice of a binary in /usr/bin, or instruction-like bytes when there is none."""
    files = executable_files()
    if not files:
        opcodes = [rng.randbytes(rng.randrange(1, 8)) for _ in range(300)]
        return fit(b"".join(rng.choices(opcodes, k=n // 2 + 1)), n), "fake-exe"
    path = rng.choice(files)
    size = os.path.getsize(path)
    start = rng.randrange(max(1, size - n)) if rng.random() < 0.7 else 0
    with open(path, "rb") as f:
        f.seek(start)
        data = f.read(n)
    return fit(data, n), "%s@%d" % (os.path.basename(path), start)


def gen_compressed(rng, n):
    """zlib, gzip, bz2 or lzma output of generated text (its size is that of the output)."""
    text, _ = rng.choice([gen_words, gen_vocab, gen_dna])(rng, 3 * n + 10)
    method = rng.choice(["zlib", "gzip", "bz2", "xz"])
    level = rng.randrange(1, 10)
    if method == "zlib":
        data = zlib.compress(text, level)
    elif method == "gzip":
        data = gzip.compress(text, level, mtime=0)
    elif method == "bz2":
        data = bz2.compress(text, level)
    else:
        data = lzma.compress(text, preset=level)
    return data, "%s-%d" % (method, level)


SIMPLE = [gen_random, gen_runs, gen_period, gen_vocab, gen_dna, gen_collisions, gen_far_repeat,
          gen_words, gen_system_text, gen_executable, gen_compressed]


def gen_mutated(rng, n):
    """Copies of one base with substitutions, insertions and deletions."""
    base_size = max(1, n // rng.choice([2, 3, 5, 10]))
    base, detail = rng.choice([gen_random, gen_words, gen_system_text, gen_executable,
                               gen_vocab])(rng, base_size)
    rate = rng.choice([0.0005, 0.005, 0.05])
    out = bytearray()
    while len(out) < n:
        copy = bytearray(base)
        for _ in range(int(len(copy) * rate) + 1):
            i = rng.randrange(len(copy))
            r = rng.random()
            if r < 0.5:
                copy[i] = rng.randrange(256)
            elif r < 0.75:
                copy[i:i] = rng.randbytes(rng.randrange(1, 10))
            else:
                del copy[i:i + rng.randrange(1, 10)]
        out += copy
    return bytes(out[:n]), "mut(%s)" % detail


def gen_concatenation(rng, n):
    """Pieces of unrelated kinds one after another."""
    count = rng.randrange(2, 6)
    out, details = bytearray(), []
    for _ in range(count):
        gen = rng.choice(SIMPLE)
        piece, detail = gen(rng, max(1, n // count))
        out += piece
        details.append(gen.__name__[4:])
    return bytes(out), "+".join(details)


# (generator, weight among small cases, weight among big cases)
GENERATORS = [
    (gen_random, 4, 0), (gen_runs, 6, 2), (gen_period, 8, 2), (gen_vocab, 14, 10),
    (gen_dna, 4, 3), (gen_collisions, 10, 4), (gen_far_repeat, 6, 1), (gen_words, 4, 1),
    (gen_system_text, 3, 1), (gen_executable, 8, 1), (gen_compressed, 4, 0),
    (gen_mutated, 8, 2), (gen_concatenation, 8, 2),
]

BLOCK_OPTIONS = [([], 3), (["-b0"], 2), (["-b16"], 2), (["-n1"], 1), (["-n5"], 1),
                 (["-n100"], 1), (["-n2048"], 1)]


def pick(rng, table, column):
    return rng.choices([row[0] for row in table], [row[column] for row in table])[0]


def make_case(seed, index):
    """The files and options of one case: a list of (name, bytes, kind), an option list."""
    rng = random.Random("qarn-fuzz %d %d" % (seed, index))
    big = rng.random() < BIG_SHARE
    count = rng.randrange(2, 6) if not big and rng.random() < MULTI_SHARE else 1
    files = []
    for i in range(count):
        gen = pick(rng, GENERATORS, 2 if big else 1)
        data, detail = gen(rng, big_size(rng) if big else pick_size(rng))
        files.append(("f%d.bin" % i, data, "%s:%s" % (gen.__name__[4:], detail)))
    options = ["-s%d" % rng.randrange(4)]
    blocks = pick(rng, BLOCK_OPTIONS, 1)
    if big and blocks == ["-n2048"]:
        blocks = ["-n100"]  # thousands of blocks over megabytes take minutes a case
    options += blocks
    if rng.random() < 0.15:
        options.append("-ns")
    if rng.random() < 0.15:
        options.append("-zL121")
    return files, options


def run_qarn(qarn, options, directory, names, out, timeout):
    start = time.perf_counter()
    try:
        done = subprocess.run([qarn, "-y", "-q"] + options + [out] + names, cwd=directory,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=timeout)
        status = done.returncode
    except subprocess.TimeoutExpired:
        status = "timeout"
    return status, time.perf_counter() - start


def check_archive(path, files):
    """Problems found in the archive at path, which must hold exactly the given files."""
    with open(path, "rb") as f:
        raw = f.read()
    try:
        with zipfile.ZipFile(path) as archive:
            infos = archive.infolist()
            if [i.filename for i in infos] != [name for name, _, _ in files]:
                return ["members %s" % [i.filename for i in infos]]
            problems = []
            for info, (name, data, _) in zip(infos, files):
                try:
                    if archive.read(info) != data:  # zipfile checks the CRC as it reads
                        problems.append("%s: zipfile reads other bytes" % name)
                except (zipfile.BadZipFile, zlib.error, EOFError) as e:
                    problems.append("%s: zipfile: %s" % (name, e))
                if info.CRC != zlib.crc32(data) or info.file_size != len(data):
                    problems.append("%s: CRC or size in the directory is wrong" % name)
                if info.compress_type == zipfile.ZIP_DEFLATED:
                    problems += check_stream(raw, info, name, data)
                elif info.compress_type != zipfile.ZIP_STORED:
                    problems.append("%s: method %d" % (name, info.compress_type))
            return problems
    except zipfile.BadZipFile as e:
        return ["unreadable: %s" % e]


def check_stream(raw, info, name, data):
    """The member's raw deflate data must inflate to data and end exactly at its end."""
    name_length, extra_length = struct.unpack("<HH", raw[info.header_offset + 26:
                                                         info.header_offset + 30])
    start = info.header_offset + 30 + name_length + extra_length
    inflater = zlib.decompressobj(-15)
    try:
        out = inflater.decompress(raw[start:start + info.compress_size])
    except zlib.error as e:
        return ["%s: inflate: %s" % (name, e)]
    if out != data or not inflater.eof or inflater.unused_data:
        return ["%s: the deflate stream does not inflate to the input and end at the member's "
                "end" % name]
    return []


def member_at(path, offset):
    try:
        with zipfile.ZipFile(path) as archive:
            names = [i.filename for i in archive.infolist() if i.header_offset <= offset]
        return names[-1] if names else "header"
    except (zipfile.BadZipFile, OSError):
        return "?"


def run_case(job):
    seed, index, reference, qarn, keep, keep_all, timeout = job
    begin = time.perf_counter()
    files, options = make_case(seed, index)
    made = time.perf_counter() - begin
    names = [name for name, _, _ in files]
    result = {"seed": seed, "index": index, "options": options, "names": names,
              "kind": " ".join(kind for _, _, kind in files),
              "size": "+".join(str(len(data)) for _, data, _ in files),
              "bytes": sum(len(data) for _, data, _ in files), "make": made}
    work = tempfile.mkdtemp(prefix="qarn-fuzz-")
    try:
        inputs = os.path.join(work, "in")
        os.mkdir(inputs)
        for name, data, _ in files:
            with open(os.path.join(inputs, name), "wb") as f:
                f.write(data)
            os.utime(os.path.join(inputs, name), (FIXED_TIME, FIXED_TIME))
        old_zip, new_zip = os.path.join(work, "reference.zip"), os.path.join(work, "new.zip")
        old_status, result["old_time"] = run_qarn(reference, options, inputs, names, old_zip,
                                                  timeout)
        new_status, result["new_time"] = run_qarn(qarn, options, inputs, names, new_zip, timeout)
        problems = []
        if old_status != 0:
            problems.append("reference exit status %s" % old_status)
        if new_status != 0:
            problems.append("new exit status %s" % new_status)
        difference = None
        if old_status == 0 and new_status == 0:
            with open(old_zip, "rb") as f:
                expected = f.read()
            with open(new_zip, "rb") as f:
                got = f.read()
            if expected != got:
                at = next((i for i in range(min(len(expected), len(got)))
                           if expected[i] != got[i]), min(len(expected), len(got)))
                difference = "new %d bytes, reference %d, first difference at %d (%s)" % (
                    len(got), len(expected), at, member_at(old_zip, at))
        if new_status == 0:
            problems += check_archive(new_zip, files)
        result["difference"], result["problems"] = difference, problems
        if keep and (difference or problems or keep_all):
            target = os.path.join(keep, "s%d-c%d" % (seed, index))
            shutil.rmtree(target, ignore_errors=True)
            shutil.copytree(work, target)
            result["kept"] = target
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return result


def reproduction(result, args):
    command = [sys.argv[0], "--reference", args.reference, "--qarn", args.qarn,
               "--seed", str(result["seed"]), "--case", str(result["index"]),
               "--keep", args.keep or "/tmp/qarn-fuzz-keep"]
    return "seed %d case %d  %s  size %s  options %s  rerun: %s" % (
        result["seed"], result["index"], result["kind"], result["size"],
        " ".join(result["options"]), " ".join(shlex.quote(c) for c in command))


def percentiles(values):
    values = sorted(values)
    at = lambda q: values[min(len(values) - 1, int(q * len(values)))]
    return "median %.2f, 90%% %.2f, 99%% %.2f, max %.2f" % (
        statistics.median(values), at(0.9), at(0.99), values[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--reference", required=True, help="the build whose archives are right")
    ap.add_argument("--qarn", required=True, help="the build under test")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--cases", type=int, default=2000, help="cases 0 .. N-1 of the seed")
    ap.add_argument("--case", type=int, action="append", help="run only this case (repeatable)")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--keep", metavar="DIR", help="keep the files of differing and failing cases")
    ap.add_argument("--timeout", type=float, default=900, help="seconds a qarn run may take")
    args = ap.parse_args()
    reference, qarn = os.path.abspath(args.reference), os.path.abspath(args.qarn)
    indices = args.case if args.case else list(range(args.cases))
    keep = os.path.abspath(args.keep) if args.keep else None
    if keep:
        os.makedirs(keep, exist_ok=True)
    jobs = [(args.seed, i, reference, qarn, keep, bool(args.case), args.timeout) for i in indices]

    start = time.perf_counter()
    results, differences, failures = [], 0, 0
    step = max(1, len(jobs) // 20)
    with multiprocessing.Pool(max(1, min(args.jobs, len(jobs)))) as pool:
        for result in pool.imap_unordered(run_case, jobs):
            results.append(result)
            if result["difference"]:
                differences += 1
                print("DIFFERENT  %s: %s" % (result["difference"], reproduction(result, args)))
            if result["problems"]:
                failures += 1
                print("FAILED     %s: %s" % ("; ".join(result["problems"]),
                                             reproduction(result, args)))
            if args.case:
                print("case %d: %s  size %s  options %s  %s  %.2f s + %.2f s" % (
                    result["index"], result["kind"], result["size"],
                    " ".join(result["options"]),
                    "different" if result["difference"] else "identical",
                    result["old_time"], result["new_time"]))
                if "kept" in result:
                    print("  kept in %s: cd %s/in && qarn -y -q %s ../out.zip %s" % (
                        result["kept"], result["kept"], " ".join(result["options"]),
                        " ".join(result["names"])))
            elif len(results) % step == 0:
                print("%5d/%d cases, %d differences, %d failures, %.0f s" % (
                    len(results), len(jobs), differences, failures,
                    time.perf_counter() - start), flush=True)
            sys.stdout.flush()

    elapsed = time.perf_counter() - start
    totals = [r["old_time"] + r["new_time"] for r in results]
    big = [r for r in results if r["bytes"] >= 300000]
    print("%d cases of seed %d (%.1f MB, %d of them of 300 KB or more), %d differences, "
          "%d failures, %.1f s with %d jobs" % (
              len(results), args.seed, sum(r["bytes"] for r in results) / 1e6, len(big),
              differences, failures, elapsed, args.jobs))
    print("seconds per case, both builds: %s; reference %.0f s, new %.0f s, inputs made in %.0f s"
          % (percentiles(totals), sum(r["old_time"] for r in results),
             sum(r["new_time"] for r in results), sum(r["make"] for r in results)))
    if big:
        print("cases of 300 KB or more: %.0f%% of the qarn time" %
              (100 * sum(r["old_time"] + r["new_time"] for r in big) / max(sum(totals), 1e-9)))
    for r in sorted(results, key=lambda r: r["old_time"] + r["new_time"])[-3:][::-1]:
        print("slow: %.1f s + %.1f s  case %d  %s  size %s  options %s" % (
            r["old_time"], r["new_time"], r["index"], r["kind"], r["size"],
            " ".join(r["options"])))
    return 1 if differences or failures else 0


if __name__ == "__main__":
    sys.exit(main())
