#!/usr/bin/python3
"""Tests the runtime's examination in scripts/package: a Tk that will start,
every DLL it needs, the ._pth, the summary line and the bill of materials.

usage: runtime_test.py QUENLOW_EXE STANDIN_INTERPRETER
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import runtime_fixture as fixture

LAUNCHER, STANDIN = (os.path.abspath(path) for path in sys.argv[1:3])
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
VALIDATOR = os.path.join(ROOT, "release", "cyclonedx", "validate.js")
TCL = fixture.TCL_LEVEL


def package(*arguments, epoch="1700000000"):
    environment = dict(os.environ, QUENLOW_EXE=LAUNCHER, SOURCE_DATE_EPOCH=epoch)
    return subprocess.run([os.path.join(ROOT, "scripts", "package"), *arguments],
                          env=environment, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL)


def sha256_of(path):
    with open(path, "rb") as source:
        return hashlib.sha256(source.read()).hexdigest()


def validate(path):
    return subprocess.run(["node", VALIDATOR, path], capture_output=True, text=True)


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
                      f"libcrypto-3.dll {fixture.OPENSSL}, libssl-3.dll {fixture.OPENSSL}, "
                      f"sqlite3.dll {fixture.SQLITE}, vcruntime140.dll 14.38.33135.0; "
                      "1 Python distribution in site-packages", result.stdout)
        bom_path = self.out + ".cdx.json"
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.out))),
                         ["Quenlow.zip", "Quenlow.zip.buildinfo", "Quenlow.zip.cdx.json",
                          "Quenlow.zip.sha256"])
        validated = validate(bom_path)
        self.assertEqual(validated.returncode, 0, validated.stdout + validated.stderr)
        with open(bom_path) as source:
            bom = json.load(source)
        components = {component["name"]: component for component in bom["components"]}
        expected = {
            "CPython": (fixture.PYTHON_VERSION, fixture.PYTHON_DLL,
                        f"cpe:2.3:a:python:python:{fixture.PYTHON_VERSION}:*:*:*:*:*:*:*"),
            "Tcl": (TCL, "DLLs/tcl86t.dll", f"cpe:2.3:a:tcl:tcl:{TCL}:*:*:*:*:*:*:*"),
            "Tk": (TCL, "DLLs/tk86t.dll", f"cpe:2.3:a:tcl:tk:{TCL}:*:*:*:*:*:*:*"),
            "libcrypto-3.dll": (fixture.OPENSSL, "DLLs/libcrypto-3.dll",
                                f"cpe:2.3:a:openssl:openssl:{fixture.OPENSSL}:*:*:*:*:*:*:*"),
            "sqlite3.dll": (fixture.SQLITE, "DLLs/sqlite3.dll",
                            f"cpe:2.3:a:sqlite:sqlite:{fixture.SQLITE}:*:*:*:*:*:*:*"),
        }
        for name, (version, relative, cpe) in expected.items():
            with self.subTest(component=name):
                component = components[name]
                self.assertEqual(component["version"], version)
                self.assertEqual(component["cpe"], cpe)
                self.assertEqual(component["hashes"], [{"alg": "SHA-256",
                                                        "content": sha256_of(self.path(relative))}])
        self.assertNotIn("cpe", components["vcruntime140.dll"])
        launcher = components["Quenlow.exe"]
        self.assertEqual(launcher["hashes"][0]["content"], sha256_of(LAUNCHER))
        self.assertEqual(components["demo_widgets"]["purl"], "pkg:pypi/demo-widgets@1.2.0")
        self.assertEqual(components["demo_widgets"]["licenses"], [{"license": {"name": "MIT"}}])
        self.assertEqual(bom["metadata"]["timestamp"], "2023-11-14T22:13:20Z")
        self.assertEqual(bom["metadata"]["component"]["name"], "Quenlow")
        with open(self.out + ".buildinfo") as record:
            self.assertIn(f"SBOM-SHA256: {sha256_of(bom_path)}\n", record.read())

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
        self.assertEqual(validate(self.out + ".cdx.json").returncode, 1)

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
            ("Tcl 9", lambda: (self.place("DLLs/_tkinter.pyd", fixture.tkinter_pyd(
                tcl="tcl90.dll", tk="tcl9tk90.dll")),
                self.place("DLLs/tcl90.dll", fixture.build_pe("tcl90.dll", version="9.0.1"))),
             ["imports tcl90.dll, Tcl 9.0", "TCL_LIBRARY at runtime/tcl/tcl8.6"]),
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
             "runtime/DLLs/_arm.pyd is built for machine 0xaa64, not x86-64"),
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


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
