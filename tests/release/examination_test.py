#!/usr/bin/python3
"""Tests the runtime's examination in scripts/package: a Tk that will start,
every DLL it needs, the ._pth, the summary line and the bill of materials.

usage: examination_test.py QUENLOW_EXE STANDIN_INTERPRETER
"""
import functools
import json
import os
import shutil
import struct
import sys
import tempfile
import unittest
from unittest import mock

import harness
import runtime_fixture as fixture
from harness import sha256_of
from quenlow import sbom, stage_result

LAUNCHER, STANDIN = (os.path.abspath(path) for path in sys.argv[1:3])
TCL = fixture.TCL_LEVEL
package = functools.partial(harness.package, launcher=LAUNCHER)


def read_bytes(path):
    with open(path, "rb") as source:
        return source.read()


def validate(path):
    """Why the bill of materials at `path` is not valid CycloneDX 1.6, by
    CycloneDX's own library, or None."""
    return sbom.validate(path)


class RuntimeTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="quenlow-runtime-")
        self.addCleanup(shutil.rmtree, self.scratch)
        self.runtime = os.path.join(self.scratch, "runtime")
        self.studio = os.path.join(self.scratch, "studio")
        self.out = os.path.join(self.scratch, "out", "Quenlow.zip")
        for folder in (self.runtime, self.studio, os.path.dirname(self.out)):
            os.makedirs(folder)
        shutil.copy(STANDIN, os.path.join(self.runtime, "pythonw.exe"))
        with open(os.path.join(self.studio, "app.py"), "w") as app:
            app.write("import tkinter\n")
        fixture.coherent_runtime(self.runtime)

    def path(self, relative):
        return os.path.join(self.runtime, *relative.split("/"))

    def remove(self, relative):
        os.remove(self.path(relative))

    def place(self, relative, image):
        fixture.place(self.runtime, relative, image)

    def write(self, relative, data):
        fixture.write(self.runtime, relative, data)

    def package(self, *options):
        return package("--runtime", self.runtime, "--studio", self.studio, "--out", self.out,
                       *options)

    def assertRefused(self, result, *phrases):
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertNotIn("Traceback", result.stderr)
        for phrase in phrases:
            self.assertIn(phrase, result.stderr)
        self.assertEqual(os.listdir(os.path.dirname(self.out)), [],
                         "a refusal left something written")

    def refusal_lines(self, result):
        return [line for line in result.stderr.splitlines()
                if line.startswith("scripts/package: ")]


