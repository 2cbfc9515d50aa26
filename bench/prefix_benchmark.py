#!/usr/bin/python3
"""A throwaway Wine prefix, as a start, a run or a test of a release makes
one: from nothing by the recipe (wineboot, the fills of Wine's gaps,
regedit, the server's end), against a copy of the pristine template
(quenlow/wine/prefix.py), interleaved in one run.

usage: prefix_benchmark.py WORK RESULTS [ROUNDS]

Run it with WORK on ext4 for the plain copy, and on Btrfs or XFS (a loop
device will do) for the reflink.

RESULTS gets a Markdown section for BENCHMARKS.md.
"""
import os
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
from quenlow.wine import prefix as wine  # noqa: E402


def timed(action):
    began = time.monotonic()
    action()
    return time.monotonic() - began


def main():
    work, results = os.path.abspath(sys.argv[1]), sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    os.makedirs(work, exist_ok=True)
    os.environ["XDG_CACHE_HOME"] = os.path.join(work, "cache")
    os.environ["TMPDIR"] = os.path.join(work, "tmp")
    os.makedirs(os.environ["TMPDIR"], exist_ok=True)
    loader = wine.loader()
    made_at = timed(lambda: wine.template(loader))
    template = wine.template_folder(loader)
    fresh, copied = [], []
    for number in range(rounds):
        target = os.path.join(work, f"fresh-{number}")
        fresh.append(timed(lambda: wine.make_prefix(loader, target)))
        shutil.rmtree(target)
        target = os.path.join(work, f"copy-{number}")
        copied.append(timed(lambda: wine.copy_prefix(template, target)))
        shutil.rmtree(target)
    fresh_median, copy_median = statistics.median(fresh), statistics.median(copied)
    # The file system decides: cp --reflink=auto shares the template's
    # blocks where it has reflinks (Btrfs, XFS), and copies them elsewhere.
    kind = subprocess.run(["stat", "-f", "-c", "%T", work], capture_output=True,
                          text=True).stdout.strip()
    with open(results, "w") as out:
        out.write(
            "## A throwaway Wine prefix: from nothing against a copy of the template\n\n"
            f"`bench/prefix_benchmark.py`, {rounds} rounds interleaved, {wine.version(loader)}, "
            f"WORK on {kind} (`cp --reflink=auto`: a reflink where the file system has "
            f"them, a plain copy elsewhere).\n\n"
            "| prefix | median | runs |\n|---|---|---|\n"
            f"| from nothing by the recipe | {fresh_median:.2f} s | "
            f"{', '.join(f'{value:.2f}' for value in fresh)} |\n"
            f"| a copy of the template | {copy_median:.2f} s | "
            f"{', '.join(f'{value:.2f}' for value in copied)} |\n\n"
            f"A copy takes {copy_median / fresh_median:.3f} of the time from nothing "
            f"({fresh_median / copy_median:.0f}× faster); the template itself, made once, "
            f"took {made_at:.1f} s.\n")
    print(open(results).read())


if __name__ == "__main__":
    main()
