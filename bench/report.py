#!/usr/bin/python3
"""Turns the bench's raw figures into BENCHMARKS.md.

usage: report.py RUNS LAUNCH_RESULTS LOGIC_JSON SIZE_TXT STARTUP_RESULTS
"""
import json
import statistics
import sys

runs, launch_path, logic_path, size_path, startup_path = sys.argv[1:6]


def quartiles(values):
    q1, q2, q3 = statistics.quantiles(values, n=4, method="inclusive")
    return q1, q2, q3


pairs = [tuple(int(x) for x in line.split())
         for line in open(launch_path) if line.strip() and not line.startswith("#")]
start_ratios = [a / b for a, b, _, _ in pairs]
end_ratios = [a / b for _, _, a, b in pairs]
size = {" ".join(line.split()[:-2]): int(line.split()[-2])
        for line in open(size_path) if line.split()[-1] == "bytes"}
logic = json.load(open(logic_path))
rounds = [tuple(float(x) for x in line.split())
          for line in open(startup_path) if line.strip() and not line.startswith("#")]

out = []
out.append("# Benchmarks\n")
out.append("All figures come from one run of `scripts/bench %s`, which regenerates this file." % runs)
out.append("These machines are noisy, so launch times are given only as ratios against a")
out.append("reference measured in the same run, interleaved A B A B, pair by pair.\n")
out.append("## Launch overhead under Wine\n")
out.append("A is `Quenlow.exe`; B is `bench/reference_launcher.cpp`, the least possible")
out.append("launcher: it derives the interpreter's path, calls CreateProcessW and waits.")
out.append("Both start the same stand-in interpreter, which reads QueryPerformanceCounter")
out.append("first thing; the driver reads it just before CreateProcessW.\n")
out.append("| measure | pairs | median A/B | quartiles A/B |")
out.append("|---|---|---|---|")
for name, ratios in [("start to interpreter start", start_ratios),
                     ("interpreter end to launcher end", end_ratios)]:
    q1, q2, q3 = quartiles(ratios)
    out.append(f"| {name} | {len(ratios)} | {q2:.3f} | {q1:.3f} – {q3:.3f} |")
out.append("")
out.append("Earlier measurements, kept for the reasons behind the design (same bench):")
out.append("a launcher that imported msvcrt.dll to end through its `exit` gave medians of")
out.append("1.044 (30 pairs) and 1.068 (40 pairs) for the start, and 1.18 to 1.26 for the")
out.append("end; without that import, 0.993 and 1.001. Importing user32.dll statically")
out.append("was measured at about 1.35.\n")
out.append("## Start-up from the unpacked archive\n")
out.append("`bench/startup_benchmark.py`: a runtime made of this machine's own interpreter")
out.append("and standard library (its tests left out), compiled the usual way, and an")
out.append("application of 40 generated modules without caches, packaged with")
out.append("`scripts/package` and unpacked with `unzip`, which applies the archive's times")
out.append("as local time. Each start imports asyncio, json, email, http.client,")
out.append("argparse, logging, unittest, xml.dom.minidom, decimal, zipfile, tarfile,")
out.append("sqlite3, urllib.request, inspect, dataclasses and typing with `-B -I`; the")
out.append("five starts run in turn in every round, and the ratios are taken round by")
out.append("round against the folders before packaging (the application's caches there")
out.append("compiled the usual way).\n")
out.append("| start | rounds | median unpacked/before | quartiles |")
out.append("|---|---|---|---|")
for name, ratios in [
        ("standard set, runtime with fresh caches", [r[1] / r[0] for r in rounds]),
        ("with the application, packaged as it is", [r[3] / r[2] for r in rounds]),
        ("with the application, packaged with `--compile-with`", [r[4] / r[2] for r in rounds])]:
    q1, q2, q3 = quartiles(ratios)
    out.append(f"| {name} | {len(ratios)} | {q2:.3f} | {q1:.3f} – {q3:.3f} |")
out.append("")
out.append("Kept for the reason behind the design: with the packager that stored caches")
out.append("as they were, every cache looked stale after unpacking, and the standard set")
out.append("measured 3.16 on these inputs (15 rounds), and 6 to 8 with the full standard")
out.append("library and its tests.\n")
out.append("## Image size\n")
out.append("Measured with `scripts/image-size dist/Quenlow.exe`.\n")
out.append("| part | bytes |")
out.append("|---|---|")
for key in ["total", "resources", "outside resources"]:
    out.append(f"| {key} | {size[key]:,} |")
out.append("")
out.append("## Pure logic\n")
out.append("Google Benchmark (`bench/logic_benchmark.cpp`, release build on the host),")
out.append("up to the largest inputs the launcher accepts. Each is fitted to O(N).\n")
out.append("| benchmark | N | time | per character |")
out.append("|---|---|---|---|")
fits = {}
for bench in logic["benchmarks"]:
    name = bench["name"]
    if bench.get("aggregate_name") == "BigO":
        fits[bench["run_name"]] = (bench["cpu_coefficient"], bench["big_o"])
        continue
    if "aggregate_name" in bench:
        continue
    base, n = name.rsplit("/", 1)
    n = int(n)
    ns = bench["cpu_time"] * {"ns": 1, "us": 1e3, "ms": 1e6}[bench["time_unit"]]
    out.append(f"| {base} | {n:,} | {ns/1000:.2f} µs | {ns/n:.3f} ns |")
out.append("")
out.append("| benchmark | fitted | coefficient (ns per character) |")
out.append("|---|---|---|")
for bench in logic["benchmarks"]:
    if bench.get("aggregate_name") == "RMS":
        base = bench["run_name"]
        coefficient, big_o = fits[base]
        out.append(f"| {base} | {big_o}, RMS {bench['rms']*100:.0f}% | {coefficient:.3f} |")
# The installer's and --stdlib-zip's sections, written by their own benchmarks.
for section in sys.argv[6:]:
    with open(section) as written:
        out += ["", written.read().rstrip("\n")]
print("\n".join(out))