class CoherentRuntime(RuntimeTest):
    def test_packages_with_a_summary_and_a_valid_bill_of_materials(self):
        result = self.package()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(f"runtime: CPython {fixture.PYTHON_VERSION}, Tcl {TCL}, Tk {TCL}; "
                      f"OpenSSL {fixture.OPENSSL}, SQLite {fixture.SQLITE}, Visual C++ runtime "
                      "14.38.33135.0; 1 Python distribution in site-packages", result.stdout)
        bom_path = self.out + ".cdx.json"
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.out))),
                         ["Quenlow.zip", "Quenlow.zip.buildinfo", "Quenlow.zip.cdx.json",
                          "Quenlow.zip.sha256"])
        self.assertIsNone(validate(bom_path))
        with open(bom_path) as source:
            bom = json.load(source)
        components = {component["name"]: component for component in bom["components"]}
        # One component per product, whichever files carry it; the hash is
        # that of the file its version came from.
        expected = {
            "CPython": (fixture.PYTHON_VERSION, fixture.PYTHON_DLL,
                        f"cpe:2.3:a:python:python:{fixture.PYTHON_VERSION}:*:*:*:*:*:*:*",
                        [fixture.PYTHON_DLL, "DLLs/_sqlite3.pyd", "DLLs/_ssl.pyd",
                         "DLLs/_tkinter.pyd", "python3.dll", "pythonw.exe"]),
            "Tcl": (TCL, "DLLs/tcl86t.dll", f"cpe:2.3:a:tcl:tcl:{TCL}:*:*:*:*:*:*:*",
                    ["DLLs/tcl86t.dll"]),
            "Tk": (TCL, "DLLs/tk86t.dll", f"cpe:2.3:a:tcl:tk:{TCL}:*:*:*:*:*:*:*",
                   ["DLLs/tk86t.dll"]),
            "OpenSSL": (fixture.OPENSSL, "DLLs/libcrypto-3.dll",
                        f"cpe:2.3:a:openssl:openssl:{fixture.OPENSSL}:*:*:*:*:*:*:*",
                        ["DLLs/libcrypto-3.dll", "DLLs/libssl-3.dll"]),
            "SQLite": (fixture.SQLITE, "DLLs/sqlite3.dll",
                       f"cpe:2.3:a:sqlite:sqlite:{fixture.SQLITE}:*:*:*:*:*:*:*",
                       ["DLLs/sqlite3.dll"]),
        }
        for name, (version, relative, cpe, files) in expected.items():
            with self.subTest(component=name):
                component = components[name]
                self.assertEqual(component["version"], version)
                self.assertEqual(component["cpe"], cpe)
                self.assertEqual(component["hashes"], [{"alg": "SHA-256",
                                                        "content": sha256_of(self.path(relative))}])
                self.assertEqual([occurrence["location"] for occurrence in
                                  component["evidence"]["occurrences"]],
                                 sorted("runtime/" + file for file in files))
                method = component["evidence"]["identity"][0]["methods"][0]
                self.assertEqual(method["technique"], "binary-analysis")
                self.assertIn(f"runtime/{relative}: {version}", method["value"])
        self.assertNotIn("cpe", components["Visual C++ runtime"])
        needs = {entry["ref"]: entry["dependsOn"] for entry in bom["dependencies"]}
        self.assertEqual(needs["quenlow"], ["cpython", "launcher", "studio"])
        self.assertEqual(needs["cpython"], ["openssl", "sqlite", "tcl", "tk", "vcruntime"])
        self.assertEqual(needs["tk"], ["tcl"])
        self.assertEqual(needs["openssl"], ["vcruntime"])
        self.assertEqual(needs["studio"], ["pypi:demo-widgets@1.2.0"])
        launcher = components["Quenlow.exe"]
        self.assertEqual(launcher["hashes"][0]["content"], sha256_of(LAUNCHER))
        self.assertEqual(components["demo_widgets"]["purl"], "pkg:pypi/demo-widgets@1.2.0")
        self.assertEqual(components["demo_widgets"]["licenses"], [{"license": {"name": "MIT"}}])
        self.assertEqual(bom["metadata"]["timestamp"], "2023-11-14T22:13:20Z")
        self.assertEqual(bom["metadata"]["component"]["name"], "Quenlow")
        with open(self.out + ".buildinfo") as record:
            self.assertIn(f"SBOM-SHA256: {sha256_of(bom_path)}\n", record.read())

    def test_the_visual_cpp_runtime_is_one_product_per_version(self):
        """Two wheels' delvewheel-renamed copies of msvcp140.dll, of a newer
        build than the interpreter's vcruntime140.dll, and one library both
        carry under the same name: each named once."""
        renamed = fixture.build_pe("msvcp140.dll", version="14.42.34438.0",
                                   product="Microsoft Visual C++")
        helper = fixture.build_pe("libhelper.dll", version="2.1.0", product="helper")
        for package, digest in (("numlib", "0123456789abcdef0123456789abcdef"),
                                ("framelib", "fedcba9876543210fedcba9876543210")):
            self.place(f"Lib/site-packages/{package}.libs/msvcp140-{digest}.dll", renamed)
            self.place(f"Lib/site-packages/{package}.libs/libhelper.dll", helper)
        result = self.package()
        self.assertEqual(result.returncode, 0, result.stderr)
        summary = next(line for line in result.stdout.splitlines()
                       if line.startswith("runtime: CPython"))
        self.assertIn("Visual C++ runtime 14.38.33135.0, Visual C++ runtime 14.42.34438.0, "
                      "libhelper.dll 2.1.0;", summary)
        self.assertEqual(summary.count("libhelper.dll"), 1, summary)
        self.assertNotIn("msvcp140-", summary)
        with open(self.out + ".cdx.json") as source:
            bom = json.load(source)
        visual_cpp = {component["version"]: [occurrence["location"] for occurrence in
                                             component["evidence"]["occurrences"]]
                      for component in bom["components"]
                      if component["name"] == "Visual C++ runtime"}
        self.assertEqual(sorted(visual_cpp), ["14.38.33135.0", "14.42.34438.0"])
        self.assertEqual(visual_cpp["14.42.34438.0"], [
            "runtime/Lib/site-packages/framelib.libs/msvcp140-fedcba9876543210fedcba9876543210.dll",
            "runtime/Lib/site-packages/numlib.libs/msvcp140-0123456789abcdef0123456789abcdef.dll"])
        self.assertEqual(len([component for component in bom["components"]
                              if component["name"] == "libhelper.dll"]), 1)
        self.assertIsNone(validate(self.out + ".cdx.json"))

    def test_two_runs_give_the_same_bill_of_materials(self):
        boms = []
        for _ in range(2):
            self.assertEqual(self.package().returncode, 0)
            with open(self.out + ".cdx.json", "rb") as source:
                boms.append(source.read())
        self.assertEqual(boms[0], boms[1])
        # The serial number follows the content: another input, another one.
        self.write("Lib/site-packages/demo_widgets-1.2.0.dist-info/METADATA",
                   b"Metadata-Version: 2.1\nName: demo_widgets\nVersion: 1.2.1\n")
        self.assertEqual(self.package().returncode, 0)
        with open(self.out + ".cdx.json") as source:
            third = json.load(source)
        self.assertNotEqual(third["serialNumber"], json.loads(boms[0])["serialNumber"])

    def test_a_changed_bill_of_materials_does_not_validate(self):
        self.assertEqual(self.package().returncode, 0)
        with open(self.out + ".cdx.json") as source:
            bom = json.load(source)
        bom["components"][0]["hashes"][0]["alg"] = "SHA-257"
        with open(self.out + ".cdx.json", "w") as changed:
            json.dump(bom, changed)
        said = validate(self.out + ".cdx.json")
        self.assertIn("the CycloneDX validator says:", said or "")
        self.assertIn("SHA-257", said)

    def test_pth_that_keeps_the_application_and_site_packages(self):
        self.write(fixture.PYTHON_DLL[:-4] + "._pth",
                   b"python311.zip\r\n.\r\n..\\studio\r\n# comment\r\nimport site\r\n")
        result = self.package()
        self.assertEqual(result.returncode, 0, result.stderr)


