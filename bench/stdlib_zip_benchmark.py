#!/usr/bin/python3
"""--stdlib-zip against the folders, on a runtime of this machine's standard
library: the files and folders in the archive, unpacking it with bsdtar
(the engine of Windows' own tar.exe) and unzip, a per-user install and its
removal with Wine's msiexec, and the time to import a fixed set of modules
from the inner archive against the folder; then the inner archive stored
against deflated.

usage: stdlib_zip_benchmark.py WORK STANDIN LAUNCHER ROUNDS RESULTS

Each time is a ratio within one run, zip over folders, with the two
measured in turn, round by round (the installs once each: they take
tens of seconds). RESULTS gets a Markdown section for BENCHMARKS.md.
"""
import os
import shutil
import statistics
import subprocess
import sys
import time
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "release"))
import runtime_fixture  # noqa: E402

WINE_SUITE = os.path.join(ROOT, "tests", "e2e", "wine-suite")
MODULES = "json, email.message, xml.etree.ElementTree, asyncio, tkinter, sqlite3, zipfile"
ZIP_NAME = runtime_fixture.PYTHON_DLL[:-4] + ".zip"


def timed(command, **keywords):
    start = time.monotonic()
    subprocess.run(command, check=True, capture_output=True, **keywords)
    return time.monotonic() - start


def counts(archive):
    with zipfile.ZipFile(archive) as opened:
        names = opened.namelist()
    return sum(not name.endswith("/") for name in names), sum(name.endswith("/") for name in names)


