#!/usr/bin/python3
"""Tests scripts/package --stdlib-zip on a runtime with this machine's
standard library: fewer files, nothing lost, every package with data
still a folder, identical runs, and the archive importing with this
machine's interpreter as the launcher runs it (-B), with CPython's own
path calculation run on the packaged layout.

usage: stdlib_zip_test.py QUENLOW_EXE STANDIN_INTERPRETER
"""
import functools
import importlib.util
import os
import shutil
import struct
import subprocess
import sys
import sysconfig
import tempfile
import unittest
import zipfile

import harness
import runtime_fixture as fixture
from quenlow.packager import stdlib_zip

LAUNCHER, STANDIN = (os.path.abspath(path) for path in sys.argv[1:3])
package = functools.partial(harness.package, launcher=LAUNCHER)
ZIP_NAME = fixture.PYTHON_DLL[:-4] + ".zip"
# Where the runtime's caches say their sources were: no path here.
WINDOWS_LIB = "C:\\Python%d%d\\Lib" % sys.version_info[:2]
# What --stdlib-zip leaves out of this machine's library by default, below
# runtime/Lib/: no windowless Tk application runs it.
LEFT_OUT = ("idlelib/", "turtledemo/", "ensurepip/", "__phello__/", "venv/scripts/")


def library_files(archive):
    """The files of an outer archive under runtime/Lib, and the inner
    archive counted as one."""
    with zipfile.ZipFile(archive) as opened:
        return [name for name in opened.namelist() if not name.endswith("/") and (
            name.startswith("runtime/Lib/") or name == "runtime/" + ZIP_NAME)]


