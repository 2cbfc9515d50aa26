#!/usr/bin/python3
"""The installer beside the ZIP, for a runtime of this machine's standard
library and packages: the packager's time and the sizes with and without
--msi, then Wine's msiexec installing and removing the package per user.

usage: installer_benchmark.py WORK STANDIN LAUNCHER RESULTS

RESULTS gets a Markdown section for BENCHMARKS.md. Each figure is one run:
these are costs to know, not goals, and Wine's times are not Windows'.
"""
import os
import shutil
import subprocess
import sys
import sysconfig
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WINE_SUITE = os.path.join(ROOT, "tests", "e2e", "wine-suite")


def make_inputs(folder, standin):
    runtime = os.path.join(folder, "runtime")
    for library in ("tcl8.6", "tk8.6"):
        os.makedirs(os.path.join(runtime, "tcl", library))
    shutil.copy(standin, os.path.join(runtime, "pythonw.exe"))
    ignore = shutil.ignore_patterns("test", "tests", "idle_test", "__pycache__")
    shutil.copytree(sysconfig.get_paths()["stdlib"], os.path.join(runtime, "Lib"),
                    ignore=ignore, symlinks=False, ignore_dangling_symlinks=True,
                    dirs_exist_ok=True)
    for packages in ("/usr/lib/python3/dist-packages",):
        if os.path.isdir(packages):
            shutil.copytree(packages, os.path.join(runtime, "Lib", "site-packages"),
                            ignore=ignore, symlinks=False, ignore_dangling_symlinks=True,
                            dirs_exist_ok=True)
    # Debian's tree holds a few links to elsewhere; the packager refuses links.
    for parent, folders, files in os.walk(runtime):
        for name in folders + files:
            if os.path.islink(os.path.join(parent, name)):
                os.remove(os.path.join(parent, name))
    studio = os.path.join(folder, "studio")
    os.makedirs(studio)
    with open(os.path.join(studio, "app.py"), "w") as app:
        app.write("print('hello')\n")
    return runtime, studio


def timed(command, **keywords):
    start = time.monotonic()
    subprocess.run(command, check=True, capture_output=True, **keywords)
    return time.monotonic() - start


def main():
    work, standin, launcher, results = sys.argv[1:5]
    os.makedirs(work, exist_ok=True)
    runtime, studio = make_inputs(os.path.join(work, "in"), standin)
    files = sum(len(names) for _, _, names in os.walk(runtime))
    environment = dict(os.environ, QUENLOW_EXE=launcher, SOURCE_DATE_EPOCH="1700000000")
    package = [os.path.join(ROOT, "scripts", "package"), "--runtime", runtime, "--studio", studio]
    zip_only = os.path.join(work, "zip", "Quenlow.zip")
    both = os.path.join(work, "msi", "Quenlow.zip")
    for out in (zip_only, both):
        os.makedirs(os.path.dirname(out))
    zip_seconds = timed(package + ["--out", zip_only], env=environment)
    both_seconds = timed(package + ["--out", both, "--msi"], env=environment)
    msi = both[:-4] + ".msi"
    os.environ["QUENLOW_WINE_STATE"] = os.path.join(work, "wine")
    subprocess.run([WINE_SUITE, "setup"], check=True, capture_output=True)
    try:
        target = "Z:" + msi.replace("/", "\\")
        install_seconds = timed([WINE_SUITE, "run", "msiexec", "/i", target, "/qn"])
        remove_seconds = timed([WINE_SUITE, "run", "msiexec", "/x", target, "/qn"])
    finally:
        subprocess.run([WINE_SUITE, "cleanup"], capture_output=True)
    megabytes = 1 << 20
    with open(results, "w") as out:
        out.write(f"""## The installer

`bench/installer_benchmark.py`: a runtime of this machine's standard library
and Debian's Python packages ({files:,} files, tests left out), packaged once
as the ZIP alone and once with `--msi`; then Wine's `msiexec` installs the
package per user and removes it. One run each, so these are costs to know,
not goals, and Wine's times say little about Windows'.

| measure | ZIP | ZIP and MSI |
|---|---|---|
| `scripts/package` | {zip_seconds:.1f} s | {both_seconds:.1f} s |
| size | {os.path.getsize(zip_only) / megabytes:.1f} MiB | MSI {os.path.getsize(msi) / megabytes:.1f} MiB |

| Wine's msiexec, per user | seconds |
|---|---|
| install | {install_seconds:.1f} |
| removal | {remove_seconds:.1f} |
""")


if __name__ == "__main__":
    main()
