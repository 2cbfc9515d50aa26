#!/usr/bin/python3
"""The real runtime under Wine: a CPython for Windows packaged with
--compile-with-runtime, with and without --stdlib-zip.

usage: real_runtime_benchmark.py WORK LAUNCHER RUNTIME BENCH_DRIVER ROUNDS RESULTS

Measured in one run:
  - the launcher's cost: from just before CreateProcessW to the script's
    first line, Quenlow.exe against pythonw.exe started directly with the
    same options and script, and from the script's last line to the end of
    what was started (bench/bench_driver.cpp, interleaved A B A B);
  - start-up imports, --stdlib-zip against folders, the two run in turn
    round by round;
  - Wine's msiexec per-user install and removal, folders against
    --stdlib-zip (once each: they take tens of seconds);
  - the packager's time with and without --compile-with-runtime, and the
    first-time making of the compiler's Wine prefix.

RESULTS gets a Markdown section for BENCHMARKS.md.
"""
import os
import shutil
import statistics
import subprocess
import sys
import time
import zipfile

import stdlib_zip_benchmark
from stdlib_zip_benchmark import ratio_line, timed

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
from quenlow.wine import prefix as release_wine  # noqa: E402
from quenlow.wine.prefix import windows_path  # noqa: E402

WINE_SUITE = os.path.join(ROOT, "tests", "e2e", "wine-suite")
MODULES = "tkinter, json, email.message, sqlite3, asyncio"
# The bench's studio/app.py. Its first line reads the clock through time,
# a built-in module. CPython 3.8's perf_counter counts from an origin of
# its own, so once ctypes is imported the counter and the clock are read
# together (FIRST_LINE), and the first reading is turned into the counter's
# ticks, which the driver compares with its own. counter() reads
# QueryPerformanceCounter; write() puts a reading where the driver's
# variable says.
COUNTER_PRELUDE = r"""import time; first = time.perf_counter_ns()
import ctypes, os
kernel32 = ctypes.windll.kernel32
def counter():
    value = ctypes.c_int64()
    kernel32.QueryPerformanceCounter(ctypes.byref(value))
    return value.value
frequency = ctypes.c_int64()
kernel32.QueryPerformanceFrequency(ctypes.byref(frequency))
def write(variable, value):
    with open(os.environ[variable], "w", encoding="utf-16-le") as out:
        out.write(str(value))
"""
FIRST_LINE = r"""now_ticks, now = counter(), time.perf_counter_ns()
write("QUENLOW_BENCH_START", now_ticks - (now - first) * frequency.value // 1_000_000_000)
"""
BENCH_APP = COUNTER_PRELUDE + FIRST_LINE + 'write("QUENLOW_BENCH_END", counter())\n'
IMPORT_PROBE = ("import time; start = time.perf_counter(); import %s; "
                "print(time.perf_counter() - start)" % MODULES)


def package(runtime, studio, out, launcher, prefix, *options, variables=None):
    """The packager's time for one archive, in seconds; `variables` are
    added to its environment."""
    os.makedirs(os.path.dirname(out), exist_ok=True)
    environment = dict(os.environ, QUENLOW_EXE=launcher, SOURCE_DATE_EPOCH="1700000000",
                       WINEPREFIX=prefix, **(variables or {}))
    return timed([os.path.join(ROOT, "scripts", "package"), "--runtime", runtime,
                  "--studio", studio, "--out", out, "--msi", *options], env=environment)


def compiler_prefix(work):
    """The Wine prefix, made under `work`, in which --compile-with-runtime
    compiles; exits saying why when it cannot be made."""
    prefix = os.path.join(work, "compiler-prefix")
    os.environ["WINEPREFIX"] = prefix
    problem = release_wine.ensure_prefix(release_wine.loader())
    del os.environ["WINEPREFIX"]
    if problem:
        sys.exit(problem)
    return prefix


def unpack(archive, folder):
    shutil.rmtree(folder, ignore_errors=True)
    with zipfile.ZipFile(archive) as opened:
        opened.extractall(folder)
    return folder


def wine(state, *arguments):
    return subprocess.run([WINE_SUITE, "run", *arguments], capture_output=True, text=True,
                          stdin=subprocess.PIPE, check=True,
                          env=dict(os.environ, QUENLOW_WINE_STATE=state))


def import_time(state, install):
    """Seconds the real interpreter takes to import MODULES from `install`,
    measured inside it. Its standard handles are pipes: Wine 8's CPython
    cannot start on a file's."""
    ran = wine(state, windows_path(os.path.join(install, "runtime", "python.exe")),
               "-E", "-s", "-B", "-c", IMPORT_PROBE)
    return float(ran.stdout)


def launch_ratios(state, driver, install, rounds, results):
    """Pairs (direct, launcher) of ticks to the first line and from the
    last line to the end, and the counter's frequency."""
    root = windows_path(install)
    direct = (f'"{root}\\runtime\\pythonw.exe" -E -s -B "{root}\\studio\\app.py"')
    wine(state, driver, str(rounds), windows_path(results), root + "\\Quenlow.exe", direct)
    pairs, frequency = driver_results(results)
    return [(b, a) for a, b, _, _ in pairs], [(b, a) for _, _, a, b in pairs], frequency


