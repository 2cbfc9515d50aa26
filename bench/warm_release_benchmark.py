#!/usr/bin/python3
"""A warm release of the example against the same at an earlier commit of
this project, interleaved old, new, old, new: `scripts/release` stage by
stage, then `scripts/release test`, each tree with a project of its own made
by its own `init` (Pillow and click, the pinned CPython 3.13.2 parts, a test
key, the MSI) and a warm cache of its own, filled by one release first.

usage: warm_release_benchmark.py WORK LAUNCHER OLD_ROOT ROUNDS RESULTS [thonny]

With `thonny`, the project is the registry tier's Thonny 5.0.1
(tests/release/real_apps/thonny: its entry point and its test, every
program file signed), and after the warm rounds one pair is timed cold
(an empty cache, no locks) and one after a one-line change to its studio.

OLD_ROOT is a clean work tree of the earlier commit (git worktree add).
RESULTS gets a Markdown section for BENCHMARKS.md: each stage's median,
old and new, and the median of the round-by-round ratios new/old. Exits
with 77, saying why, without the parts.
"""
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "release"))

import real_parts  # noqa: E402
import release_benchmark  # noqa: E402
from release_benchmark import STAGE_TIME, quartiles  # noqa: E402

STAGES = ("lock", "runtime", "package", "verify", "start", "test")


def scripts_release(root, *arguments, cwd=None, **variables):
    ran = subprocess.run([os.path.join(root, "scripts", "release"), *arguments], cwd=cwd,
                         env=dict(os.environ, **variables), capture_output=True, text=True,
                         stdin=subprocess.DEVNULL, timeout=3600)
    if ran.returncode != 0:
        sys.exit(f"{root}: scripts/release {' '.join(arguments)} failed:\n{ran.stdout}"
                 f"{ran.stderr}")
    return ran.stdout


def timed_run(root, project, cache_home):
    began = time.monotonic()
    shown = scripts_release(root, cwd=project, XDG_CACHE_HOME=cache_home)
    stages = {stage: float(seconds) for stage, seconds in STAGE_TIME.findall(shown)}
    stages["release"] = time.monotonic() - began
    began = time.monotonic()
    scripts_release(root, "test", project, XDG_CACHE_HOME=cache_home)
    stages["test"] = time.monotonic() - began
    return stages


def main():
    work, launcher, old_root, rounds, results = sys.argv[1:6]
    application = sys.argv[6] if len(sys.argv) > 6 else "example"
    rounds = int(rounds)
    os.environ["QUENLOW_EXE"] = os.path.abspath(launcher)
    cache, why_not = real_parts.fetch()
    if cache is None:
        print(f"no pinned parts: {why_not}")
        sys.exit(77)
    shutil.rmtree(work, ignore_errors=True)
    trees = {"old": os.path.abspath(old_root), "new": ROOT}
    projects, caches = {}, {}
    for label, root in trees.items():
        folder = os.path.join(work, label)
        os.makedirs(folder)
        projects[label] = release_benchmark.make_project(
            folder, cache, lambda *arguments, root=root: scripts_release(root, *arguments),
            application)
        caches[label] = os.path.join(folder, "warm-cache")
        timed_run(root, projects[label], caches[label])  # the warm cache, the locks
    runs = {"old": [], "new": []}
    for number in range(rounds):
        for label in ("old", "new"):
            runs[label].append(timed_run(trees[label], projects[label], caches[label]))
        print(f"round {number + 1}: old {runs['old'][-1]['release']:.1f} s, new "
              f"{runs['new'][-1]['release']:.1f} s", flush=True)
    changed, cold = {}, {}
    if application == "thonny":
        # Cold: an empty cache and no locks, as a first release on a new
        # machine makes it.
        for label in ("old", "new"):
            for lock in ("pylock.toml", "pylock.test.toml"):
                path = os.path.join(projects[label], lock)
                if os.path.exists(path):
                    os.remove(path)
            empty = os.path.join(work, label, "cold-cache")
            cold[label] = timed_run(trees[label], projects[label], empty)
            shutil.rmtree(empty)
        print(f"cold: old {cold['old']['release']:.1f} s, new {cold['new']['release']:.1f} s",
              flush=True)
        # One line of the studio changed: what compiles and signs again.
        for label in ("old", "new"):
            with open(os.path.join(projects[label], "studio", "app.py"), "a") as app:
                app.write("# one line changed\n")
            changed[label] = timed_run(trees[label], projects[label], caches[label])
        print(f"one line changed: old {changed['old']['release']:.1f} s, new "
              f"{changed['new']['release']:.1f} s", flush=True)
    commit = subprocess.run(["git", "-C", old_root, "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True).stdout.strip()
    subject = "Thonny 5.0.1's" if application == "thonny" else "the example's"
    lines = [f"## A warm release of {subject} project: this tree against the commit before\n",
             f"`bench/warm_release_benchmark.py`: {subject} warm release (`scripts/release`, "
             f"then `scripts/release test`), this tree against {commit}, {rounds} rounds "
             "interleaved old, new. The ratio is new/old, taken round by round.\n",
             "| stage | old median (s) | new median (s) | median new/old | quartiles |",
             "|---|---|---|---|---|"]
    for stage in ("runtime", "package", "verify", "start", "release", "test"):
        old = [run.get(stage) for run in runs["old"]]
        new = [run.get(stage) for run in runs["new"]]
        if None in old or None in new:
            continue
        ratios = [n / o for n, o in zip(new, old)]
        low, middle, high = quartiles(ratios)
        shown = "whole release" if stage == "release" else stage
        lines.append(f"| {shown} | {statistics.median(old):.1f} | {statistics.median(new):.1f} | "
                     f"{middle:.3f} | {low:.3f} – {high:.3f} |")
    if cold:
        lines += ["", "Cold, with an empty cache and no locks, one pair:", "",
                  "| stage | old (s) | new (s) | new/old |", "|---|---|---|---|"]
        for stage in ("lock", "runtime", "package", "verify", "start", "release", "test"):
            if stage in cold["old"] and stage in cold["new"]:
                lines.append(f"| {'whole release' if stage == 'release' else stage} | "
                             f"{cold['old'][stage]:.1f} | {cold['new'][stage]:.1f} | "
                             f"{cold['new'][stage] / cold['old'][stage]:.3f} |")
    if changed:
        lines += ["", "After a one-line change to the studio, one pair:", "",
                  "| stage | old (s) | new (s) | new/old |", "|---|---|---|---|"]
        for stage in ("package", "start", "release", "test"):
            if stage in changed["old"] and stage in changed["new"]:
                lines.append(f"| {'whole release' if stage == 'release' else stage} | "
                             f"{changed['old'][stage]:.1f} | {changed['new'][stage]:.1f} | "
                             f"{changed['new'][stage] / changed['old'][stage]:.3f} |")
    with open(results, "w") as out:
        out.write("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
