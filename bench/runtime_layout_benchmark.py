#!/usr/bin/python3
"""Two runtimes against each other, under Wine:

  - the layout: CPython's installer layout (the shared CPython 3.8.20, Lib\\
    as folders) against one that scripts/runtime assembled from the
    embeddable ZIP (CPython 3.13.2, the standard library in python313.zip
    and a ._pth);
  - with --tk9: CPython 3.14.3 with Tcl/Tk 9.0.4, its script libraries
    inside its DLLs and no tcl\\ folder, against the same CPython with Tk
    8.6.15 and its tcl\\ folder (tests/release/real_parts.py lays both out).

usage: runtime_layout_benchmark.py [--tk9] WORK LAUNCHER RUNTIME_A RUNTIME_B
                                   BENCH_DRIVER ROUNDS RESULTS

Both are packaged alike (--compile-with-runtime --msi) with one studio
whose app.py reads the counter at its first line, or, with
QUENLOW_BENCH_TK set, once a Tk window is up. Measured in one run:
  - files, unpacked bytes, the ZIP's and the MSI's bytes;
  - Wine's msiexec per-user install and removal, once each;
  - from just before CreateProcessW of Quenlow.exe to the script's first
    line, and to a Tk window, the two installs interleaved A B A B by
    bench/bench_driver.cpp, so that every ratio is embeddable/installer
    from the same moment of the machine.

RESULTS gets a Markdown section for BENCHMARKS.md.
"""
import os
import shutil
import statistics
import subprocess
import sys
import zipfile

import stdlib_zip_benchmark
from real_runtime_benchmark import (COUNTER_PRELUDE, FIRST_LINE, compiler_prefix,
                                    driver_results, package, unpack)
from stdlib_zip_benchmark import ratio_line

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
from quenlow.wine.prefix import windows_path  # noqa: E402

WINE_SUITE = os.path.join(ROOT, "tests", "e2e", "wine-suite")
# The first line's reading, or, with QUENLOW_BENCH_TK, the moment Tk has
# drawn its root window.
BENCH_APP = COUNTER_PRELUDE + r"""if os.environ.get("QUENLOW_BENCH_TK"):
    import tkinter
    root = tkinter.Tk()
    root.update()
    write("QUENLOW_BENCH_START", counter())
    root.destroy()
else:
""" + "".join("    " + line + "\n" for line in FIRST_LINE.splitlines()) + \
    'write("QUENLOW_BENCH_END", counter())\n'
LABELS = ("a", "b")


def sizes(folder):
    """(files, bytes) under `folder`."""
    found = [os.path.getsize(os.path.join(parent, name))
             for parent, _, names in os.walk(folder) for name in names]
    return len(found), sum(found)


def interleaved(state, driver, installs, rounds, results, **variables):
    """[(A's ticks, B's ticks)] from the launch to the start mark, and the
    counter's frequency."""
    subprocess.run([WINE_SUITE, "run", driver, str(rounds), windows_path(results),
                    *(windows_path(installs[label]) + "\\Quenlow.exe" for label in LABELS)],
                   capture_output=True, text=True, stdin=subprocess.PIPE, check=True,
                   env=dict(os.environ, QUENLOW_WINE_STATE=state, **variables))
    pairs, frequency = driver_results(results)
    return [(a, b) for a, b, _, _ in pairs], frequency


def median_ms(pairs, index, frequency):
    return statistics.median(pair[index] for pair in pairs) * 1000 / frequency


def measure(work, launcher, runtimes, driver, rounds):
    """Each figure for the two `runtimes` (A, B), from one run: {"unpacked":
    {label: (files, bytes)}, "packed": {label: (ZIP bytes, MSI bytes)},
    "starts" and "windows": [(A, B) ticks], "frequency", "msi": {label:
    (install, removal)}, "outs": {label: the ZIP}}."""
    shutil.rmtree(work, ignore_errors=True)
    studio = os.path.join(work, "studio")
    os.makedirs(studio)
    with open(os.path.join(studio, "app.py"), "w") as app:
        app.write(BENCH_APP)
    prefix = compiler_prefix(work)
    runtimes = dict(zip(LABELS, runtimes))
    outs = {label: os.path.join(work, label, "Quenlow.zip") for label in LABELS}
    for label in LABELS:
        package(runtimes[label], studio, outs[label], launcher, prefix, "--compile-with-runtime")
    installs = {label: unpack(outs[label], os.path.join(work, f"unpacked-{label}", "Quenlow"))
                for label in LABELS}
    state = os.path.join(work, "wine")
    environment = dict(os.environ, QUENLOW_WINE_STATE=state)
    subprocess.run([WINE_SUITE, "setup"], env=environment, check=True, capture_output=True)
    try:
        # One round each first: the first start reads every file from disk.
        interleaved(state, driver, installs, 1, os.path.join(work, "warm.txt"))
        starts, frequency = interleaved(state, driver, installs, rounds,
                                        os.path.join(work, "first-line.txt"))
        windows, _ = interleaved(state, driver, installs, rounds,
                                 os.path.join(work, "tk-window.txt"), QUENLOW_BENCH_TK="1")
    finally:
        subprocess.run([WINE_SUITE, "cleanup"], env=environment, capture_output=True)
    return {"msi": {label: stdlib_zip_benchmark.msi_times(outs[label][:-4] + ".msi",
                                                          os.path.join(work, f"wine-{label}"))
                    for label in LABELS},
            "unpacked": {label: sizes(installs[label]) for label in LABELS},
            "packed": {label: (os.path.getsize(outs[label]),
                               os.path.getsize(outs[label][:-4] + ".msi")) for label in LABELS},
            "starts": starts, "windows": windows, "frequency": frequency, "outs": outs}