def unpack(tool, archive, folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    command = (["bsdtar", "-xf", archive, "-C", folder] if tool == "bsdtar"
               else ["unzip", "-q", archive, "-d", folder])
    return timed(command)


def import_time(path_entries):
    probe = ("import sys, time; sys.path[:0] = %r; start = time.perf_counter(); import %s; "
             "print(time.perf_counter() - start)" % (path_entries, MODULES))
    ran = subprocess.run([sys.executable, "-B", "-I", "-S", "-c", probe], capture_output=True,
                         text=True, check=True)
    return float(ran.stdout)


def msi_times(msi, state):
    environment = dict(os.environ, QUENLOW_WINE_STATE=state)
    subprocess.run([WINE_SUITE, "setup"], env=environment, check=True, capture_output=True)
    try:
        path = "Z:" + msi.replace("/", "\\")
        install = timed([WINE_SUITE, "run", "msiexec", "/i", path, "/qn"], env=environment)
        remove = timed([WINE_SUITE, "run", "msiexec", "/x", path, "/qn"], env=environment)
    finally:
        subprocess.run([WINE_SUITE, "cleanup"], env=environment, capture_output=True)
    return install, remove


def write_section(results, lines):
    """The benchmark's Markdown section into `results`, and shown."""
    with open(results, "w") as out:
        out.write("\n".join(lines))
    print("\n".join(lines))


def ratio_line(label, pairs):
    ratios = sorted(b / a for a, b in pairs)
    quartiles = statistics.quantiles(ratios, n=4) if len(ratios) > 1 else ratios * 3
    return (f"| {label} | {len(pairs)} | {statistics.median(ratios):.3f} | "
            f"{quartiles[0]:.3f} – {quartiles[-1]:.3f} |")


def main():
    work, standin, launcher, rounds, results = sys.argv[1:6]
    rounds = int(rounds)
    shutil.rmtree(work, ignore_errors=True)
    runtime, studio = os.path.join(work, "runtime"), os.path.join(work, "studio")
    os.makedirs(studio)
    runtime_fixture.write(runtime, "pythonw.exe", open(standin, "rb").read())
    runtime_fixture.coherent_runtime(runtime)
    runtime_fixture.machine_stdlib(runtime)
    with open(os.path.join(studio, "app.py"), "w") as app:
        app.write("print('hello')\n")
    environment = dict(os.environ, QUENLOW_EXE=launcher, SOURCE_DATE_EPOCH="1700000000")
    outs = {}
    for label, options in (("folders", []), ("zip", ["--stdlib-zip"])):
        out = os.path.join(work, label, "Quenlow.zip")
        os.makedirs(os.path.dirname(out))
        subprocess.run([os.path.join(ROOT, "scripts", "package"), "--runtime", runtime,
                        "--studio", studio, "--out", out, "--msi", *options], env=environment,
                       check=True, capture_output=True)
        outs[label] = out
    files = {label: counts(out) for label, out in outs.items()}
    unpacks = {tool: [] for tool in ("bsdtar", "unzip")}
    for _ in range(rounds):
        for tool in unpacks:
            folders = unpack(tool, outs["folders"], os.path.join(work, "unpacked-folders"))
            zipped = unpack(tool, outs["zip"], os.path.join(work, "unpacked-zip"))
            unpacks[tool].append((folders, zipped))
    imports = []
    folder_lib = os.path.join(work, "unpacked-folders", "runtime", "Lib")
    inner = os.path.join(work, "unpacked-zip", "runtime", ZIP_NAME)
    dynload = os.path.join(os.path.dirname(os.__file__), "lib-dynload")
    for _ in range(rounds):
        imports.append((import_time([folder_lib, dynload]), import_time([inner, dynload])))
    # The inner archive deflated instead of stored: size, and import time.
    deflated = os.path.join(work, "deflated.zip")
    with zipfile.ZipFile(inner) as stored, zipfile.ZipFile(deflated, "w", zipfile.ZIP_DEFLATED,
                                                           compresslevel=9) as target:
        for info in stored.infolist():
            data = stored.read(info)
            info.compress_type = zipfile.ZIP_DEFLATED
            target.writestr(info, data)
    deflated_imports = [(import_time([inner, dynload]), import_time([deflated, dynload]))
                        for _ in range(rounds)]
    msi = {label: msi_times(out[:-4] + ".msi", os.path.join(work, f"wine-{label}"))
           for label, out in outs.items()}
    sizes = {label: os.path.getsize(out) for label, out in outs.items()}
    lines = [
        "## Fewer files: `--stdlib-zip`",
        "",
        "`bench/stdlib_zip_benchmark.py`: a runtime of this machine's standard library",
        "(its test suites, `lib-dynload` and `config-*` left out) packaged with `--msi`,",
        "with and without `--stdlib-zip`. Times are ratios zip/folders from one run,",
        "measured in turn round by round; the installs ran once each under Wine.",
        "",
        "| measure | folders | `--stdlib-zip` | ratio |",
        "|---|---|---|---|",
        f"| files in the archive | {files['folders'][0]:,} | {files['zip'][0]:,} | "
        f"{files['zip'][0] / files['folders'][0]:.3f} |",
        f"| folders in the archive | {files['folders'][1]:,} | {files['zip'][1]:,} | "
        f"{files['zip'][1] / files['folders'][1]:.3f} |",
        f"| archive bytes | {sizes['folders']:,} | {sizes['zip']:,} | "
        f"{sizes['zip'] / sizes['folders']:.3f} |",
        f"| Wine msiexec per-user install | {msi['folders'][0]:.1f} s | {msi['zip'][0]:.1f} s | "
        f"{msi['zip'][0] / msi['folders'][0]:.3f} |",
        f"| Wine msiexec removal | {msi['folders'][1]:.1f} s | {msi['zip'][1]:.1f} s | "
        f"{msi['zip'][1] / msi['folders'][1]:.3f} |",
        "",
        "| time, zip/folders | rounds | median | quartiles |",
        "|---|---|---|---|",
        ratio_line("unpack with bsdtar", unpacks["bsdtar"]),
        ratio_line("unpack with unzip", unpacks["unzip"]),
        ratio_line(f"import {MODULES}", imports),
        "",
        "The inner archive deflated instead of stored (level 9): "
        f"{os.path.getsize(deflated):,} bytes against {os.path.getsize(inner):,};",
        "importing the same modules from it, deflated/stored:",
        "",
        "| time, deflated/stored | rounds | median | quartiles |",
        "|---|---|---|---|",
        ratio_line(f"import {MODULES}", deflated_imports),
        "",
    ]
    write_section(results, lines)


if __name__ == "__main__":
    main()