class Refusals(RuntimeTest):
    def test_each_refusal_names_the_files_and_versions(self):
        python = fixture.PYTHON_DLL
        cases = [
            ("Tcl DLL missing", lambda: self.remove("DLLs/tcl86t.dll"),
             ["runtime/DLLs/_tkinter.pyd imports tcl86t.dll", "not in runtime/DLLs/ or runtime/",
              "DLL load failed while importing _tkinter"]),
            ("Tcl DLL newer than init.tcl", lambda: self.place("DLLs/tcl86t.dll", fixture.build_pe(
                "tcl86t.dll", version="8.6.15")),
             ["runtime/tcl/tcl8.6/init.tcl requires Tcl 8.6.13", "tcl86t.dll is 8.6.15",
              'version conflict for package "Tcl": have 8.6.15, need exactly 8.6.13']),
            ("tk.tcl from another release", lambda: self.write(
                "tcl/tk8.6/tk.tcl", b"package require -exact Tk 8.6.12\n"),
             ["runtime/tcl/tk8.6/tk.tcl requires Tk 8.6.12", f"tk86t.dll is {TCL}",
              f'have {TCL}, need exactly 8.6.12']),
            ("init.tcl missing", lambda: self.remove("tcl/tcl8.6/init.tcl"),
             ["runtime/tcl/tcl8.6/init.tcl is missing",
              "Can't find a usable init.tcl in the following directories"]),
            ("init.tcl without its requirement", lambda: self.write(
                "tcl/tcl8.6/init.tcl", b"# nothing\n"),
             ['init.tcl has no "package require -exact Tcl X.Y.Z" line']),
            ("Tcl DLL without a version block", lambda: self.place(
                "DLLs/tcl86t.dll", fixture.build_pe("tcl86t.dll")),
             ["runtime/DLLs/tcl86t.dll has no version block"]),
            ("Tcl 8.5", lambda: (self.place("DLLs/_tkinter.pyd", fixture.tkinter_pyd(
                tcl="tcl85t.dll", tk="tk85t.dll")),
                self.place("DLLs/tcl85t.dll", fixture.build_pe("tcl85t.dll", version="8.5.19"))),
             ["imports tcl85t.dll, Tcl 8.5: only Tcl/Tk 8.6", "Tcl and Tk 9"]),
            ("Visual C++ runtime missing", lambda: self.remove("vcruntime140.dll"),
             ["runtime/DLLs/_ssl.pyd imports vcruntime140.dll",
              "runtime/DLLs/libcrypto-3.dll imports vcruntime140.dll",
              f"runtime/{python} imports vcruntime140.dll", "Visual C++ runtime, not of Windows",
              "The code execution cannot proceed because vcruntime140.dll was not found"]),
            ("another interpreter's DLL", lambda: self.place(
                "DLLs/_old.pyd", fixture.build_pe("_old.pyd", imports=["python27.dll"])),
             [f"runtime/DLLs/_old.pyd imports python27.dll, another interpreter's DLL: the "
              f"runtime's is {python}"]),
            ("a truncated DLL", lambda: self.truncate("DLLs/sqlite3.dll"),
             ["runtime/DLLs/sqlite3.dll is truncated"]),
            ("a .pyd that is no PE", lambda: self.write("DLLs/_bad.pyd", b"MZ not really"),
             ["runtime/DLLs/_bad.pyd is not a readable Windows image"]),
            ("an embeddable package's ._pth", lambda: self.write(
                python[:-4] + "._pth", b"python311.zip\r\n.\r\n#import site\r\n"),
             [f"runtime/{python[:-4]}._pth lacks ..\\studio and import site", "safe_path"]),
            ("a ._pth named after pythonw.exe", lambda: self.write(
                "pythonw._pth", b"..\\studio\r\n"),
             ["runtime/pythonw._pth lacks import site"]),
        ]
        for label, change, phrases in cases:
            with self.subTest(case=label), fixture.changed(self.runtime, change):
                self.assertRefused(self.package(), *phrases)

    def truncate(self, relative):
        with open(self.path(relative), "rb") as source:
            data = source.read()
        with open(self.path(relative), "wb") as out:
            out.write(data[:len(data) // 2])

    def test_every_offender_gets_a_line_of_its_own(self):
        self.remove("vcruntime140.dll")
        self.remove("DLLs/tk86t.dll")
        lines = self.refusal_lines(self.package())
        offenders = ["_ssl.pyd imports vcruntime140.dll", "libcrypto-3.dll imports vcruntime140.dll",
                     "libssl-3.dll imports vcruntime140.dll", "_tkinter.pyd imports tk86t.dll"]
        for offender in offenders:
            with self.subTest(offender=offender):
                self.assertEqual(sum(offender in line for line in lines), 1, lines)


class TclTk9(RuntimeTest):
    """Tcl/Tk 9 as CPython 3.14.7 ships it: the script libraries inside the
    DLLs, no tcl/ folder, libtommath.dll and zlib1.dll beside."""

    def setUp(self):
        super().setUp()
        fixture.tk9_runtime(self.runtime)

    def test_accepted_and_named_in_the_summary_and_the_bill_of_materials(self):
        result = self.package()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr.strip(), "")
        level = fixture.TCL9_LEVEL
        self.assertIn(f"Tcl {level}, Tk {level}", result.stdout)
        with open(self.out + ".cdx.json") as source:
            components = {item["name"]: item for item in json.load(source)["components"]}
        self.assertEqual(components["Tcl"]["cpe"], f"cpe:2.3:a:tcl:tcl:{level}:*:*:*:*:*:*:*")
        self.assertEqual(components["Tk"]["cpe"], f"cpe:2.3:a:tcl:tk:{level}:*:*:*:*:*:*:*")
        self.assertEqual(components["libtommath"]["evidence"]["occurrences"],
                         [{"location": "runtime/DLLs/libtommath.dll"}])

    def test_a_library_is_found_past_what_follows_it_as_tcl_finds_it(self):
        # A signature goes after the library; one longer than the 64 KiB
        # that a ZIP reader searches from the end hides nothing from Tcl,
        # which searches the whole file.
        for label, tail in (("a signature", None), ("70,000 bytes", bytes(70000))):
            with self.subTest(after=label):
                library = fixture.tk9_parts()["DLLs/tcl90.dll"]
                self.write("DLLs/tcl90.dll", library)
                self.write("DLLs/tcl90.dll", fixture.signed(self.path("DLLs/tcl90.dll"))
                           if tail is None else library + tail)
                result = self.package()
                self.assertEqual(result.returncode, 0, result.stderr)

    def test_each_refusal_names_the_file_and_the_reason(self):
        parts = fixture.tk9_parts
        cases = [
            ("tcl90.dll stripped of its library", lambda: self.place(
                "DLLs/tcl90.dll", fixture.build_pe("tcl90.dll", imports=[
                    "kernel32.dll", "zlib1.dll", "libtommath.dll"], version=fixture.TCL9_LEVEL)),
             ["runtime/DLLs/tcl90.dll carries no script library that Tcl can read (no ZIP "
              "archive is appended to it)", 'Cannot find a usable init.tcl', "never stripped"]),
            ("tcl90.dll stripped of its library, then signed", lambda: self.write(
                "DLLs/tcl90.dll", fixture.signed(fixture.build_pe("tcl90.dll", imports=[
                    "kernel32.dll", "zlib1.dll", "libtommath.dll"], version=fixture.TCL9_LEVEL))),
             ["runtime/DLLs/tcl90.dll carries no script library that Tcl can read (no ZIP "
              "archive is appended to it)"]),
            ("bytes after the library that Tcl takes for the archive's end", lambda: self.write(
                "DLLs/tcl90.dll", parts()["DLLs/tcl90.dll"] + b"PK\x05\x06" + bytes(40)),
             ["runtime/DLLs/tcl90.dll carries no script library that Tcl can read (the "
              "archive appended to it is empty)"]),
            ("tcl9tk90.dll stripped of its library", lambda: self.place(
                "DLLs/tcl9tk90.dll", fixture.build_pe("tcl9tk90.dll", version=fixture.TCL9_LEVEL)),
             ["runtime/DLLs/tcl9tk90.dll carries no script library", "Can't find a usable "
              "tk.tcl"]),
            ("libtommath.dll missing", lambda: self.remove("DLLs/libtommath.dll"),
             ["runtime/DLLs/tcl90.dll imports libtommath.dll, which is not in runtime/DLLs/ or "
              "runtime/", "runtime/DLLs/_tkinter.pyd imports libtommath.dll",
              "DLL load failed while importing _tkinter"]),
            ("zlib1.dll missing", lambda: self.remove("DLLs/zlib1.dll"),
             ["runtime/DLLs/tcl90.dll imports zlib1.dll, which is not in",
              "DLL load failed while importing _tkinter"]),
            ("_tkinter.pyd from before 3.14.7", lambda: self.write(
                "DLLs/_tkinter.pyd", parts(tkinter_version="3.14.3")["DLLs/_tkinter.pyd"]),
             ["runtime/DLLs/_tkinter.pyd is CPython 3.14.3's, beside Tcl/Tk 9",
              "only from 3.14.7 on"]),
            ("_tkinter.pyd without a version block", lambda: self.place(
                "DLLs/_tkinter.pyd", fixture.tkinter_pyd(tcl="tcl90.dll", tk="tcl9tk90.dll",
                                                         extra=["libtommath.dll"])),
             ["_tkinter.pyd is of no known CPython release"]),
            ("a library for another patch level", lambda: self.write(
                "DLLs/tcl90.dll", parts(library_level="9.0.2")["DLLs/tcl90.dll"]),
             ["runtime/DLLs/tcl90.dll's tcl_library/init.tcl requires Tcl 9.0.2 exactly, but "
              "tcl90.dll is 9.0.4"]),
            ("Tcl/Tk 8.6 left beside", lambda: self.place(
                "tk86t.dll", fixture.build_pe("tk86t.dll", version=TCL)),
             ["the runtime mixes Tcl/Tk versions, Tcl/Tk 8's runtime/tk86t.dll beside Tcl/Tk "
              "9's runtime/DLLs/tcl90.dll, runtime/DLLs/tcl9tk90.dll"]),
        ]
        for label, change, phrases in cases:
            with self.subTest(case=label), fixture.changed(self.runtime, change):
                self.assertRefused(self.package(), *phrases)

    def test_script_library_folders_beside_it_are_warned_about(self):
        """Measured: Tk 9 starts past stale 8.6 folders, so they cost a
        failed read at each start, not the start itself."""
        for folder in ("tcl/tcl8.6", "tcl/tcl9.0"):
            with self.subTest(folder=folder), fixture.changed(self.runtime, lambda: self.write(
                    folder + "/init.tcl", b"package require -exact Tcl 8.6.13\n")):
                result = self.package()
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(f"warning: runtime/{folder} is a script library folder beside "
                              "Tcl/Tk 9's own inside tcl90.dll and tcl9tk90.dll", result.stderr)
                shutil.rmtree(os.path.dirname(self.out))
                os.makedirs(os.path.dirname(self.out))

    def test_nothing_in_the_release_rewrites_the_dlls(self):
        """The libraries are ZIPs appended to the DLLs: any tool that strips
        or rewrites them destroys Tcl/Tk. The archive holds them byte for
        byte."""
        import zipfile
        result = self.package("--stdlib-zip")
        self.assertEqual(result.returncode, 0, result.stderr)
        with zipfile.ZipFile(self.out) as opened:
            for name in ("tcl90.dll", "tcl9tk90.dll", "libtommath.dll", "zlib1.dll"):
                with self.subTest(name=name), open(self.path("DLLs/" + name), "rb") as source:
                    self.assertEqual(opened.read("runtime/DLLs/" + name), source.read())


class Warnings(RuntimeTest):
    def test_warned_and_packaged(self):
        cases = [
            ("no _tkinter", lambda: self.remove("DLLs/_tkinter.pyd"),
             "the runtime has no _tkinter.pyd: the application cannot use Tk"),
            ("a DLL an extension finds itself", lambda: self.place(
                "Lib/site-packages/fast/_core.pyd", fixture.build_pe(
                    "_core.pyd", imports=["libopenblas.dll", fixture.PYTHON_DLL])),
             "runtime/Lib/site-packages/fast/_core.pyd imports libopenblas.dll, which is not in "
             "runtime/Lib/site-packages/fast/ or runtime/ nor part of Windows"),
            ("a delay-loaded DLL", lambda: self.place("DLLs/_lazy.pyd", fixture.build_pe(
                "_lazy.pyd", delay_imports=["libmissing.dll"])),
             "runtime/DLLs/_lazy.pyd delay-loads libmissing.dll"),
            ("a delay-loaded Visual C++ DLL", lambda: self.place(
                "DLLs/_lazyvc.pyd", fixture.build_pe("_lazyvc.pyd", delay_imports=[
                    "VCRUNTIME140_1.dll"])),
             "runtime/DLLs/_lazyvc.pyd delay-loads VCRUNTIME140_1.dll, part of the Visual C++ "
             "runtime"),
            ("an ARM64 extension", lambda: self.write("DLLs/_arm.pyd", fixture.with_machine(
                fixture.build_pe("_arm.pyd"), 0xAA64)),
             "runtime/DLLs/_arm.pyd is built for ARM64 (machine 0xaa64), not x86-64"),
        ]
        for label, change, phrase in cases:
            with self.subTest(case=label), fixture.changed(self.runtime, change):
                result = self.package()
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("warning: " + phrase, result.stderr)
                shutil.rmtree(os.path.dirname(self.out))
                os.makedirs(os.path.dirname(self.out))

    def test_part_of_windows_is_not_warned_about(self):
        self.place("DLLs/_win.pyd", fixture.build_pe("_win.pyd", imports=[
            "KERNEL32.dll", "api-ms-win-crt-heap-l1-1-0.dll", "ext-ms-win-ntuser-window-l1-1-0.dll",
            "WS2_32.dll", "ucrtbase.dll", "python3.dll"]))
        result = self.package()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("_win.pyd", result.stderr)


class DataPrograms(RuntimeTest):
    def test_programs_below_the_top_folder_are_data_and_named_once(self):
        """distutils' installer stubs and pip's launcher stubs are for other
        machines and import DLLs no runtime has; the interpreter never loads
        them. An extension for another machine still is warned about."""
        stub = fixture.build_pe("stub.exe", imports=["MSVCR71.dll"])
        self.write("Lib/distutils/command/wininst-7.1.exe", fixture.with_machine(stub, 0x014C))
        self.write("Lib/site-packages/pip/_vendor/distlib/t32.exe",
                   fixture.with_machine(stub, 0x014C))
        self.write("Lib/site-packages/setuptools/cli-arm64.exe", b"MZ cut short")
        self.write("Lib/site-packages/fast/_x86.pyd", fixture.with_machine(
            fixture.build_pe("_x86.pyd"), 0x014C))
        result = self.package()
        self.assertEqual(result.returncode, 0, result.stderr)
        warnings = [line for line in result.stderr.splitlines() if line.startswith("warning: ")]
        self.assertEqual(warnings, ["warning: runtime/Lib/site-packages/fast/_x86.pyd is built "
                                    "for x86 (machine 0x014c), not x86-64: it cannot load into "
                                    "the x86-64 interpreter"])
        lines = [line for line in result.stdout.splitlines() if "never loads" in line]
        self.assertEqual(lines, ["runtime: 3 program(s) below its top folder are data the "
                                 "interpreter never loads (installer and launcher stubs), not "
                                 "checked as images: cli-arm64.exe, t32.exe, wininst-7.1.exe"])


def cut_points(data):
    """{where: length} of cuts of a real image inside each of its parts, read
    from its own headers."""
    offset = struct.unpack_from("<I", data, 0x3C)[0]
    sections, optional_size = struct.unpack_from("<H12xH", data, offset + 6)
    optional = offset + 24
    table = optional + optional_size
    headers_size = struct.unpack_from("<I", data, optional + 60)[0]
    raw = [struct.unpack_from("<II", data, table + 40 * number + 16) for number in range(sections)]
    first_size, first_raw = raw[0]
    cuts = {"in the MS-DOS header": 32, "in the PE signature": offset + 2,
            "in the file header": offset + 14,
            "in the optional header's standard fields": optional + 20,
            # 372 bytes of the real _ssl.pyd: pefile read this as an image.
            "in the optional header's Windows fields": optional + 76,
            "in the data directories": table - 12, "in the section table": table + 20,
            "in the first section": first_raw + first_size // 2,
            "one byte short of the last section": max(start + size for size, start in raw) - 1}
    if table + sections * 40 < headers_size:
        cuts["after the section table, inside the headers"] = table + sections * 40 + 1
    certificate, certificate_size = struct.unpack_from("<II", data, optional + 112 + 4 * 8)
    if certificate_size:
        cuts["in the certificate table"] = certificate + 8
    return cuts


class MalformedImages(RuntimeTest):
    """Windows' loader refuses an image whose headers declare more than the
    file holds; pefile pads what is missing and parses on."""

    def images(self):
        found = {"a DLL built here": fixture.build_pe("_cut.pyd", imports=["kernel32.dll"])}
        real, _ = fixture.real_runtime()
        if real:
            found["the real _ssl.pyd"] = os.path.join(real, "DLLs", "_ssl.pyd")
        return found

    def test_every_cut_of_a_real_image_is_refused(self):
        from quenlow.runtime.pe import read_pe
        for label, image in self.images().items():
            with open(image, "rb") as source:
                data = source.read()
            self.assertIsNone(read_pe(image)[1], f"{label} itself is refused")
            for where, length in cut_points(data).items():
                with self.subTest(image=label, cut=where, length=length):
                    cut = os.path.join(self.scratch, "cut.pyd")
                    with open(cut, "wb") as out:
                        out.write(data[:length])
                    pe, problem = read_pe(cut)
                    self.assertIsNone(pe)
                    self.assertRegex(problem, "truncated|not a readable Windows image")

    def test_declared_sizes_beyond_the_file_or_image_are_refused_by_name(self):
        image = fixture.build_pe("_bad.pyd", imports=["kernel32.dll"])
        with open(image, "rb") as source:
            data = source.read()
        offset = struct.unpack_from("<I", data, 0x3C)[0]
        optional = offset + 24
        image_size = struct.unpack_from("<I", data, optional + 56)[0]
        directories = optional + 112  # PE32+
        cases = [("a header size beyond the file", optional + 60, len(data) + 1,
                  "its headers declare"),
                 ("an import directory beyond the image", directories + 8, image_size,
                  "IMPORT directory ends past its image"),
                 ("a certificate table beyond the file", directories + 4 * 8, len(data) - 4,
                  "certificate table ends at byte")]
        for label, field, value, phrase in cases:
            with self.subTest(case=label):
                changed = bytearray(data)
                struct.pack_into("<I", changed, field, value)
                if "certificate" in label:
                    struct.pack_into("<I", changed, field + 4, 64)
                elif "import" in label:
                    struct.pack_into("<I", changed, field + 4, 40)
                with fixture.changed(self.runtime, lambda: self.write("DLLs/_bad.pyd",
                                                                      bytes(changed))):
                    result = self.package()
                    self.assertRefused(result, "runtime/DLLs/_bad.pyd", phrase)

    def test_a_cut_image_is_refused_by_the_packager(self):
        def cut():
            with open(self.path("DLLs/_ssl.pyd"), "rb") as source:
                data = source.read()
            self.write("DLLs/_ssl.pyd",
                       data[:cut_points(data)["in the optional header's Windows fields"]])
        with fixture.changed(self.runtime, cut):
            self.assertRefused(self.package(), "runtime/DLLs/_ssl.pyd is truncated: its headers "
                               "and section table end at byte")


WHEEL = "Wheel-Version: 1.0\nGenerator: bdist_wheel\nRoot-Is-Purelib: {pure}\nTag: {tag}\n"


class Distributions(RuntimeTest):
    """site-packages as pip and Windows see it for the runtime, CPython
    {fixture.PYTHON_VERSION} on 64-bit Windows, whatever this machine is."""

    def distribution(self, name, version, tag="py3-none-any", metadata="", files=()):
        folder = f"Lib/site-packages/{name}-{version}.dist-info"
        self.write(f"{folder}/METADATA", (f"Metadata-Version: 2.1\nName: {name}\n"
                                          f"Version: {version}\n{metadata}").encode())
        if tag:
            self.write(f"{folder}/WHEEL", WHEEL.format(pure="true", tag=tag).encode())
        for file in files:
            self.write(f"Lib/site-packages/{file}", b"\x7fELF")
        record = [f"{file},," for file in files] + [f"{name}-{version}.dist-info/METADATA,,"]
        self.write(f"{folder}/RECORD", ("\n".join(record) + "\n").encode())

    def test_what_the_runtime_cannot_load_is_refused(self):
        python = "cp%d%d" % sys.version_info[:2]
        cases = [
            ("a manylinux wheel", dict(tag=f"{python}-{python}-manylinux_2_17_x86_64"),
             "fastlib 1.0 is a wheel for " + f"{python}-{python}-manylinux_2_17_x86_64"),
            ("a macOS wheel", dict(tag=f"{python}-{python}-macosx_11_0_arm64"), "macosx_11_0_arm64"),
            ("a 32-bit Windows wheel", dict(tag=f"{python}-{python}-win32"), "win32, which CPython"),
            ("another interpreter's wheel", dict(tag="cp39-cp39-win_amd64"),
             "cp39-cp39-win_amd64, which CPython " + fixture.PYTHON_VERSION),
            ("a Linux extension in a binary wheel", dict(
                tag=f"{python}-{python}-win_amd64",
                files=["fastlib/_speedups.cpython-311-x86_64-linux-gnu.so"]),
             "fastlib 1.0 holds runtime/Lib/site-packages/fastlib/_speedups.cpython-311-x86_64"),
            ("a macOS extension module in a binary wheel", dict(
                tag=f"{python}-{python}-win_amd64",
                files=["fastlib/_speedups.cpython-313-darwin.so"]),
             "fastlib 1.0 holds runtime/Lib/site-packages/fastlib/_speedups.cpython-313-darwin.so"),
            ("a Linux extension of no known wheel", dict(
                tag=None, files=["fastlib/_speedups.cpython-311-x86_64-linux-gnu.so"]),
             "an extension for Linux or macOS that Windows cannot load"),
            ("Requires-Python excluding the runtime", dict(metadata="Requires-Python: >=3.99\n"),
             f"fastlib 1.0 requires Python >=3.99, but the runtime is {fixture.PYTHON_VERSION}"),
        ]
        for label, options, phrase in cases:
            with self.subTest(case=label), fixture.changed(
                    self.runtime, lambda: self.distribution("fastlib", "1.0", **options)):
                self.assertRefused(self.package(), phrase)

    def test_what_the_runtime_loads_is_packaged_without_a_word(self):
        python = "cp%d%d" % sys.version_info[:2]
        self.distribution("purelib", "2.0", metadata="Requires-Python: >=3.6\n")
        self.distribution("binlib", "3.0", tag=f"{python}-{python}-win_amd64")
        self.distribution("abilib", "4.0", tag="cp37-abi3-win_amd64")
        self.distribution("multilib", "5.0", tag="py2.py3-none-any")
        result = self.package()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("warning:", result.stderr)

    def test_other_platforms_binaries_in_a_wheel_are_data_named_once(self):
        """A wheel that carries every platform's build of a library and
        loads the one that fits: sounddevice's win_amd64 wheel with
        PortAudio for macOS, x86, ARM64 and x86-64, and tkinterdnd2's pure
        wheel with tkdnd for Linux and macOS. Nothing loads the others, so
        each wheel gets one line, no warning, and every file is kept."""
        dll = fixture.build_pe("libportaudio.dll")
        portaudio = "_sounddata/portaudio-binaries/"
        self.distribution("sounddata", "0.5.6", tag="py3-none-win_amd64", files=[
            portaudio + "libportaudio.dylib", portaudio + "libportaudio32bit.dll",
            portaudio + "libportaudioarm64.dll", portaudio + "libportaudio64bit.dll"])
        for name, machine in (("libportaudio32bit.dll", 0x014C),
                              ("libportaudioarm64.dll", 0xAA64)):
            self.write(f"Lib/site-packages/{portaudio}{name}", fixture.with_machine(dll, machine))
        self.write(f"Lib/site-packages/{portaudio}libportaudio64bit.dll", read_bytes(dll))
        carried = ["dnd/tkdnd/linux-x64/libtkdnd2.10.3.so", "dnd/tkdnd/osx-arm64/libtkdnd.dylib",
                   "dnd/tkdnd/linux-x64-tcl9/libtcl9tkdnd2.10.3.so"]
        self.distribution("dndlib", "0.7.0", files=carried)
        result = self.package()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("warning:", result.stderr)
        lines = [line for line in result.stdout.splitlines() if "nothing in the runtime loads" in line]
        self.assertEqual(lines, [
            "runtime: dndlib 0.7.0 carries 3 binaries for other systems or machines, data that "
            "nothing in the runtime loads (the package loads the one for the machine it runs "
            "on): libtcl9tkdnd2.10.3.so (Linux), libtkdnd2.10.3.so (Linux), libtkdnd.dylib "
            "(macOS)",
            "runtime: sounddata 0.5.6 carries 3 binaries for other systems or machines, data "
            "that nothing in the runtime loads (the package loads the one for the machine it "
            "runs on): libportaudio.dylib (macOS), libportaudio32bit.dll (x86), "
            "libportaudioarm64.dll (ARM64)"])
        import zipfile
        with zipfile.ZipFile(self.out) as opened:
            names = opened.namelist()
        for file in carried + [portaudio + name for name in (
                "libportaudio.dylib", "libportaudio32bit.dll", "libportaudioarm64.dll",
                "libportaudio64bit.dll")]:
            self.assertIn(f"runtime/Lib/site-packages/{file}", names)

    def test_a_dll_for_another_machine_that_an_extension_imports_is_refused(self):
        """The same DLL is no data once a PE of the runtime imports it:
        the importer cannot load."""
        python = "cp%d%d" % sys.version_info[:2]
        self.distribution("fastlib", "1.0", tag=f"{python}-{python}-win_amd64",
                          files=["fastlib/_core.pyd", "fastlib/libhelper.dll"])
        self.write("Lib/site-packages/fastlib/_core.pyd", read_bytes(fixture.build_pe(
            "_core.pyd", imports=["libhelper.dll", fixture.PYTHON_DLL])))
        self.write("Lib/site-packages/fastlib/libhelper.dll", fixture.with_machine(
            fixture.build_pe("libhelper.dll"), 0x014C))
        self.assertRefused(self.package(), (
            "runtime/Lib/site-packages/fastlib/_core.pyd imports "
            "runtime/Lib/site-packages/fastlib/libhelper.dll, which is built for x86 (machine "
            "0x014c), not x86-64: Windows cannot load it into the x86-64 interpreter, so "
            "_core.pyd cannot load either"))

    def test_unmet_requirements_are_warned_about_as_pip_check_does(self):
        """Markers are evaluated for the runtime on Windows: what only
        Linux, another Python or an extra needs is not required."""
        self.distribution("app-core", "1.0", metadata="".join(
            f"Requires-Dist: {requirement}\n" for requirement in (
                "missing-dep>=1", "demo-widgets>=2", "Demo_Widgets>=1.0",
                'linux-only; sys_platform == "linux"', 'old-python; python_version < "3"',
                'tester; extra == "test"', 'windows-only; sys_platform == "win32"')))
        result = self.package()
        self.assertEqual(result.returncode, 0, result.stderr)
        warnings = sorted(line for line in result.stderr.splitlines()
                          if line.startswith("warning: "))
        self.assertEqual(warnings, [
            "warning: app-core 1.0 has requirement demo-widgets>=2, but demo-widgets 1.2.0 is "
            "installed",
            "warning: app-core 1.0 requires missing-dep, which is not installed",
            "warning: app-core 1.0 requires windows-only, which is not installed"])


MFC_FAILURE = ("it is part of the Visual C++ runtime, not of Windows, so on a clean Windows "
               "\"import {module}\" fails with \"DLL load failed while importing {last}: The "
               "specified module could not be found\"")


class ExtensionsInSitePackages(RuntimeTest):
    """A package's extension that needs a DLL a clean Windows lacks fails
    only when it is imported: pywin32's MFC modules beside win32api."""

    def setUp(self):
        super().setUp()
        site = "Lib/site-packages"
        self.write(f"{site}/pywin32.pth", b"# .pth file for the PyWin32 extensions\nwin32\n"
                   b"win32\\lib\nPythonwin\nimport pywin32_bootstrap\n")
        for relative, imports in (("pythonwin/win32ui.pyd", ["mfc140u.dll", "kernel32.dll"]),
                                  ("win32comext/mapi/mapi.pyd", ["MSVCP140.dll"]),
                                  ("win32comext/mapi/exchange.pyd", ["MSVCP140.dll"]),
                                  ("win32/win32api.pyd", ["kernel32.dll", "vcruntime140.dll"])):
            self.place(f"{site}/{relative}", fixture.build_pe(
                relative.rpartition("/")[2], imports=[fixture.PYTHON_DLL, *imports]))

    def findings(self, result, kind):
        return sorted(line for line in result.stderr.splitlines()
                      if line.startswith(kind + "runtime/Lib/site-packages/"))

    def test_a_module_is_refused_only_when_the_application_needs_it(self):
        win32ui = ("runtime/Lib/site-packages/pythonwin/win32ui.pyd imports mfc140u.dll, which "
                   "is not in runtime/Lib/site-packages/pythonwin/ or runtime/: "
                   + MFC_FAILURE.format(module="win32ui", last="win32ui"))
        mapi = ("runtime/Lib/site-packages/win32comext/mapi/mapi.pyd imports MSVCP140.dll, "
                "which is not in runtime/Lib/site-packages/win32comext/mapi/ or runtime/: "
                + MFC_FAILURE.format(module="win32comext.mapi.mapi", last="mapi"))
        exchange = mapi.replace("mapi.pyd", "exchange.pyd").replace(
            "mapi.mapi", "mapi.exchange").replace("importing mapi", "importing exchange")
        hint = ("; add Microsoft's DLLs with scripts/runtime --visual-cpp-runtime, or leave it "
                "if the application never imports it")
        cases = [
            ("by default, warnings", [], [], [exchange, mapi, win32ui]),
            ("a needed module", ["--needed-module", "win32ui"], [win32ui], [exchange, mapi]),
            ("a needed package", ["--needed-module", "win32comext.mapi"], [exchange, mapi],
             [win32ui]),
            ("a name that is only a prefix", ["--needed-module", "win32comext.ma"], [],
             [exchange, mapi, win32ui]),
            ("--strict", ["--strict"], [exchange, mapi, win32ui], []),
        ]
        for number, (label, options, refused, warned) in enumerate(cases):
            with self.subTest(case=label):
                self.out = os.path.join(self.scratch, f"out-{number}", "Quenlow.zip")
                os.makedirs(os.path.dirname(self.out))
                result = self.package(*options)
                if refused:
                    self.assertRefused(result)
                    self.assertEqual(self.findings(result, "scripts/package: "),
                                     sorted(f"scripts/package: {line}" for line in refused))
                else:
                    self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.findings(result, "warning: "),
                                 sorted(f"warning: {line}{hint}" for line in warned))

    def test_a_needed_module_that_is_not_there_is_named(self):
        result = self.package("--needed-module", "win32print")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("warning: --needed-module win32print: no extension module in "
                      "site-packages is win32print or in it, so nothing is checked for it",
                      result.stderr)
        # Run as scripts/release's package stage, the advice names the
        # project file's keys, which is what that user writes.
        handed = os.path.join(self.scratch, "package.result.json")
        self.out = os.path.join(self.scratch, "as-a-stage", "Quenlow.zip")
        os.makedirs(os.path.dirname(self.out))
        with mock.patch.dict(os.environ, {stage_result.VARIABLE: handed}):
            result = self.package("--needed-module", "win32print")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("warning: needed-module 'win32print' in the project file: no extension "
                      "module in site-packages is win32print or in it", result.stderr)
        self.assertIn("; add Microsoft's DLLs with visual-cpp-runtime = [...] in the project "
                      "file, or leave it if the application never imports it", result.stderr)

    def test_a_wheels_own_dll_folder_is_where_its_dlls_are_found(self):
        """delvewheel's layout: numpy.libs/ beside numpy/, added by the
        package with os.add_dll_directory before its extensions load."""
        site = "Lib/site-packages"
        blas = "libscipy_openblas64_-4e39871015dc1470c682dc512497ee22.dll"
        extension = "numpy/_core/_multiarray_umath.cp313-win_amd64.pyd"
        self.place(f"{site}/{extension}", fixture.build_pe("_multiarray_umath.pyd", imports=[
            fixture.PYTHON_DLL, blas]))
        missing = (f"warning: runtime/{site}/{extension} imports {blas}, which is not in "
                   f"runtime/{site}/numpy/_core/ or runtime/ nor part of Windows")

        def record(name, files):
            self.write(f"{site}/{name}-1.0.dist-info/METADATA",
                       f"Metadata-Version: 2.1\nName: {name}\nVersion: 1.0\n".encode())
            self.write(f"{site}/{name}-1.0.dist-info/RECORD",
                       "".join(f"{file},,\n" for file in files).encode())

        cases = [
            ("in the wheel's .libs, by its RECORD", "numpy.libs", "numpy", False),
            ("in the package's .libs, with no RECORD", "numpy.libs", None, False),
            ("in another wheel's .libs", "scipy.libs", "scipy", True),
            ("in a .libs that no wheel installed", "other.libs", None, True),
        ]
        for label, folder, owner, warned in cases:
            def lay_out():
                self.place(f"{site}/{folder}/{blas}", fixture.build_pe(blas))
                if owner:
                    record("numpy", [extension] + ([f"{folder}/{blas}"] if owner == "numpy"
                                                   else []))
                if owner and owner != "numpy":
                    record(owner, [f"{folder}/{blas}"])
            with self.subTest(case=label), fixture.changed(self.runtime, lay_out):
                result = self.package()
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(missing in result.stderr, warned, result.stderr)
                shutil.rmtree(os.path.dirname(self.out))
                os.makedirs(os.path.dirname(self.out))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
