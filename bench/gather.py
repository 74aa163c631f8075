#!/usr/bin/env python3
"""Times how qarn gathers many small files: names as arguments, names in an @list, and -r.

Makes --files files (default 50,000) of one short line each in WORK/files (--work, default a
fresh temporary directory that is removed afterwards) and times three ways of storing them all
with `qarn -s4 -y -q`, each writing its archive into WORK, outside the files' directory:

  names as arguments     the sorted names as the shell's * would give them, run in WORK/files
  names in an @list      the same names, one a line, in WORK/names.lst, run in WORK/files
  -r over the directory  `qarn -s4 -y -q -r r.zip files`, run in WORK (the stored names then
                         begin with files/)

Before the first run the size of the argument list is checked against the kernel's ARG_MAX; if
it would not fit, the first run is left out and the script says so. Each run is repeated
--repeat times, in turn with the others, and the minimum wall time is kept. Every run must exit
0 within --timeout seconds and leave an archive of exactly the files made (checked with zipfile).
The times are printed with each ratio to the -r time; the goal is each ratio at most 2 at
50,000 files.

    bench/gather.py [--qarn build/qarn] [--files 50000] [--repeat 3] [--timeout 600] [--work DIR]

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

GOAL_RATIO = 2.0
GOAL_FILES = 50000
POINTER = 8  # bytes of each argv and envp pointer the kernel counts
MAX_ARG_STRLEN = 131072  # the kernel's limit on one argument


class RunFailed(Exception):
    pass


def make_files(directory, count):
    width = len(str(count))
    names = ["f%0*d.txt" % (width, i) for i in range(1, count + 1)]
    os.makedirs(directory)
    for i, name in enumerate(names, 1):
        with open(os.path.join(directory, name), "w") as f:
            f.write("line %d of the gathering test\n" % i)
    return sorted(names)


def argv_bytes(argv, env):
    """Bytes the kernel counts against ARG_MAX for this argv and environment."""
    strings = [os.fsencode(a) for a in argv]
    strings += [os.fsencode(k) + b"=" + os.fsencode(v) for k, v in env.items()]
    return sum(len(s) + 1 + POINTER for s in strings) + 2 * POINTER, max(len(s) + 1 for s in strings)


def run_once(argv, cwd, archive, expected, timeout):
    if os.path.exists(archive):
        os.remove(archive)
    start = time.perf_counter()
    try:
        done = subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=timeout)
    except subprocess.TimeoutExpired:
        raise RunFailed("timed out after %g s" % timeout)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        tail = (done.stdout + done.stderr).decode(errors="replace").strip()[-500:]
        raise RunFailed("exit status %d%s" % (done.returncode, ": " + tail if tail else ""))
    if not os.path.exists(archive):
        raise RunFailed("no archive written")
    with zipfile.ZipFile(archive) as z:
        stored = z.namelist()
    if len(stored) != len(expected):
        raise RunFailed("archive holds %d members, expected %d" % (len(stored), len(expected)))
    if set(stored) != expected:
        missing = sorted(expected - set(stored))[:3]
        raise RunFailed("archive members differ from the files made, e.g. %s missing" % missing)
    return seconds


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--qarn", default=os.path.join(root, "build", "qarn"))
    ap.add_argument("--files", type=int, default=GOAL_FILES, help="number of files to make")
    ap.add_argument("--repeat", type=int, default=3, help="runs of each kind, the minimum kept")
    ap.add_argument("--timeout", type=float, default=600, help="seconds allowed for one run")
    ap.add_argument("--work", help="work directory, kept (default a temporary one, removed)")
    args = ap.parse_args()
    if args.files < 1 or args.repeat < 1:
        ap.error("--files and --repeat must be at least 1")
    qarn = os.path.abspath(args.qarn)
    if not os.access(qarn, os.X_OK):
        print("no qarn at %s (build it or give --qarn)" % qarn, file=sys.stderr)
        return 1

    if args.work:
        work = os.path.abspath(args.work)
        os.makedirs(work, exist_ok=True)
        for entry in ("files", "names.lst", "args.zip", "list.zip", "r.zip"):
            path = os.path.join(work, entry)
            if os.path.isdir(path):
                shutil.rmtree(path)
            elif os.path.exists(path):
                os.remove(path)
    else:
        work = tempfile.mkdtemp(prefix="qarn-gather-")
    try:
        return measure(args, qarn, work)
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


def measure(args, qarn, work):
    files = os.path.join(work, "files")
    names = make_files(files, args.files)
    listfile = os.path.join(work, "names.lst")
    with open(listfile, "w") as f:
        f.write("\n".join(names) + "\n")
    options = ["-s4", "-y", "-q"]
    plain = set(names)

    runs = []  # (label, argv, cwd, archive, expected members)
    arg_argv = [qarn] + options + ["../args.zip"] + names
    total, longest = argv_bytes(arg_argv, os.environ)
    arg_max = os.sysconf("SC_ARG_MAX")
    if total <= arg_max and longest <= MAX_ARG_STRLEN:
        print("argv of the first run: %d bytes with the environment, ARG_MAX %d" % (total, arg_max))
        runs.append(("names as arguments", arg_argv, files, os.path.join(work, "args.zip"), plain))
    else:
        print("NAMES AS ARGUMENTS NOT RUN: argv would be %d bytes with the environment, over "
              "ARG_MAX of %d bytes" % (total, arg_max))
    runs.append(("names in an @list", [qarn] + options + ["../list.zip", "@../names.lst"], files,
                 os.path.join(work, "list.zip"), plain))
    runs.append(("-r over the directory", [qarn] + options + ["-r", "r.zip", "files"], work,
                 os.path.join(work, "r.zip"), {"files/" + n for n in names}))

    best = {}
    failed = {}
    for _ in range(args.repeat):
        for label, argv, cwd, archive, expected in runs:
            if label in failed:
                continue
            try:
                seconds = run_once(argv, cwd, archive, expected, args.timeout)
            except (RunFailed, OSError) as e:
                failed[label] = str(e)
                continue
            best[label] = min(best.get(label, seconds), seconds)

    print("files: %d" % args.files)
    width = max(len(label) for label, *_ in runs) + 1
    r_label = runs[-1][0]
    r_time = best.get(r_label)
    ratios = []
    for label, *_ in runs:
        head = "%-*s" % (width, label + ":")
        if label in failed:
            print("%s FAILED: %s" % (head, failed[label]))
        elif label == r_label:
            print("%s %.2f s" % (head, best[label]))
        elif r_time:
            ratios.append(best[label] / r_time)
            print("%s %.2f s  (%.2f x -r)" % (head, best[label], ratios[-1]))
        else:
            print("%s %.2f s" % (head, best[label]))
    verdict = ""
    if ratios and not failed:
        verdict = "; here %s" % ("met" if max(ratios) <= GOAL_RATIO else "not met")
        if args.files != GOAL_FILES:
            verdict += " at %d files" % args.files
    print("goal: each ratio at most %g at %d files%s" % (GOAL_RATIO, GOAL_FILES, verdict))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
