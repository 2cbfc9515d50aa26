#!/usr/bin/python3
"""scripts/release on the example, stage by stage, then scripts/release
test on its release, with a cold cache and a warm one, interleaved cold,
warm, cold, warm.

The project is examples/studio made by `scripts/release init`, with Pillow
and click from PyPI, the CPython 3.13 parts pinned in
tests/release/real-parts.txt, a test key and the MSI. A cold run starts
from an empty $XDG_CACHE_HOME (so the pinned uv and every wheel are
fetched again) and no pylock.toml; a warm run keeps both, as a second
release does. Each stage's time is the one scripts/release prints, and the
ratio cold/warm is taken round by round. `test` is scripts/release test's
whole run, timed here: a cold one locks the tests' group again
(pylock.test.toml removed) and fetches pytest; a warm one keeps both.

usage: release_benchmark.py WORK LAUNCHER ROUNDS RESULTS

RESULTS gets a Markdown section for BENCHMARKS.md. Exits with 77, saying
why, without the parts.
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "release"))

import real_parts  # noqa: E402

STAGES = ("lock", "runtime", "package", "verify", "start", "test")
STAGE_TIME = re.compile(r"^== (\w+): done in (\d+\.\d) s$", re.MULTILINE)
DEPENDENCIES = '    "pillow==11.3.0",\n    "click==8.1.8",\n'


PACKAGES_TEST = """\
import tkinter

import click
from PIL import Image, ImageTk


def test_pillow_draws_into_tk_and_click_is_there():
    root = tkinter.Tk()
    try:
        photo = ImageTk.PhotoImage(Image.new("RGB", (8, 8), "red"))
        assert (photo.width(), photo.height()) == (8, 8)
        assert click.style("x", fg="red") != "x"
    finally:
        root.destroy()
