#!/usr/bin/python3
"""The Tk 9 runtime a user gets from `scripts/runtime --download 3.14`,
against CPython's installer layout, under Wine, in one interleaved run.

The user's runtime is emulated end to end: CPython 3.14.3 with Tcl/Tk
9.0.4 (tests/release/real_parts.py lays it out) zipped as the index's
`pythoncore` package, listed in an index whose catalog a throwaway test
root signed, served on 127.0.0.1, and assembled by scripts/runtime, which
leaves out what a windowless Tk application never runs. It is packaged
as it is and with --stdlib-zip; the installer layout is the shared
CPython 3.8.20 (`Lib\\` as folders). All three with --compile-with-runtime
--msi and the same studio, whose app.py reads the counter once a Tk
window is up. Then the user's runtime packaged unsigned, with the
launcher and MSI signed, and with --sign-runtime, for signing's cost.

usage: user_runtime_benchmark.py WORK LAUNCHER INSTALLER_RUNTIME TK9_LAYOUT
                                 BENCH_DRIVER ROUNDS INSTALLS RESULTS

Measured: files and bytes unpacked, the ZIP's and MSI's bytes; from
Quenlow.exe's start to a Tk window, each user layout interleaved with the
installer layout (bench/bench_driver.cpp, A B A B); Wine's msiexec
per-user install and removal, INSTALLS times each, interleaved installer,
user, user zipped; and packaging's time and bytes with and without
--sign-runtime. RESULTS gets a Markdown section for BENCHMARKS.md.
"""
import http.server
import json
import os
import shutil
import statistics
import subprocess
import sys
import threading
import zipfile

import stdlib_zip_benchmark
from real_runtime_benchmark import compiler_prefix, package, unpack
from runtime_layout_benchmark import BENCH_APP, interleaved, median_ms, sizes
from stdlib_zip_benchmark import ratio_line

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.join(ROOT, "tests", "release"))
import parts_fixture  # noqa: E402
import pki as test_pki  # noqa: E402
from quenlow.digest import sha256_of  # noqa: E402

WINE_SUITE = os.path.join(ROOT, "tests", "e2e", "wine-suite")
VERSION = "3.14.3"
LAYOUTS = ("installer", "user", "zipped")
SIGNING_ROUNDS = 3


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *_):
        pass


def signed_index(layout, site, pki):
    """The index's first page URL's folder, served from `site`: one
    pythoncore-3.14-64 entry for `layout` zipped, its catalog signed by
    the test root. Returns (base URL, stop)."""
    package = parts_fixture.zipped(layout, os.path.join(site, VERSION,
                                                        f"python-{VERSION}-amd64.zip"))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                             lambda *a: Quiet(*a, directory=site))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}/"
    page = os.path.join(site, "index-windows.json")
    entry = {"schema": 1, "id": "pythoncore-3.14-64", "sort-version": VERSION,
             "company": "PythonCore", "tag": "3.14-64",
             "url": f"{base}{VERSION}/python-{VERSION}-amd64.zip",
             "hash": {"sha256": sha256_of(package)}}
    parts_fixture.write(page, json.dumps({"versions": [entry]}, indent=1).encode())
    parts_fixture.catalog(pki, [page], page + ".cat")
    return base, server.shutdown


def assemble(work, layout, pki):
    """The user's runtime, as scripts/runtime --download 3.14 makes it."""
    base, stop = signed_index(layout, os.path.join(work, "site"), pki)
    out = os.path.join(work, "user-runtime")
    try:
        ran = subprocess.run([os.path.join(ROOT, "scripts", "runtime"), "--download", "3.14",
                              "--base-url", base, "--cache", os.path.join(work, "cache"),
                              "--out", out, "--trust", pki.root,
                              # The test root signed the catalog; the index's digest
                              # vouches for the package's files, whoever signed them.
                              "--signer", "Quenlow Tests"], capture_output=True,
                             text=True)
    finally:
        stop()
    if ran.returncode != 0:
        sys.exit(f"scripts/runtime --download 3.14 failed:\n{ran.stderr}")
    left_out = [line for line in ran.stdout.splitlines() if line.startswith("left out")]
    return out, left_out


def install_times(outs, work, count):
    """{layout: [(install, removal) seconds]}, interleaved layout by layout."""
    found = {label: [] for label in LAYOUTS}
    for round_number in range(count):
        for label in LAYOUTS:
            found[label].append(stdlib_zip_benchmark.msi_times(
                outs[label][:-4] + ".msi", os.path.join(work, f"msi-{label}-{round_number}")))
    return found


