#!/usr/bin/python3
"""Signing's cost through jsign against osslsigncode, in one interleaved
run: the user's Tk 9 runtime (CPython 3.14.3 with Tcl/Tk 9.0.4, as
tests/release/real_parts.py lays it out) packaged with --sign-runtime
--msi by a throwaway test key, once unsigned for the base, ROUNDS times
each, A B C A B C.

usage: signing_benchmark.py WORK LAUNCHER TK9_LAYOUT ROUNDS RESULTS

Measured: the packager's time (its median over the rounds, and its
excess over the unsigned packaging); the bytes of the signatures the
archive carries (every program file's certificate table) and the MSI's;
and how many times jsign, and with it the JVM, started for one release.
RESULTS gets a Markdown section for BENCHMARKS.md.
"""
import os
import shutil
import statistics
import sys
import zipfile

from real_runtime_benchmark import package
from user_runtime_benchmark import signed_count

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.join(ROOT, "tests", "release"))
import pki as test_pki  # noqa: E402
from quenlow import authenticode, jsign  # noqa: E402


def signature_bytes(path):
    """The bytes of the certificate tables of the PE files in the ZIP at
    `path`."""
    total = 0
    with zipfile.ZipFile(path) as opened:
        for info in opened.infolist():
            if info.filename.lower().endswith((".exe", ".dll", ".pyd")):
                image = opened.read(info)
                try:
                    total += authenticode.certificate_table(image)[1]
                except ValueError:
                    continue
    return total


def counting_jsign(work):
    """(a program that runs the pinned jsign and counts its starts, the
    count's file)."""
    words, problem = jsign.command()
    if problem:
        sys.exit(problem)
    log = os.path.join(work, "jsign-starts")
    shim = os.path.join(work, "jsign")
    with open(shim, "w") as out:
        out.write(f"#!/bin/sh\necho start >>'{log}'\nexec {' '.join(words)} \"$@\"\n")
    os.chmod(shim, 0o755)
    return shim, log


def starts(log):
    if not os.path.exists(log):
        return 0
    with open(log) as source:
        return len(source.read().splitlines())


def measure(work, launcher, runtime, rounds):
    pki = test_pki.Pki(os.path.join(work, "pki"))
    studio = os.path.join(work, "studio")
    os.makedirs(studio)
    with open(os.path.join(studio, "app.py"), "w") as app:
        app.write("import tkinter\ntkinter.Tk().destroy()\n")
    shim, log = counting_jsign(work)
    # No --compile-with-runtime: Wine never runs, whatever prefix is named.
    prefix = os.path.join(work, "unused-prefix")
    variants = {
        "unsigned": ([], {}),
        "osslsigncode": (["--sign-pkcs12", pki.signer_p12, "--sign-password-file",
                          pki.password_file, "--sign-ca", pki.root, "--sign-runtime"], {}),
        "jsign": (["--sign-store", "pkcs12", "--sign-keystore", pki.signer_p12,
                   "--sign-credential-file", pki.password_file, "--sign-ca", pki.root,
                   "--sign-runtime"], {"QUENLOW_JSIGN": shim}),
    }
    found = {variant: {"seconds": []} for variant in variants}
    for round_number in range(rounds):
        for variant, (options, environment) in variants.items():
            out = os.path.join(work, f"{round_number}-{variant}", "Quenlow.zip")
            before = starts(log)
            found[variant]["seconds"].append(package(runtime, studio, out, launcher, prefix,
                                                     *options, variables=environment))
            found[variant]["jsign starts"] = starts(log) - before
            found[variant]["signatures"] = signature_bytes(out)
            found[variant]["msi"] = os.path.getsize(out[:-4] + ".msi")
            found[variant]["signed"] = signed_count(out)
            shutil.rmtree(os.path.dirname(out))
    return found


def section(found, rounds):
    base = statistics.median(found["unsigned"]["seconds"])
    lines = [
        "## Signing through jsign against osslsigncode",
        "",
        "`bench/signing_benchmark.py`: the user's Tk 9 runtime (CPython 3.14.3 with Tcl/Tk",
        "9.0.4, as `tests/release/real_parts.py` lays it out) packaged with `--msi`, unsigned",
        "and with `--sign-runtime` by a throwaway key file, through osslsigncode and through",
        f"jsign (`--sign-store pkcs12`), {rounds} rounds interleaved.",
        "",
        "| packaging | median | its excess over unsigned | jsign/osslsigncode | program files "
        "signed | signatures' bytes the release added to the ZIP | the MSI's bytes | "
        "jsign started |",
        "|---|---|---|---|---|---|---|---|",
    ]
    excess = {}
    makers = found["unsigned"]["signatures"]
    for variant in ("unsigned", "osslsigncode", "jsign"):
        median = statistics.median(found[variant]["seconds"])
        excess[variant] = median - base
        ratio = ""
        if variant == "jsign":
            ratio = f"{excess['jsign'] / excess['osslsigncode']:.3f}"
        lines.append(f"| {variant} | {median:.1f} s | {excess[variant]:.1f} s | {ratio} | "
                     f"{found[variant]['signed']} | {found[variant]['signatures'] - makers:,} | "
                     f"{found[variant]['msi']:,} | {found[variant].get('jsign starts', 0)} |")
    lines += [
        "",
        "jsign signs all the files of a step in one run: Java starts once for the check of",
        "the key before any work, once for the launcher and all the program files together,",
        "and once for the MSI, which is built after them, whatever their number;",
        "osslsigncode starts once per file. The",
        f"makers' signatures, {makers:,} bytes, are in every variant's ZIP and not counted.",
        "",
    ]
    return "\n".join(lines)


def main(arguments):
    if len(arguments) != 5:
        sys.exit("usage: signing_benchmark.py WORK LAUNCHER TK9_LAYOUT ROUNDS RESULTS")
    work, launcher, runtime, rounds, results = arguments
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    found = measure(work, os.path.abspath(launcher), os.path.abspath(runtime), int(rounds))
    with open(results, "w") as out:
        out.write(section(found, int(rounds)))
    print(section(found, int(rounds)))


if __name__ == "__main__":
    main(sys.argv[1:])