def row(label, a, b, unit=""):
    return f"| {label} | {a:,}{unit} | {b:,}{unit} | {b / a:.3f} |"


def size_rows(found):
    unpacked, packed = found["unpacked"], found["packed"]
    return [row("files unpacked", unpacked["a"][0], unpacked["b"][0]),
            row("bytes unpacked", unpacked["a"][1], unpacked["b"][1]),
            row("the ZIP's bytes", packed["a"][0], packed["b"][0]),
            row("the MSI's bytes", packed["a"][1], packed["b"][1])]


def time_rows(found):
    msi = found["msi"]
    return [ratio_line("Quenlow.exe started to the script's first line", found["starts"]),
            ratio_line("Quenlow.exe started to a Tk window", found["windows"]),
            ratio_line("Wine msiexec per-user install, once", [(msi["a"][0], msi["b"][0])]),
            ratio_line("Wine msiexec removal, once", [(msi["a"][1], msi["b"][1])])]


def layout_section(found):
    starts, windows, frequency = found["starts"], found["windows"], found["frequency"]
    with zipfile.ZipFile(found["outs"]["b"]) as opened:
        inner = sum(1 for name in opened.namelist() if name.startswith("runtime/Lib/"))
    return [
        "## The runtime's layout: installer against embeddable",
        "",
        "`bench/runtime_layout_benchmark.py`: the shared CPython 3.8.20, laid out as its",
        "installer lays it out (`Lib\\` as folders), against CPython 3.13.2 assembled by",
        "`scripts/runtime` from the embeddable ZIP and the Tk parts pinned in",
        "`tests/release/real-parts.txt` (the standard library in `python313.zip`, a",
        "`._pth`). Both packaged with `--compile-with-runtime --msi`, with the same",
        "studio, and unpacked.",
        "",
        "| size | installer layout | embeddable | embeddable/installer |",
        "|---|---|---|---|",
        *size_rows(found),
        "",
        f"The embeddable runtime's `runtime/Lib/` holds only {inner} entries (`tkinter`",
        "and `site-packages`); its Tcl/Tk script libraries are most of its files.",
        "",
        "| time, embeddable/installer | pairs | median | quartiles |",
        "|---|---|---|---|",
        *time_rows(found),
        "",
        f"In time: a median {median_ms(starts, 0, frequency):.0f} ms (installer layout) and "
        f"{median_ms(starts, 1, frequency):.0f} ms (embeddable) to the first line, and",
        f"{median_ms(windows, 0, frequency):.0f} ms and {median_ms(windows, 1, frequency):.0f} "
        "ms to a Tk window. The two are different CPython versions as",
        "well as different layouts: the figures say what a user gets from each runtime,",
        "not what the layout alone is worth. Wine's file calls are dear, as Windows' are,",
        "and the interpreter's own start is most of either time.",
        "",
    ]


def tk9_section(found):
    starts, windows, frequency = found["starts"], found["windows"], found["frequency"]
    tcl_files = {}
    for label in LABELS:
        with zipfile.ZipFile(found["outs"][label]) as opened:
            tcl_files[label] = sum(1 for name in opened.namelist()
                                   if name.startswith("runtime/tcl/") and not name.endswith("/"))
    return [
        "## Tcl/Tk 9 against Tcl/Tk 8.6, on CPython 3.14",
        "",
        "`bench/runtime_layout_benchmark.py --tk9`: CPython 3.14.3 as",
        "`tests/release/real_parts.py` lays it out, with its own Tk 8.6.15 and the",
        "Foundation's 8.6.15 script libraries in `tcl\\`, against the same interpreter",
        "with 3.14.7's `_tkinter.pyd` and Tcl/Tk 9.0.4, whose script libraries are inside",
        "`tcl90.dll` and `tcl9tk90.dll` and which has no `tcl\\` folder. Both packaged with",
        "`--compile-with-runtime --msi`, with the same studio, and unpacked.",
        "",
        "| size | Tk 8.6 | Tk 9 | Tk 9/Tk 8.6 |",
        "|---|---|---|---|",
        *size_rows(found),
        "",
        f"Tk 8.6's `runtime/tcl/` holds {tcl_files['a']:,} files; Tk 9's holds "
        f"{tcl_files['b']:,}.",
        "",
        "| time, Tk 9/Tk 8.6 | pairs | median | quartiles |",
        "|---|---|---|---|",
        *time_rows(found),
        "",
        f"In time: a median {median_ms(starts, 0, frequency):.0f} ms (Tk 8.6) and "
        f"{median_ms(starts, 1, frequency):.0f} ms (Tk 9) to the first line, and",
        f"{median_ms(windows, 0, frequency):.0f} ms and {median_ms(windows, 1, frequency):.0f} "
        "ms to a Tk window. The first line comes before any Tcl is loaded, so",
        "its ratio shows the two runs alike; the Tk window's includes reading the",
        "script libraries, from files in one and from the DLLs' archives in the other.",
        "",
    ]


def main():
    arguments = sys.argv[1:]
    tk9 = arguments[:1] == ["--tk9"]
    if tk9:
        arguments = arguments[1:]
    if len(arguments) != 7:
        sys.exit("usage: runtime_layout_benchmark.py [--tk9] WORK LAUNCHER RUNTIME_A RUNTIME_B "
                 "BENCH_DRIVER ROUNDS RESULTS")
    work, launcher, runtime_a, runtime_b, driver, results = (
        os.path.abspath(path) for path in arguments[:5] + arguments[6:7])
    found = measure(work, launcher, (runtime_a, runtime_b), driver, int(arguments[5]))
    stdlib_zip_benchmark.write_section(results, tk9_section(found) if tk9 else
                                       layout_section(found))


if __name__ == "__main__":
    main()