def measure(work, launcher, installer_runtime, layout, driver, rounds, installs):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    pki = test_pki.Pki(os.path.join(work, "pki"))
    user_runtime, left_out = assemble(work, layout, pki)
    studio = os.path.join(work, "studio")
    os.makedirs(studio)
    with open(os.path.join(studio, "app.py"), "w") as app:
        app.write(BENCH_APP)
    prefix = compiler_prefix(work)
    outs = {label: os.path.join(work, label, "Quenlow.zip") for label in LAYOUTS}
    package(installer_runtime, studio, outs["installer"], launcher, prefix,
            "--compile-with-runtime")
    package(user_runtime, studio, outs["user"], launcher, prefix, "--compile-with-runtime")
    package(user_runtime, studio, outs["zipped"], launcher, prefix, "--compile-with-runtime",
            "--stdlib-zip")
    signing = signing_costs(work, user_runtime, studio, launcher, prefix, pki)
    installs_at = {label: unpack(outs[label], os.path.join(work, f"unpacked-{label}", "Quenlow"))
                   for label in LAYOUTS}
    state = os.path.join(work, "wine")
    environment = dict(os.environ, QUENLOW_WINE_STATE=state)
    subprocess.run([WINE_SUITE, "setup"], env=environment, check=True, capture_output=True)
    windows = {}
    try:
        for label in ("user", "zipped"):
            pair = {"a": installs_at["installer"], "b": installs_at[label]}
            interleaved(state, driver, pair, 1, os.path.join(work, f"warm-{label}.txt"),
                        QUENLOW_BENCH_TK="1")
            windows[label] = interleaved(state, driver, pair, rounds,
                                         os.path.join(work, f"tk-window-{label}.txt"),
                                         QUENLOW_BENCH_TK="1")
    finally:
        subprocess.run([WINE_SUITE, "cleanup"], env=environment, capture_output=True)
    msi = install_times(outs, work, installs)
    return {"left_out": left_out, "windows": windows, "msi": msi,
            "unpacked": {label: sizes(installs_at[label]) for label in LAYOUTS},
            "packed": {label: (os.path.getsize(outs[label]),
                               os.path.getsize(outs[label][:-4] + ".msi")) for label in LAYOUTS},
            "signing": signing, "outs": outs}


def signed_count(out):
    """The number of program files the signed release's record lists."""
    with open(out + ".buildinfo") as source:
        for line in source:
            if line.startswith("Signed-Programs: "):
                return int(line.split(": ", 1)[1])
    return 0


def signing_costs(work, runtime, studio, launcher, prefix, pki):
    """{variant: ([seconds], ZIP bytes, MSI bytes)} of packaging `runtime`
    unsigned, with the launcher and MSI signed, and with --sign-runtime,
    SIGNING_ROUNDS times each, interleaved; and "count", the files signed."""
    signing = ["--sign-pkcs12", pki.signer_p12, "--sign-password-file", pki.password_file,
               "--sign-chain", pki.root]
    variants = {"unsigned": [], "launcher and MSI": signing,
                "every program file": signing + ["--sign-runtime"]}
    found = {variant: [[], 0, 0] for variant in variants}
    for round_number in range(SIGNING_ROUNDS):
        for variant, options in variants.items():
            out = os.path.join(work, "signing", f"{round_number}-{variant.replace(' ', '-')}",
                               "Quenlow.zip")
            found[variant][0].append(package(runtime, studio, out, launcher, prefix,
                                             "--compile-with-runtime", *options))
            found[variant][1:] = [os.path.getsize(out), os.path.getsize(out[:-4] + ".msi")]
    found["count"] = signed_count(out)
    return found


def size_row(label, found, index):
    a = found["installer"][index]
    return (f"| {label} | {a:,} | {found['user'][index]:,} | {found['zipped'][index]:,} | "
            f"{found['user'][index] / a:.3f} | {found['zipped'][index] / a:.3f} |")


GOALS = {"files": 0.05, "zip": 0.7, "window": 0.9}


def program_bytes(out):
    """(compressed bytes of the program files, of everything else) in the ZIP."""
    with zipfile.ZipFile(out) as opened:
        infos = opened.infolist()
    programs = sum(info.compress_size for info in infos
                   if info.filename.lower().endswith((".exe", ".dll", ".pyd")))
    return programs, sum(info.compress_size for info in infos) - programs


def goals_lines(found):
    """The zipped user's runtime against the issue's goals, and where its
    ZIP's bytes are."""
    files = found["unpacked"]["zipped"][0] / found["unpacked"]["installer"][0]
    packed = found["packed"]["zipped"][0] / found["packed"]["installer"][0]
    window = statistics.median(b / a for a, b in found["windows"]["zipped"][0])
    (user_programs, user_rest), (installer_programs, installer_rest) = (
        program_bytes(found["outs"][label]) for label in ("zipped", "installer"))
    met = {name: value <= GOALS[name] for name, value in
           (("files", files), ("zip", packed), ("window", window))}
    return [
        f"Against the goals (at most {GOALS['files']} of the installer layout's files, "
        f"{GOALS['zip']} of its ZIP, {GOALS['window']} of its time to a Tk window), the "
        f"zipped user's runtime holds {files:.3f} of the files ({'met' if met['files'] else 'not met'}), "
        f"its ZIP is {packed:.3f} ({'met' if met['zip'] else 'not met'}) and it takes "
        f"{window:.3f} of the time ({'met' if met['window'] else 'not met'}).",
        f"Its program files are {user_programs / 1e6:.1f} MB of the ZIP, against "
        f"{installer_programs / 1e6:.1f} MB in the installer layout's (CPython 3.14's own DLLs,",
        f"OpenSSL 3, and Tcl/Tk 9 with its script libraries inside); the rest is "
        f"{user_rest / 1e6:.1f} MB against {installer_rest / 1e6:.1f} MB.",
        "",
    ]