class StdlibZip(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="quenlow-stdlib-zip-")
        cls.runtime = os.path.join(cls.scratch, "runtime")
        cls.studio = os.path.join(cls.scratch, "studio")
        os.makedirs(cls.studio)
        os.makedirs(cls.runtime)
        shutil.copy(STANDIN, os.path.join(cls.runtime, "pythonw.exe"))
        with open(os.path.join(cls.studio, "app.py"), "w") as app:
            app.write("import tkinter\n")
        fixture.coherent_runtime(cls.runtime)
        fixture.machine_stdlib(cls.runtime, compiled_as=WINDOWS_LIB)
        cls.outputs = {}
        for label, options in (("folders", []), ("zip", ["--stdlib-zip"]),
                               ("zip more", ["--stdlib-zip", "--zip-package", "pydoc_data",
                                             "--zip-package", "tkinter"]),
                               ("zip keeping idlelib", ["--stdlib-zip", "--keep", "idlelib"])):
            out = os.path.join(cls.scratch, label.replace(" ", "-"), "Quenlow.zip")
            os.makedirs(os.path.dirname(out))
            made = package("--runtime", cls.runtime, "--studio", cls.studio, "--out", out,
                           *options)
            assert made.returncode == 0, made.stderr
            cls.outputs[label] = (out, made.stdout)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def inner(self, label):
        """The path of the inner archive, extracted from the outer one."""
        out, _ = self.outputs[label]
        folder = os.path.join(self.scratch, "unpacked-" + label.replace(" ", "-"))
        if not os.path.isdir(folder):
            with zipfile.ZipFile(out) as opened:
                opened.extractall(folder)
        return os.path.join(folder, "runtime", ZIP_NAME)

    def test_far_fewer_files_and_fewer_still_with_zip_package(self):
        folders = len(library_files(self.outputs["folders"][0]))
        zipped = len(library_files(self.outputs["zip"][0]))
        more = len(library_files(self.outputs["zip more"][0]))
        self.assertGreaterEqual(folders / zipped, 2.5, (folders, zipped))
        self.assertLess(more, zipped)
        self.assertIn(f"into runtime/{ZIP_NAME}", self.outputs["zip"][1])

    def test_nothing_is_lost_and_every_package_with_data_stays_a_folder(self):
        out, report = self.outputs["zip"]
        with zipfile.ZipFile(out) as opened:
            outer = set(opened.namelist())
        with zipfile.ZipFile(self.inner("zip")) as opened:
            inner = set(opened.namelist())
        lib = os.path.join(self.runtime, "Lib")
        # Counted with their caches, which go with them.
        left_out = {}
        for parent, _, files in os.walk(lib):
            relative = os.path.relpath(parent, lib).replace(os.sep, "/") + "/"
            unneeded = next((prefix for prefix in LEFT_OUT if relative.startswith(prefix)), None)
            if unneeded:
                left_out[unneeded] = left_out.get(unneeded, 0) + len(files)
        for parent, _, files in os.walk(lib):
            relative = os.path.relpath(parent, lib).replace(os.sep, "/")
            relative = "" if relative == "." else relative + "/"
            if "__pycache__" in relative:
                continue
            for name in files:
                member = relative + name
                unneeded = next((prefix for prefix in LEFT_OUT if member.startswith(prefix)),
                                None)
                with self.subTest(file=member):
                    if unneeded:
                        # What no windowless application runs: in neither.
                        self.assertNotIn("runtime/Lib/" + member, outer)
                        self.assertNotIn(member, inner)
                        continue
                    self.assertTrue(("runtime/Lib/" + member in outer) != (member in inner),
                                    "in neither archive, or in both")
                    if member in stdlib_zip.UNREAD_FILES:
                        # Shipped beside the modules, read by none: zipped with them.
                        self.assertIn(member, inner)
                    elif not name.endswith(".py"):
                        # Data beside modules: its package stays a folder.
                        self.assertIn("runtime/Lib/" + member, outer)
                        top = member.split("/")[0]
                        if "/" in member:
                            self.assertIn(f"stays a folder: runtime/Lib/{top}:", report)
        for kept in ("lib2to3", "site-packages", "pydoc_data"):
            self.assertIn(f"runtime/Lib/{kept}/", outer)
        # email's one other file is a design note, which no module reads.
        self.assertNotIn("runtime/Lib/email/", outer)
        self.assertIn("email/architecture.rst", inner)
        # This machine's library has idlelib, ensurepip, __phello__ and
        # venv's scripts: each left out, and counted.
        self.assertGreaterEqual(set(left_out), {"idlelib/", "ensurepip/", "__phello__/",
                                                "venv/scripts/"})
        line = next(line for line in report.splitlines() if line.startswith("left out, as"))
        for prefix, count in left_out.items():
            name = "venv-scripts" if prefix == "venv/scripts/" else prefix.rstrip("/")
            self.assertIn(f"{name} ({count} file{'' if count == 1 else 's'})", line)
        for folder in ("idlelib", "ensurepip", "__phello__"):
            self.assertNotIn(f"runtime/Lib/{folder}/", outer)
        self.assertIn("os.py", inner)
        self.assertNotIn("runtime/Lib/os.py", outer)

    def test_keep_keeps_one_back(self):
        out, report = self.outputs["zip keeping idlelib"]
        with zipfile.ZipFile(out) as opened:
            outer = set(opened.namelist())
        # idlelib holds its icons beside its modules: it stays a folder.
        self.assertIn("runtime/Lib/idlelib/Icons/idle.ico", outer)
        self.assertIn("stays a folder: runtime/Lib/idlelib:", report)
        self.assertNotIn("runtime/Lib/ensurepip/", outer)
        line = next(line for line in report.splitlines() if line.startswith("left out, as"))
        self.assertNotIn("idlelib", line)

    def test_each_module_has_its_source_and_an_unchecked_hash_based_cache_beside_it(self):
        with zipfile.ZipFile(self.inner("zip")) as opened:
            infos = opened.infolist()
            names = [info.filename for info in infos]
            self.assertEqual(names, sorted(names, key=str.encode))
            for info in infos:
                self.assertEqual(info.compress_type, zipfile.ZIP_STORED, info.filename)
                self.assertEqual(info.date_time, (2023, 11, 14, 22, 13, 20), info.filename)
                self.assertNotIn("__pycache__", info.filename)
            for module in ("json/decoder", "os", "zipfile", "asyncio/events"):
                with self.subTest(module=module):
                    source = opened.read(module + ".py")
                    cache = opened.read(module + ".pyc")
                    self.assertEqual(cache[:4], importlib.util.MAGIC_NUMBER)
                    self.assertEqual(struct.unpack_from("<I", cache, 4)[0], 0b01)
                    self.assertEqual(cache[8:16], importlib.util.source_hash(source))

    def test_two_runs_are_byte_identical(self):
        out, _ = self.outputs["zip"]
        again = os.path.join(self.scratch, "again", "Quenlow.zip")
        os.makedirs(os.path.dirname(again))
        made = package("--runtime", self.runtime, "--studio", self.studio, "--out", again,
                       "--stdlib-zip")
        self.assertEqual(made.returncode, 0, made.stderr)
        for suffix in ("", ".cdx.json"):
            with open(out + suffix, "rb") as first, open(again + suffix, "rb") as second:
                self.assertEqual(first.read(), second.read(), suffix)

    def test_modules_import_from_the_archive_with_source_lines_and_no_cache(self):
        archive = self.inner("zip more")
        before = sorted(os.walk(os.path.dirname(archive)))
        with open(archive, "rb") as source:
            archived = source.read()
        probe = f"""
import sys, traceback, zipimport
sys.path[:] = [{archive!r}, {sysconfig.get_config_var("DESTSHARED")!r}]
import json, email.message, xml.etree.ElementTree, asyncio, zipfile, sqlite3, tkinter
for module in (json, email.message, xml.etree.ElementTree, asyncio, zipfile, sqlite3, tkinter):
    assert module.__spec__.origin.startswith({archive!r}), module.__spec__.origin
    assert isinstance(module.__loader__, zipimport.zipimporter), module.__loader__
try:
    json.loads("{{")
except ValueError:
    print(traceback.format_exc())
"""
        ran = subprocess.run([sys.executable, "-B", "-I", "-S", "-c", probe],
                             capture_output=True, text=True)
        self.assertEqual(ran.returncode, 0, ran.stderr)
        lines = ran.stdout.splitlines()
        # The code's file names are where it was compiled, which this
        # machine does not have, so the lines come from the archive.
        frames = [number for number, line in enumerate(lines)
                  if f'"{WINDOWS_LIB}' in line and "json/decoder.py" in line]
        self.assertTrue(frames, ran.stdout)
        for number in frames:
            self.assertRegex(lines[number + 1], r"^\s+\S", ran.stdout)
        self.assertIn("obj, end = self.scan_once(s, idx)", ran.stdout)
        self.assertEqual(sorted(os.walk(os.path.dirname(archive))), before, "a cache was written")
        with open(archive, "rb") as source:
            self.assertEqual(source.read(), archived)

    def test_cpython_path_calculation_puts_the_archive_first(self):
        try:
            from test import test_getpath
        except ImportError:
            self.skipTest("CPython's test_getpath is not installed (libpython3.11-testsuite)")
        out, _ = self.outputs["zip"]
        with zipfile.ZipFile(out) as opened:
            names = opened.namelist()
        root = r"C:\Quenlow"
        namespace = test_getpath.MockNTNamespace(
            argv0=root + r"\runtime\pythonw.exe", real_executable=root + r"\runtime\pythonw.exe",
            library=root + "\\runtime\\" + fixture.PYTHON_DLL,
            config={"use_environment": 0, "use_site": 0})
        namespace["VERSION_MAJOR"], namespace["VERSION_MINOR"] = sys.version_info[:2]
        for name in names:
            path = root + "\\" + name.rstrip("/").replace("/", "\\")
            if name.endswith("/"):
                namespace.add_known_dir(path)
            elif name.endswith(".exe"):
                namespace.add_known_xfile(path)
            else:
                namespace.add_known_file(path)
        self.assertNotIn("runtime/Lib/os.py", names)
        found = test_getpath.getpath(namespace, ["module_search_paths", "prefix"])
        runtime = root + r"\runtime"
        self.assertEqual(found["prefix"], runtime)
        self.assertEqual(found["module_search_paths"],
                         [runtime + "\\" + ZIP_NAME, runtime + r"\DLLs", runtime + r"\Lib", runtime])


