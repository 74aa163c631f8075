#!/usr/bin/env python3
"""Times how qarn gathers many files, and the peak memory it takes doing so.

Makes its files in WORK (--work, default a fresh temporary directory that is removed afterwards;
a --work directory keeps them for a later run with the same counts) and times these runs of
`qarn -s4 -y -q`, each writing its archive into WORK, outside the files' directories:

  names as arguments       --files files of one short line in WORK/files, their sorted names as
                           the shell's * would give them, run in WORK/files
  names in an @list        the same names, one a line, in WORK/names.lst, run in WORK/files
  -r over the directory    `-r r.zip files`, run in WORK (the stored names begin with files/)
  two directories in turn  --files files in all in WORK/a and WORK/b, named with -r from an
                           @list that takes a name from each in turn
  -r over both             `-r ab.zip a b`, run in WORK
  names with many parts    --parts-files empty files in WORK/parts named 00000\\a\\a... (125
                           parts each), gathered by "*" in that directory
  many directories         --dirs directories of --dir-files empty files each in WORK/many, one
                           name from each as an argument, run in WORK/many
  large directories named once each
                           --large-dirs directories of --large-files empty files with names of
                           --large-name bytes in WORK/large, one name from each in an @list, -r
  one large directory named once
                           the first of them alone, one name in an @list, -r
  two large directories in turn
                           --large-names names from each of the first two, taken in turn from an
                           @list, -r
  two large directories grouped
                           the same names, those of the first directory first, -r

Each run's argument list is checked against the kernel's ARG_MAX first; a run that would not fit
is left out, and the script says so. Each run is repeated --repeat times, in turn with the
others, keeping its minimum wall time and its largest peak memory (the child's ru_maxrss, read
through GNU time where /usr/bin/time is there; "-" without it). Every run must exit 0 within
--timeout seconds and leave an archive of exactly the files it names (checked with zipfile).
Each --against QARN (may be given more than once) is another build, run in turn with the first
on the same files, so that both are measured side by side. The goals:

  names as arguments, in an @list   each at most 2 x the time of -r over the directory
  two directories in turn           at most 2 x the time of -r over both
  names with many parts             at most 1.5 x the time and 2 x the peak memory of the build
                                    before the file-or-directory check (give it with --against)
  many directories                  at most 1.5 x the time and 2 x the peak memory of the build
                                    that kept one listing (give it with --against)
  large directories named once each at most 1.15 x the time and the peak memory plus 64 MiB of
                                    the build that kept one listing (give it with --against)
  one large directory named once    at most 1.15 x the peak memory of that build
  two large directories in turn     at most 2 x the time of the same names grouped

    bench/gather.py [--qarn build/qarn] [--against OTHER]... [--files 50000] [--parts-files 30000]
                    [--dirs 100] [--dir-files 20000] [--large-dirs 3] [--large-files 200000]
                    [--large-name 240] [--large-names 100] [--repeat 3] [--timeout 600]
                    [--work DIR] [--only LABEL]...

Exit status 0 when every run passed its checks, 1 otherwise.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

POINTER = 8  # bytes of each argv and envp pointer the kernel counts
MAX_ARG_STRLEN = 131072  # the kernel's limit on one argument
PARTS = 125  # the "\a" parts of each name with many parts
OPTIONS = ["-s4", "-y", "-q"]
GNU_TIME = shutil.which("time", path="/usr/bin:/bin")  # for the peak memory (Debian package time)


class RunFailed(Exception):
    pass


def make_empty(path, make):
    if make:
        os.close(os.open(path, os.O_CREAT | os.O_WRONLY | os.O_TRUNC, 0o644))


def make_dir(path, make):
    if make:
        os.makedirs(path)


def make_lines(directory, names, make):
    make_dir(directory, make)
    for i, name in enumerate(names, 1):
        if make:
            with open(os.path.join(directory, name), "w") as f:
                f.write("line %d of the gathering test\n" % i)


def argv_fits(argv):
    """Whether the kernel takes this argv with this environment, and the bytes it counts."""
    strings = [os.fsencode(a) for a in argv]
    strings += [os.fsencode(k) + b"=" + os.fsencode(v) for k, v in os.environ.items()]
    total = sum(len(s) + 1 + POINTER for s in strings) + 2 * POINTER
    fits = total <= os.sysconf("SC_ARG_MAX") and max(len(s) + 1 for s in strings) <= MAX_ARG_STRLEN
    return fits, total


def run_once(argv, cwd, archive, expected, timeout):
    """Runs argv in cwd; returns (wall seconds, peak memory in KiB or None) after checking the
    archive. The peak is what GNU time reads from its own child: a child of this script would
    count the script's memory too, which the kernel carries over the exec."""
    if os.path.exists(archive):
        os.remove(archive)
    with tempfile.NamedTemporaryFile() as peak_file:
        if GNU_TIME:
            argv = [GNU_TIME, "-f", "%M", "-o", peak_file.name] + argv
        start = time.perf_counter()
        try:
            done = subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                                  timeout=timeout)
        except subprocess.TimeoutExpired:
            raise RunFailed("timed out after %g s" % timeout)
        seconds = time.perf_counter() - start
        text = open(peak_file.name).read().split()
        peak = int(text[-1]) if GNU_TIME and text and text[-1].isdigit() else None
    if done.returncode != 0:
        tail = (done.stdout + done.stderr).decode(errors="replace").strip()[-500:]
        raise RunFailed("exit status %d%s" % (done.returncode, ": " + tail if tail else ""))
    if not os.path.exists(archive):
        raise RunFailed("no archive written")
    with zipfile.ZipFile(archive) as z:
        stored = z.namelist()
    if len(stored) != len(expected) or set(stored) != expected:
        missing = sorted(expected - set(stored))[:3]
        raise RunFailed("archive holds %d members, expected %d; e.g. missing %s"
                        % (len(stored), len(expected), missing))
    return seconds, peak