def signing_rows(signing):
    base = statistics.median(signing["unsigned"][0])
    rows = []
    for variant in ("unsigned", "launcher and MSI", "every program file"):
        times, zip_bytes, msi_bytes = signing[variant]
        rows.append(f"| {variant} | {statistics.median(times):.1f} s | "
                    f"{statistics.median(times) / base:.3f} | {zip_bytes:,} | {msi_bytes:,} |")
    return rows


def section(found):
    unpacked, packed, windows, msi = (found["unpacked"], found["packed"], found["windows"],
                                      found["msi"])
    signing = found["signing"]
    frequency = windows["user"][1]
    lines = [
        "## The user's Tk 9 runtime against the installer layout",
        "",
        "`bench/user_runtime_benchmark.py`: what `scripts/runtime --download 3.14` gives a",
        f"user, emulated: CPython {VERSION} with Tcl/Tk 9.0.4 as `tests/release/real_parts.py`",
        "lays it out, zipped as the index's `pythoncore` package, listed in an index whose",
        "catalog a throwaway root signed, and assembled by `scripts/runtime`, which leaves",
        "out " + "; ".join(line.partition(": ")[2] or line for line in found["left_out"]) + ".",
        "Against the shared CPython 3.8.20 as its installer lays it out. All packaged with",
        "`--compile-with-runtime --msi` and the same studio, and unpacked; the user's runtime",
        "as it is and with `--stdlib-zip`.",
        "",
        "| size | installer layout | user's | user's, `--stdlib-zip` | user's/installer | "
        "zipped/installer |",
        "|---|---|---|---|---|---|",
        size_row("files unpacked", unpacked, 0),
        size_row("bytes unpacked", unpacked, 1),
        size_row("the ZIP's bytes", packed, 0),
        size_row("the MSI's bytes", packed, 1),
        "",
        "| time, against the installer layout | pairs | median | quartiles |",
        "|---|---|---|---|",
        ratio_line("to a Tk window, user's/installer", windows["user"][0]),
        ratio_line("to a Tk window, user's with `--stdlib-zip`/installer", windows["zipped"][0]),
        ratio_line("Wine msiexec per-user install, user's/installer",
                   [(a[0], b[0]) for a, b in zip(msi["installer"], msi["user"])]),
        ratio_line("Wine msiexec per-user install, zipped/installer",
                   [(a[0], b[0]) for a, b in zip(msi["installer"], msi["zipped"])]),
        ratio_line("Wine msiexec removal, user's/installer",
                   [(a[1], b[1]) for a, b in zip(msi["installer"], msi["user"])]),
        ratio_line("Wine msiexec removal, zipped/installer",
                   [(a[1], b[1]) for a, b in zip(msi["installer"], msi["zipped"])]),
        "",
        "To a Tk window, each pair of runs on its own: a median "
        f"{median_ms(windows['user'][0], 0, frequency):.0f} ms (installer layout) and "
        f"{median_ms(windows['user'][0], 1, frequency):.0f} ms (user's), then",
        f"{median_ms(windows['zipped'][0], 0, frequency):.0f} ms and "
        f"{median_ms(windows['zipped'][0], 1, frequency):.0f} ms (user's, `--stdlib-zip`); "
        "Wine's times drift between runs, the ratios within a pair do not.",
        "",
        "Signing: the user's runtime packaged unsigned, with the launcher and the MSI signed,",
        f"and with `--sign-runtime` ({signing['count']} program files signed), by a test key "
        "and no time-stamp server,",
        f"{SIGNING_ROUNDS} times each, interleaved.",
        "",
        "| packaging the user's runtime | median time | ratio | the ZIP's bytes | the MSI's "
        "bytes |",
        "|---|---|---|---|---|",
        *signing_rows(signing),
        "",
        "Wine checks no signature when it loads a DLL, so the start is not measured signed:",
        "what Windows' checks cost at load rests on Microsoft's documentation, not a run.",
        "",
        *goals_lines(found),
    ]
    return lines


def main():
    if len(sys.argv) != 9:
        sys.exit("usage: user_runtime_benchmark.py WORK LAUNCHER INSTALLER_RUNTIME TK9_LAYOUT "
                 "BENCH_DRIVER ROUNDS INSTALLS RESULTS")
    work, launcher, installer_runtime, layout, driver = (os.path.abspath(path)
                                                          for path in sys.argv[1:6])
    rounds, installs, results = int(sys.argv[6]), int(sys.argv[7]), os.path.abspath(sys.argv[8])
    found = measure(work, launcher, installer_runtime, layout, driver, rounds, installs)
    stdlib_zip_benchmark.write_section(results, section(found))


if __name__ == "__main__":
    main()