def driver_results(results):
    """bench_driver's lines (aStart bStart aEnd bEnd, in ticks) and the
    counter's frequency, from its results file."""
    with open(results) as source:
        lines = source.read().splitlines()
    pairs = [tuple(int(x) for x in line.split()) for line in lines
             if line.strip() and not line.startswith("#")]
    frequency = next(int(line.split()[-1]) for line in lines if line.startswith("# frequency"))
    return pairs, frequency


def main():
    work, launcher, runtime, driver, results = (os.path.abspath(path) for path in
                                                sys.argv[1:5] + sys.argv[6:7])
    rounds = int(sys.argv[5])
    shutil.rmtree(work, ignore_errors=True)
    studio = os.path.join(work, "studio")
    os.makedirs(studio)
    with open(os.path.join(studio, "app.py"), "w") as app:
        app.write(BENCH_APP)
    prefix = os.path.join(work, "compiler-prefix")
    os.environ["WINEPREFIX"] = prefix
    started = time.monotonic()
    problem = release_wine.ensure_prefix(release_wine.loader())
    boot = time.monotonic() - started
    del os.environ["WINEPREFIX"]
    if problem:
        sys.exit(problem)
    uncompiled = package(runtime, studio, os.path.join(work, "plain", "Quenlow.zip"), launcher,
                         prefix)
    outs = {label: os.path.join(work, label, "Quenlow.zip") for label in ("folders", "zip")}
    packaging = {label: package(runtime, studio, out, launcher, prefix, "--compile-with-runtime",
                                *(["--stdlib-zip"] if label == "zip" else []))
                 for label, out in outs.items()}
    installs = {label: unpack(out, os.path.join(work, f"unpacked-{label}", "Quenlow"))
                for label, out in outs.items()}
    state = os.path.join(work, "wine")
    environment = dict(os.environ, QUENLOW_WINE_STATE=state)
    subprocess.run([WINE_SUITE, "setup"], env=environment, check=True, capture_output=True)
    try:
        starts, ends, frequency = launch_ratios(state, driver, installs["folders"], rounds,
                                     os.path.join(work, "launch.txt"))
        import_time(state, installs["folders"])  # the first start reads every file from disk
        import_time(state, installs["zip"])
        imports = [(import_time(state, installs["folders"]), import_time(state, installs["zip"]))
                   for _ in range(rounds)]
    finally:
        subprocess.run([WINE_SUITE, "cleanup"], env=environment, capture_output=True)
    msi = {label: stdlib_zip_benchmark.msi_times(out[:-4] + ".msi",
                                                 os.path.join(work, f"wine-{label}"))
           for label, out in outs.items()}
    files = {label: stdlib_zip_benchmark.counts(out) for label, out in outs.items()}
    through, direct = (statistics.median(pair[index] for pair in starts) * 1000 / frequency
                       for index in (1, 0))
    imported = {label: statistics.median(pair[index] for pair in imports) * 1000
                for index, label in enumerate(("folders", "zip"))}
    lines = [
        "## The real runtime under Wine",
        "",
        "`bench/real_runtime_benchmark.py`: the shared CPython 3.8.20 for Windows (Tcl/Tk",
        "8.6.9) packaged with `--compile-with-runtime --msi`, with and without",
        "`--stdlib-zip`, unpacked, and started under Wine.",
        "",
        "| time, Quenlow.exe/pythonw.exe started directly | pairs | median | quartiles |",
        "|---|---|---|---|",
        ratio_line("start to the script's first line", starts),
        ratio_line("script's last line to the end", ends),
        "",
        f"In time: a median {through:.0f} ms from CreateProcessW to the script's first line",
        f"through `Quenlow.exe`, against {direct:.0f} ms for `pythonw.exe` started directly:",
        "the launcher's cost is the one more process Wine starts, and the interpreter's",
        "own start is most of either.",
        "",
        f"| time, zip/folders ({files['zip'][0]:,} files against {files['folders'][0]:,}) "
        "| rounds | median | quartiles |",
        "|---|---|---|---|",
        ratio_line(f"import {MODULES}, inside the interpreter", imports),
        ratio_line("Wine msiexec per-user install", [msi["folders"][:1] + msi["zip"][:1]]),
        ratio_line("Wine msiexec removal", [msi["folders"][1:] + msi["zip"][1:]]),
        "",
        f"The imports took a median {imported['folders']:.0f} ms from the folders and "
        f"{imported['zip']:.0f} ms from",
        "`python38.zip`. The earlier figure for `--stdlib-zip`, 1.135 (zip slower), came from",
        "this machine's Linux Python on a Linux file system, where a lookup that misses is",
        "cheap. Under Wine, as on Windows, every file call goes through the Windows file",
        "API and is dear, and from folders the interpreter lists each folder it imports",
        "from and opens each module's files, while the archive is one file whose index is",
        "read once: the Wine figure, from the Windows interpreter itself, is the one that",
        "tells a user more. Only a Windows machine gives the real one.",
        "",
        "| `scripts/package --msi`, once each | seconds |",
        "|---|---|",
        f"| without compiling | {uncompiled:.1f} |",
        f"| `--compile-with-runtime` | {packaging['folders']:.1f} |",
        f"| `--compile-with-runtime --stdlib-zip` | {packaging['zip']:.1f} |",
        f"| making the compiler's Wine prefix, first time only | {boot:.1f} |",
        "",
    ]
    stdlib_zip_benchmark.write_section(results, lines)


if __name__ == "__main__":
    main()