"""


def scripts_release(*arguments, cwd=None, **variables):
    ran = subprocess.run([os.path.join(ROOT, "scripts", "release"), *arguments], cwd=cwd,
                         env=dict(os.environ, **variables), capture_output=True, text=True,
                         stdin=subprocess.DEVNULL, timeout=3600)
    if ran.returncode != 0:
        sys.exit(f"scripts/release {' '.join(arguments)} failed:\n{ran.stdout}{ran.stderr}")
    return ran.stdout


def make_project(work, cache, release=None, application=None):
    """The benchmark's project in `work`, made by `init` through `release`
    (scripts/release of a tree, by default this one's): the example with
    Pillow and click and a test of them, or with `application` ("thonny")
    the registry tier's Thonny 5.0.1 (tests/release/real_apps/thonny), every
    program file signed. Both on the pinned 3.13 parts, with a test key."""
    release = release or scripts_release
    thonny = application == "thonny"
    project = os.path.join(work, "thonny-release" if thonny else "project")
    embeddable = real_parts.files_of(cache, "python-embed", "3.13", os.path.join(work, "embed"))
    tcltk = real_parts.installed_tcltk(cache, os.path.join(work, "tk"))
    release("init", project)
    tests = os.path.join(project, "tests")
    shutil.rmtree(tests)
    os.makedirs(tests)
    if thonny:
        sources = os.path.join(ROOT, "tests", "release", "real_apps", "thonny")
        shutil.copy(os.path.join(sources, "app.py"), os.path.join(project, "studio", "app.py"))
        shutil.copy(os.path.join(sources, "test_workbench.py"), tests)
    else:
        shutil.copy(os.path.join(ROOT, "tests", "release", "pillow_app.py"),
                    os.path.join(project, "studio", "app.py"))
        with open(os.path.join(tests, "test_packages.py"), "w") as out:
            out.write(PACKAGES_TEST)
    key_lines = "".join(line + "\n" for line in release(
        "test-key", os.path.join(work, "key")).splitlines() if " = " in line)
    path = os.path.join(project, "pyproject.toml")
    with open(path) as source:
        text = source.read()
    # The pinned parts are CPython 3.13's; init writes the newest line.
    text = re.sub(r'(?m)^python = "[0-9.]+"$', 'python = "3.13"', text)
    parts = f'embeddable = "{embeddable}"\ntcltk = "{tcltk}"\n{key_lines}'
    text = text.replace('    # "pillow",\n', '    "thonny==5.0.1",\n' if thonny else DEPENDENCIES)
    text = text.replace("msi = true\n", f"msi = false\n{parts}sign-runtime = true\n" if thonny
                        else f"msi = true\n{parts}")
    with open(path, "w") as out:
        out.write(text)
    return project


def timed_run(project, cache_home):
    """{stage: seconds} of one scripts/release run and the scripts/release
    test run after it."""
    shown = scripts_release(cwd=project, XDG_CACHE_HOME=cache_home)
    stages = {stage: float(seconds) for stage, seconds in STAGE_TIME.findall(shown)}
    began = time.monotonic()
    scripts_release("test", project, XDG_CACHE_HOME=cache_home)
    stages["test"] = time.monotonic() - began
    return stages


def quartiles(values):
    if len(values) < 2:
        return values[0], values[0], values[0]
    return statistics.quantiles(values, n=4, method="inclusive")


def main():
    work, launcher, rounds, results = sys.argv[1:5]
    rounds = int(rounds)
    os.environ["QUENLOW_EXE"] = os.path.abspath(launcher)
    cache, why_not = real_parts.fetch()
    if cache is None:
        print(f"no pinned parts: {why_not}")
        sys.exit(77)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    project = make_project(work, cache)
    warm_cache = os.path.join(work, "warm-cache")
    timed_run(project, warm_cache)  # fills the warm cache and writes the lock
    lock = os.path.join(project, "pylock.toml")
    kept_lock = os.path.join(work, "pylock.toml")
    shutil.copy(lock, kept_lock)
    test_lock = os.path.join(project, "pylock.test.toml")
    kept_test_lock = os.path.join(work, "pylock.test.toml")
    shutil.copy(test_lock, kept_test_lock)
    cold, warm = [], []
    for number in range(rounds):
        cold_cache = os.path.join(work, f"cold-cache-{number}")
        os.remove(lock)
        os.remove(test_lock)
        cold.append(timed_run(project, cold_cache))
        shutil.rmtree(cold_cache)
        shutil.copy(kept_lock, lock)
        shutil.copy(kept_test_lock, test_lock)
        warm.append(timed_run(project, warm_cache))
        print(f"round {number + 1}: cold {sum(cold[-1].values()):.1f} s, "
              f"warm {sum(warm[-1].values()):.1f} s", flush=True)
    lines = ["## scripts/release, stage by stage, and scripts/release test\n",
             "`bench/release_benchmark.py`: `scripts/release` on `examples/studio` made a project",
             "by `init`, with Pillow and click from PyPI, the pinned CPython 3.13.2 parts, a",
             "test key and the MSI, then `scripts/release test` on its release (one test of",
             "Pillow in Tk, with pytest). A cold run has an empty `$XDG_CACHE_HOME` and neither",
             "`pylock.toml` nor `pylock.test.toml`, so the pinned uv and every wheel are",
             "fetched and locked again; a warm run keeps them, as the next release does. Cold",
             "and warm runs alternate, and the ratios are taken round by round; the warm",
             "run's seconds are for scale. `start` is the start stage, its Wine prefix made",
             "each time; `test` the whole `scripts/release test` run.\n",
             "| stage | rounds | median cold/warm | quartiles | warm median (s) |",
             "|---|---|---|---|---|"]
    for stage in STAGES + ("all",):
        pairs = [(sum(c.values()), sum(w.values())) if stage == "all" else
                 (c.get(stage), w.get(stage)) for c, w in zip(cold, warm)]
        if stage == "lock":
            # A warm run with its lock locks nothing: the cold run's lock is its own cost.
            seconds = [c for c, _ in pairs if c is not None]
            if seconds:
                q1, q2, q3 = quartiles(seconds)
                lines.append(f"| lock (cold only, s) | {len(seconds)} | {q2:.1f} s | "
                             f"{q1:.1f} – {q3:.1f} s | not run |")
            continue
        ratios = [c / w for c, w in pairs if c and w]
        q1, q2, q3 = quartiles(ratios)
        warm_median = statistics.median(w for _, w in pairs if w)
        lines.append(f"| {stage} | {len(ratios)} | {q2:.3f} | {q1:.3f} – {q3:.3f} | "
                     f"{warm_median:.1f} |")
    with open(results, "w") as out:
        out.write("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