def make_runs(args, work, make):
    """The runs as (label, argv after the program, cwd, archive, expected members), making their
    files on the way when make is true."""
    runs = []
    width = len(str(args.files))
    names = sorted("f%0*d.txt" % (width, i) for i in range(1, args.files + 1))
    files = os.path.join(work, "files")
    make_lines(files, names, make)
    with open(os.path.join(work, "names.lst"), "w") as f:
        f.write("\n".join(names) + "\n")
    runs.append(("names as arguments", OPTIONS + ["../args.zip"] + names, files,
                 os.path.join(work, "args.zip"), set(names)))
    runs.append(("names in an @list", OPTIONS + ["../list.zip", "@../names.lst"], files,
                 os.path.join(work, "list.zip"), set(names)))
    runs.append(("-r over the directory", OPTIONS + ["-r", "r.zip", "files"], work,
                 os.path.join(work, "r.zip"), {"files/" + n for n in names}))

    half = (args.files + 1) // 2
    turns = []
    for side in ("a", "b"):
        side_names = ["%s/f%s%0*d" % (side, side, width, i) for i in range(half)]
        make_lines(os.path.join(work, side), [n[2:] for n in side_names], make)
        turns.append(side_names)
    in_turn = [n for pair in zip(*turns) for n in pair]
    with open(os.path.join(work, "alt.lst"), "w") as f:
        f.write("\n".join(in_turn) + "\n")
    runs.append(("two directories in turn", OPTIONS + ["-r", "alt.zip", "@alt.lst"], work,
                 os.path.join(work, "alt.zip"), set(in_turn)))
    runs.append(("-r over both", OPTIONS + ["-r", "ab.zip", "a", "b"], work,
                 os.path.join(work, "ab.zip"), set(in_turn)))

    parts = os.path.join(work, "parts")
    make_dir(parts, make)
    for i in range(args.parts_files):
        make_empty(os.path.join(parts, "%05d%s" % (i, "\\a" * PARTS)), make)
    runs.append(("names with many parts", OPTIONS + ["../parts.zip"], parts, os.path.join(work, "parts.zip"),
                 {"%05d%s" % (i, "/a" * PARTS) for i in range(args.parts_files)}))

    many = os.path.join(work, "many")
    chosen = []
    for d in range(args.dirs):
        directory = os.path.join(many, "d%03d" % d)
        make_dir(directory, make)
        for k in range(args.dir_files):
            make_empty(os.path.join(directory, "f%03d_%06d" % (d, k)), make)
        chosen.append("d%03d/f%03d_%06d" % (d, d, (d * 7919) % args.dir_files))
    runs.append(("many directories", OPTIONS + ["../many.zip"] + chosen, many,
                 os.path.join(work, "many.zip"), {c.split("/")[1] for c in chosen}))

    # Large directories: listings of tens of megabytes, more than the kept ones may hold beside
    # the one in use.
    large_names = []
    for d in range(args.large_dirs):
        directory = "large/L%d" % d
        make_dir(os.path.join(work, directory), make)
        names = []
        for k in range(args.large_files):
            head = "L%d_%07d_" % (d, k)
            names.append(directory + "/" + head + "n" * (args.large_name - len(head)))
            make_empty(os.path.join(work, names[-1]), make)
        large_names.append(names)

    def list_run(label, stem, names):
        with open(os.path.join(work, stem + ".lst"), "w") as f:
            f.write("\n".join(names) + "\n")
        runs.append((label, OPTIONS + ["-r", stem + ".zip", "@" + stem + ".lst"], work,
                     os.path.join(work, stem + ".zip"), set(names)))

    once = [names[(d * 7919) % args.large_files] for d, names in enumerate(large_names)]
    list_run("large directories named once each", "large", once)
    list_run("one large directory named once", "large1", once[:1])
    if args.large_dirs >= 2:
        step = max(1, args.large_files // args.large_names)
        picked = [names[::step][:args.large_names] for names in large_names[:2]]
        list_run("two large directories in turn", "large_turn", [n for pair in zip(*picked) for n in pair])
        list_run("two large directories grouped", "large_grouped", picked[0] + picked[1])
    return [r for r in runs if not args.only or r[0] in args.only]


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--qarn", default=os.path.join(root, "build", "qarn"))
    ap.add_argument("--against", action="append", default=[], help="another build, run beside it")
    ap.add_argument("--files", type=int, default=50000, help="files of the first five runs")
    ap.add_argument("--parts-files", type=int, default=30000, help="names with many parts")
    ap.add_argument("--dirs", type=int, default=100, help="directories of the last run")
    ap.add_argument("--dir-files", type=int, default=20000, help="files in each of them")
    ap.add_argument("--large-dirs", type=int, default=3, help="large directories")
    ap.add_argument("--large-files", type=int, default=200000, help="files in each of them")
    ap.add_argument("--large-name", type=int, default=240, help="bytes of each of their names")
    ap.add_argument("--large-names", type=int, default=100, help="names from each of two in turn")
    ap.add_argument("--repeat", type=int, default=3, help="runs of each kind, the minimum kept")
    ap.add_argument("--timeout", type=float, default=600, help="seconds allowed for one run")
    ap.add_argument("--work", help="work directory, kept (default a temporary one, removed)")
    ap.add_argument("--only", action="append", default=[], help="a run's label; only those given")
    args = ap.parse_args()
    if min(args.files, args.parts_files, args.dirs, args.dir_files, args.large_dirs, args.large_files,
           args.large_names, args.repeat) < 1:
        ap.error("counts must be at least 1")
    if not 12 <= args.large_name <= 255:
        ap.error("--large-name must be 12 to 255 bytes")
    builds = [os.path.abspath(q) for q in [args.qarn] + args.against]
    for q in builds:
        if not os.access(q, os.X_OK):
            print("no qarn at %s (build it or give --qarn)" % q, file=sys.stderr)
            return 1
    # Files made in a --work directory are used again by a later run with the same counts.
    counts = "%d %d %d %d %d %d %d\n" % (args.files, args.parts_files, args.dirs, args.dir_files,
                                        args.large_dirs, args.large_files, args.large_name)
    make = True
    if args.work:
        work = os.path.abspath(args.work)
        made = os.path.join(work, "made.txt")
        if os.path.exists(made) and open(made).read() == counts:
            make = False
        else:
            shutil.rmtree(work, ignore_errors=True)
            os.makedirs(work)
    else:
        work = tempfile.mkdtemp(prefix="qarn-gather-")
    try:
        status = measure(args, builds, work, make)
        if args.work and make:
            with open(os.path.join(work, "made.txt"), "w") as f:
                f.write(counts)
        return status
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


def measure(args, builds, work, make):
    runs = []
    for label, argv, cwd, archive, expected in make_runs(args, work, make):
        fits, total = argv_fits([builds[0]] + argv)
        if fits:
            runs.append((label, argv, cwd, archive, expected))
        else:
            print("%s NOT RUN: argv would be %d bytes with the environment, over ARG_MAX"
                  % (label.upper(), total))

    best = {}  # (label, build) -> [seconds, peak KiB]
    failed = {}
    for _ in range(args.repeat):
        for label, argv, cwd, archive, expected in runs:
            for q in builds:
                if (label, q) in failed:
                    continue
                try:
                    seconds, peak = run_once([q] + argv, cwd, archive, expected, args.timeout)
                except (RunFailed, OSError) as e:
                    failed[(label, q)] = str(e)
                    continue
                old = best.get((label, q), [seconds, peak])
                best[(label, q)] = [min(old[0], seconds), None if peak is None else max(old[1], peak)]

    print("files: %d; names with many parts: %d; many directories: %d of %d files; large directories:"
          " %d of %d files with %d-byte names, %d names from each in turn"
          % (args.files, args.parts_files, args.dirs, args.dir_files, args.large_dirs, args.large_files,
             args.large_name, args.large_names))
    for i, q in enumerate(builds):
        print("build %d: %s" % (i, q))
    width = max(len(r[0]) for r in runs) + 1
    print("%-*s %s" % (width, "run", "".join("   build %d: time, peak memory" % i for i in range(len(builds)))))
    for label, *_ in runs:
        cells = []
        for q in builds:
            if (label, q) in failed:
                cells.append("FAILED: %s" % failed[(label, q)])
            else:
                seconds, peak = best[(label, q)]
                cells.append("%8.2f s %8s" % (seconds, "-" if peak is None else "%.1f MB" % (peak / 1024)))
        print("%-*s %s" % (width, label + ":", "   ".join(cells)))

    def ratio(a, b, q):
        if (a, q) in best and (b, q) in best:
            return best[(a, q)][0] / best[(b, q)][0]
        return None

    print("ratios of build 0:")
    for a, b in (("names as arguments", "-r over the directory"), ("names in an @list", "-r over the directory"),
                 ("two directories in turn", "-r over both"),
                 ("two large directories in turn", "two large directories grouped")):
        r = ratio(a, b, builds[0])
        if r is not None:
            print("  %s / %s: %.2f x time (goal at most 2)" % (a, b, r))
    for label in ("names with many parts", "many directories"):
        for i, q in enumerate(builds[1:], 1):
            if (label, builds[0]) in best and (label, q) in best:
                (t0, m0), (t1, m1) = best[(label, builds[0])], best[(label, q)]
                memory = "%.2f x" % (m0 / m1) if m0 and m1 else "-"
                print("  %s, against build %d: %.2f x time (goal at most 1.5), %s peak memory "
                      "(goal at most 2)" % (label, i, t0 / t1, memory))
    for i, q in enumerate(builds[1:], 1):
        label = "large directories named once each"
        if (label, builds[0]) in best and (label, q) in best:
            (t0, m0), (t1, m1) = best[(label, builds[0])], best[(label, q)]
            memory = "%+.1f MB" % ((m0 - m1) / 1024) if m0 and m1 else "-"
            # The peaks are printed in units of 1,024 KiB, so 64 MiB is 64 of them.
            print("  %s, against build %d: %.2f x time (goal at most 1.15), %s peak memory (goal at "
                  "most +64.0 MB)" % (label, i, t0 / t1, memory))
        label = "one large directory named once"
        if (label, builds[0]) in best and (label, q) in best:
            m0, m1 = best[(label, builds[0])][1], best[(label, q)][1]
            memory = "%.2f x" % (m0 / m1) if m0 and m1 else "-"
            print("  %s, against build %d: %s peak memory (goal at most 1.15)" % (label, i, memory))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