class Refusals(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="quenlow-stdlib-zip-refusals-")
        self.addCleanup(shutil.rmtree, self.scratch)
        self.runtime = os.path.join(self.scratch, "runtime")
        self.studio = os.path.join(self.scratch, "studio")
        self.out = os.path.join(self.scratch, "out", "Quenlow.zip")
        for folder in (self.studio, os.path.dirname(self.out)):
            os.makedirs(folder)
        fixture.write(self.runtime, "pythonw.exe", open(STANDIN, "rb").read())
        fixture.coherent_runtime(self.runtime)
        fixture.write(self.runtime, "Lib/os.py", b"import sys\n")
        fixture.write(self.runtime, "Lib/json/__init__.py", b"VALUE = 1\n")
        with open(os.path.join(self.studio, "app.py"), "w") as app:
            app.write("print(1)\n")

    def test_refused_writing_nothing(self):
        pth = fixture.PYTHON_DLL[:-4] + "._pth"
        cases = [
            ("no python3XY.dll", lambda: os.remove(os.path.join(self.runtime, fixture.PYTHON_DLL)),
             ["--stdlib-zip"], "no python3XY.dll"),
            ("a ._pth without the archive", lambda: fixture.write(
                self.runtime, pth, b"..\\studio\r\nimport site\r\n"), ["--stdlib-zip"],
             f"{pth} does not list {ZIP_NAME}"),
            ("a module that does not compile", lambda: fixture.write(
                self.runtime, "Lib/broken.py", b"def broken(:\n"),
             ["--stdlib-zip", "--compile-with", sys.executable], "runtime/Lib/broken.py: does not compile"),
            ("a name Windows cannot hold", lambda: fixture.write(
                self.runtime, "Lib/json/aux.py", b"x = 1\n"), ["--stdlib-zip"], "aux.py"),
            ("an archive already there", lambda: fixture.write(self.runtime, ZIP_NAME, b"PK"),
             ["--stdlib-zip"], f"runtime/{ZIP_NAME} is already in the runtime"),
            ("--keep-folder of nothing", lambda: None, ["--stdlib-zip", "--keep-folder", "nope"],
             "--keep-folder nope: no folder runtime/Lib/nope"),
            ("--zip-package without --stdlib-zip", lambda: None, ["--zip-package", "json"],
             "give --stdlib-zip too"),
        ]
        for label, change, options, phrase in cases:
            with self.subTest(case=label), fixture.changed(self.runtime, change):
                result = package("--runtime", self.runtime, "--studio", self.studio,
                                 "--out", self.out, *options)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn(phrase, result.stderr)
                self.assertNotIn("Traceback", result.stderr)
                self.assertEqual(os.listdir(os.path.dirname(self.out)), [])

    def test_a_pth_that_lists_the_archive_packages(self):
        fixture.write(self.runtime, fixture.PYTHON_DLL[:-4] + "._pth",
                      f"{ZIP_NAME}\r\n.\r\n..\\studio\r\nimport site\r\n".encode())
        result = package("--runtime", self.runtime, "--studio", self.studio, "--out", self.out,
                         "--stdlib-zip", "--msi")
        self.assertEqual(result.returncode, 0, result.stderr)
        with zipfile.ZipFile(self.out) as opened:
            self.assertIn("runtime/" + ZIP_NAME, opened.namelist())
            self.assertNotIn("runtime/Lib/json/", opened.namelist())
        listed = subprocess.run(["msiinfo", "export", self.out[:-4] + ".msi", "File"],
                                capture_output=True, text=True, check=True).stdout
        self.assertIn(ZIP_NAME, listed)
        self.assertNotIn("os.py", listed)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
