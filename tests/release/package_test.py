#!/usr/bin/python3
"""Tests scripts/package: what it refuses, and what the archive holds.

usage: package_test.py QUENLOW_EXE STANDIN_INTERPRETER
"""
import contextlib
import functools
import importlib.util
import os
import re
import py_compile
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

import harness
import runtime_fixture
from harness import EPOCH, ROOT, display, sha256_of, snapshot

LAUNCHER, STANDIN = sys.argv[1:3]
PACKAGE = os.path.join(ROOT, "scripts", "package")
# The warning of a release that compiles its modules at every start.
CACHE_WARNING = "have no cache the runtime can use"
# A Windows program that dies of an access violation as it starts.
CRASHING_PROGRAM = "int main(void) { *(volatile int *)0 = 1; return 0; }\n"
package = functools.partial(harness.package, launcher=LAUNCHER)


class Layout:
    """A runtime and a studio folder in a scratch folder, complete unless
    told otherwise: the runtime has CPython's layout in miniature, with a
    Tk that starts."""

    def __init__(self, scratch):
        self.scratch = scratch
        self.runtime = os.path.join(scratch, "runtime-in")
        self.studio = os.path.join(scratch, "studio-in")
        self.out = os.path.join(scratch, "out", "Quenlow.zip")
        os.makedirs(os.path.join(self.runtime, "tcl", "tcl8.6"))
        os.makedirs(os.path.join(self.runtime, "tcl", "tk8.6"))
        os.makedirs(os.path.join(self.runtime, "Lib", "encodings"))
        os.makedirs(self.studio)
        os.makedirs(os.path.dirname(self.out))
        shutil.copy(STANDIN, os.path.join(self.runtime, "pythonw.exe"))
        self.write("runtime/Lib/encodings/utf_8.py", b"# codec\n")
        runtime_fixture.coherent_runtime(self.runtime)
        self.write("studio/app.py", b"import tkinter\n")
        self.write("studio/data.bin", bytes(range(256)) * 64)

    def write(self, relative, data):
        top, rest = relative.split("/", 1)
        path = os.path.join(self.runtime if top == "runtime" else self.studio, rest)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(data)
        return path

    def arguments(self):
        return ["--runtime", self.runtime, "--studio", self.studio, "--out", self.out]

    def written(self):
        return sorted(os.listdir(os.path.dirname(self.out)))


class PackageTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.scratch)
        self.layout = Layout(self.scratch)

    def assertRefused(self, result, *phrases):
        self.assertNotEqual(result.returncode, 0, result.stdout)
        for phrase in phrases:
            self.assertIn(phrase, result.stderr)
        self.assertEqual(self.layout.written(), [], "a refusal left something written")


class Refusals(PackageTest):
    def test_missing_entry_script_or_interpreter_is_named(self):
        cases = [("studio/app.py", ["studio/app.py"]),
                 ("runtime/pythonw.exe", ["runtime/pythonw.exe"])]
        for relative, phrases in cases:
            with self.subTest(missing=relative):
                path = os.path.join(self.scratch, relative.replace("studio/", "studio-in/")
                                    .replace("runtime/", "runtime-in/"))
                os.rename(path, path + ".away")
                self.assertRefused(package(*self.layout.arguments()), "missing", *phrases)
                os.rename(path + ".away", path)

    def test_both_missing_names_both(self):
        os.remove(os.path.join(self.layout.studio, "app.py"))
        os.remove(os.path.join(self.layout.runtime, "pythonw.exe"))
        self.assertRefused(package(*self.layout.arguments()),
                           "studio/app.py", "runtime/pythonw.exe")

    def test_entry_script_that_is_a_folder(self):
        os.remove(os.path.join(self.layout.studio, "app.py"))
        os.mkdir(os.path.join(self.layout.studio, "app.py"))
        self.assertRefused(package(*self.layout.arguments()), "studio/app.py")

    def test_symbolic_links_are_refused_not_followed(self):
        outside = os.path.join(self.scratch, "secret.txt")
        with open(outside, "w") as secret:
            secret.write("not for the archive")
        for relative in ("studio-in/link.txt", "runtime-in/Lib/linked-folder"):
            with self.subTest(link=relative):
                link = os.path.join(self.scratch, relative)
                os.symlink(outside if relative.endswith(".txt") else self.scratch, link)
                self.assertRefused(package(*self.layout.arguments()), "symbolic link",
                                   os.path.basename(link))
                os.remove(link)

    def test_names_windows_cannot_hold(self):
        for name in ("back\\slash.py", "colon:.py", "ends-in-dot.", "tab\there.py"):
            with self.subTest(name=name):
                path = self.layout.write("studio/" + name, b"x")
                self.assertRefused(package(*self.layout.arguments()), "name")
                os.remove(path)

    def test_bad_arguments(self):
        cases = [
            (["--runtime", self.layout.runtime], "--studio"),
            (["--runtime", "/nonexistent", "--studio", self.layout.studio,
              "--out", self.layout.out], "no such folder"),
            (["--runtime", self.layout.runtime, "--studio", self.layout.studio,
              "--out", os.path.join(self.layout.studio, "x.zip")], "inside the input"),
            (["--runtime", self.layout.runtime, "--studio", self.layout.studio,
              "--out", os.path.join(self.scratch, "no", "such", "x.zip")], "no folder"),
            ([*self.layout.arguments(), "--unknown"], "unrecognized"),
        ]
        for arguments, phrase in cases:
            with self.subTest(arguments=arguments):
                self.assertRefused(package(*arguments), phrase)
        self.assertFalse(os.path.exists(os.path.join(self.layout.studio, "x.zip")))

    def test_names_that_are_not_utf8_are_listed_with_escapes(self):
        # As a runtime copied from a Latin-1 system can hold them.
        studio, runtime = os.fsencode(self.layout.studio), os.fsencode(self.layout.runtime)
        with open(os.path.join(studio, b"caf\xe9.py"), "wb") as out:
            out.write(b"x = 1\n")
        os.mkdir(os.path.join(runtime, b"Lib", b"bad\xff\xfe"))
        with open(os.path.join(runtime, b"Lib", b"bad\xff\xfe", b"inside.py"), "wb") as out:
            out.write(b"y = 2\n")
        result = package(*self.layout.arguments())
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertNotIn("Traceback", result.stderr)
        self.assertRefused(result, "caf\\xe9.py: the name is not valid UTF-8",
                           "bad\\xff\\xfe: the name is not valid UTF-8")
        # The folder is named, not each file inside it again.
        self.assertNotIn("inside.py", result.stderr)

    def test_source_date_epoch_outside_what_a_zip_entry_holds(self):
        cases = [("yesterday", "whole seconds"), ("-5", "whole seconds"), ("", "whole seconds"),
                 ("4354819200", "2107-12-31 23:59:59"), ("99999999999999", "2107-12-31"),
                 ("9" * 5000, "2107-12-31"), ("0000001700000000", None)]
        for epoch, phrase in cases:
            with self.subTest(epoch=epoch[:20]):
                result = package(*self.layout.arguments(), epoch=epoch)
                if phrase is None:
                    # Leading zeros are still a time in range.
                    self.assertEqual(result.returncode, 0, result.stderr)
                    os.remove(self.layout.out)
                    for suffix in (".sha256", ".buildinfo"):
                        os.remove(self.layout.out + suffix)
                    continue
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertNotIn("Traceback", result.stderr)
                self.assertRefused(result, "SOURCE_DATE_EPOCH", phrase)

    def test_the_last_time_a_zip_entry_holds_is_packaged(self):
        result = package(*self.layout.arguments(), epoch="4354819199")
        self.assertEqual(result.returncode, 0, result.stderr)
        with zipfile.ZipFile(self.layout.out) as archive:
            self.assertEqual({info.date_time for info in archive.infolist()},
                             {(2107, 12, 31, 23, 59, 58)})

    def test_refusal_keeps_an_earlier_archive(self):
        self.assertEqual(package(*self.layout.arguments()).returncode, 0)
        with open(self.layout.out, "rb") as archive:
            before = archive.read()
        os.remove(os.path.join(self.layout.studio, "app.py"))
        result = package(*self.layout.arguments())
        self.assertNotEqual(result.returncode, 0)
        with open(self.layout.out, "rb") as archive:
            self.assertEqual(archive.read(), before)



def patched_standin(offset_in_pe, fmt, value):
    """The stand-in interpreter's bytes with one header field changed,
    `offset_in_pe` bytes after its PE signature."""
    with open(STANDIN, "rb") as standin:
        data = bytearray(standin.read())
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    struct.pack_into(fmt, data, pe + offset_in_pe, value)
    return bytes(data)


def warnings_besides_caches(result):
    """The warnings of a run but that of modules without caches, which any
    layout with modules and no caches gets."""
    return [line for line in result.stderr.splitlines()
            if line.startswith("warning: ") and CACHE_WARNING not in line]


def standin_prefix(length):
    with open(STANDIN, "rb") as standin:
        return standin.read(length)


MACHINE, CHARACTERISTICS, SUBSYSTEM = 4, 22, 24 + 68


class WindowsNames(PackageTest):
    def test_the_measured_example_is_refused_naming_every_offender(self):
        for name in ("README.md", "Readme.md", "CON", "nul.txt"):
            self.layout.write("studio/" + name, b"x")
        result = package(*self.layout.arguments())
        self.assertRefused(result, "README.md", "Readme.md", "CON", "nul.txt")
        self.assertIn("differ only in case", result.stderr)

    def test_reserved_device_names_anywhere_in_any_form(self):
        reserved = ["studio/CON", "studio/nul.txt", "studio/Aux.tar.gz", "studio/com1.py",
                    "studio/LPT9", "studio/COM\u00b9.txt", "studio/lpt\u00b3",
                    "studio/conin$", "studio/CONOUT$.log", "studio/CON .txt",
                    "studio/NUL  .py", "studio/com0.dat",
                    "runtime/Lib/deep/er/prn.py", "studio/AUX/inside.py"]
        for relative in reserved:
            self.layout.write(relative, b"x")
        result = package(*self.layout.arguments())
        self.assertRefused(result)
        for relative in reserved:
            with self.subTest(name=relative):
                top, rest = relative.split("/", 1)
                device = rest.split("/")[-1] if "AUX/" not in rest else "AUX"
                self.assertIn(device + ": a device name", result.stderr)

    def test_names_that_only_begin_like_a_device_pass(self):
        names = ["CONFIG.py", "console.tcl", "nul_test.py", "COM10.py", "LPT.py", "aux-data",
                 "CON_.txt", "COM\u2074.py", "prnt.py", ".con"]
        for name in names:
            self.layout.write("studio/" + name, b"x")
        result = package(*self.layout.arguments())
        self.assertEqual(result.returncode, 0, result.stderr)
        with zipfile.ZipFile(self.layout.out) as archive:
            for name in names:
                self.assertIn("studio/" + name, archive.namelist())

    def test_names_that_differ_only_in_case_are_refused_in_pairs(self):
        pairs = [("studio/README.md", "studio/Readme.md"),
                 ("runtime/Lib/pkg/Util.py", "runtime/Lib/pkg/util.py"),
                 ("studio/\u00c4.txt", "studio/\u00e4.txt"),
                 ("studio/\u0394elta.py", "studio/\u03b4elta.py"),
                 ("studio/Data/x.bin", "studio/data")]
        for pair in pairs:
            for relative in pair:
                self.layout.write(relative, b"x")
        result = package(*self.layout.arguments())
        self.assertRefused(result)
        for first, second in pairs:
            with self.subTest(pair=first):
                # A folder's entry ends in a slash.
                first_entry = first if "Data/" not in first else "studio/Data/"
                self.assertIn(f"{first_entry} and {second}", result.stderr)

    def test_names_windows_keeps_apart_pass(self):
        # NTFS compares through its upcase table, one code unit to one:
        # "ß" has no one-letter capital there, and the same name in two
        # folders is two files.
        for relative in ("studio/stra\u00dfe.py", "studio/STRASSE.py",
                         "studio/a/Same.py", "studio/b/same.py"):
            self.layout.write(relative, b"x")
        result = package(*self.layout.arguments())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(warnings_besides_caches(result), [])

    def test_normalisation_look_alikes_are_warned_and_packaged(self):
        composed, decomposed = "caf\u00e9.py", "cafe\u0301.py"
        self.layout.write("studio/" + composed, b"1")
        self.layout.write("studio/" + decomposed, b"2")
        result = package(*self.layout.arguments())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("warning:", result.stderr)
        self.assertIn("Unicode normalisation", result.stderr)
        with zipfile.ZipFile(self.layout.out) as archive:
            self.assertEqual(archive.read("studio/" + composed), b"1")
            self.assertEqual(archive.read("studio/" + decomposed), b"2")


class PathLength(PackageTest):
    def deep_file(self, length):
        """studio/<folders>/<file> whose Windows path, studio\\..., has `length`
        characters."""
        inner = length - len("studio\\")
        folder = "d" * 100
        name = "f" * (inner - len(folder) - 1)
        return self.layout.write(f"studio/{folder}/{name}", b"x"), inner

    def test_longest_path_and_install_folder_are_reported(self):
        self.deep_file(120)
        result = package(*self.layout.arguments())
        self.assertEqual(result.returncode, 0, result.stderr)
        # 259 characters in all, less the path and the separator before it.
        self.assertIn("(120 characters)", result.stdout)
        self.assertIn("at most 138 characters", result.stdout)
        self.assertEqual(warnings_besides_caches(result), [])

    def test_short_room_for_the_install_folder_warns(self):
        self.deep_file(208)
        result = package(*self.layout.arguments())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("at most 50 characters", result.stdout)
        self.assertIn("warning:", result.stderr)
        self.assertIn("only 50 characters", result.stderr)

    def test_too_long_even_under_the_shortest_root_is_refused(self):
        cases = [("file", 255, False), ("folder", 243, True)]
        for label, length, is_folder in cases:
            with self.subTest(entry=label):
                path, _ = self.deep_file(length)
                if is_folder:
                    # A folder's path may hold 12 characters fewer than a
                    # file's: an empty one at 243 does not fit under C:\\Q.
                    os.remove(path)
                    os.mkdir(path)
                result = package(*self.layout.arguments())
                self.assertRefused(result, os.path.basename(path), "too long")
                shutil.rmtree(os.path.dirname(path))


class Interpreter(PackageTest):
    def install_interpreter(self, data):
        with open(os.path.join(self.layout.runtime, "pythonw.exe"), "wb") as out:
            out.write(data)

    def test_what_is_not_a_program_is_refused(self):
        cases = [
            ("text", b"#!/bin/sh\necho python\n", "no MZ header"),
            ("empty", b"", "no MZ header"),
            ("MZ only", b"MZ" + bytes(62), "no PE header"),
            ("headers cut short", standin_prefix(0x100), "truncated"),
            ("library", patched_standin(CHARACTERISTICS, "<H", 0x2022), "not a program"),
        ]
        for label, data, phrase in cases:
            with self.subTest(interpreter=label):
                self.install_interpreter(data)
                self.assertRefused(package(*self.layout.arguments()),
                                   "runtime/pythonw.exe", phrase)

    def test_unusual_programs_are_warned_about_and_packaged(self):
        cases = [
            ("console", patched_standin(SUBSYSTEM, "<H", 3), "console window"),
            ("ARM64", patched_standin(MACHINE, "<H", 0xAA64), "ARM64"),
            ("x86", patched_standin(MACHINE, "<H", 0x014C), "WOW64"),
        ]
        for label, data, phrase in cases:
            with self.subTest(interpreter=label):
                self.install_interpreter(data)
                result = package(*self.layout.arguments())
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("warning: runtime/pythonw.exe", result.stderr)
                self.assertIn(phrase, result.stderr)
                with zipfile.ZipFile(self.layout.out) as archive:
                    self.assertEqual(archive.read("runtime/pythonw.exe"), data)

    def test_the_stand_in_passes_without_a_warning(self):
        result = package(*self.layout.arguments())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(warnings_besides_caches(result), [])


class StudioImports(PackageTest):
    """The studio's modules read by their syntax before packaging: an
    import that nothing provides is warned of by module, file and line."""

    def test_an_import_nothing_provides_is_named_and_guarded_ones_are_not(self):
        self.layout.write("runtime/Lib/site-packages/widgets/__init__.py", b"")
        with open(runtime_fixture.build_pe("_fast.pyd", imports=["kernel32.dll"]), "rb") as pyd:
            self.layout.write("runtime/Lib/site-packages/_fast.cp311-win_amd64.pyd", pyd.read())
        self.layout.write("studio/helpers.py", b"import os\n")
        self.layout.write("studio/app.py", b"\n".join([
            b"import os, sys",                   # the standard library
            b"import winreg",                    # Windows' own, built in
            b"import tkinter.ttk as ttk",
            b"import helpers",                   # the studio's own
            b"from widgets import Button",       # site-packages
            b"import _fast",                     # an extension there
            b"from . import nothing",            # relative: the studio's
            b"import missing_module",            # line 8: nothing provides it
            b"from also.missing import name",    # line 9
            b"try:",
            b"    import optional_speedup",
            b"except ImportError:",
            b"    optional_speedup = None",
            b"try:",
            b"    import needed_after_all",      # line 15: finally catches nothing
            b"finally:",
            b"    pass",
            b"if sys.platform == 'darwin':",
            b"    import AppKit",
            b"def later():",
            b"    import only_when_called",
            b"",
        ]))
        self.layout.write("studio/tools/report.py", b"import reportlab\n")
        result = package(*self.layout.arguments())
        self.assertEqual(result.returncode, 0, result.stderr)
        found = [line for line in warnings_besides_caches(result) if "imports " in line]
        tail = (", which neither the studio, the runtime's standard library nor its "
                "site-packages provides: the application stops there at start")
        self.assertEqual(found, [
            "warning: studio/app.py:8: imports missing_module" + tail,
            "warning: studio/app.py:9: imports also.missing" + tail,
            "warning: studio/app.py:15: imports needed_after_all" + tail,
            "warning: studio/tools/report.py:1: imports reportlab" + tail,
        ])


TAG = sys.implementation.cache_tag
VERSION = "%d.%d" % sys.version_info[:2]
# The runtime's interpreter library, of this machine's interpreter's version.
LIBRARY = "runtime/python%d%d.dll" % sys.version_info[:2]
MAGIC = importlib.util.MAGIC_NUMBER
PYTHON_3_10_MAGIC = struct.pack("<H", 3439) + b"\r\n"


def cache_path(source):
    return importlib.util.cache_from_source(source)


def compiled(source, mode, target=None, **options):
    """The cache this machine's interpreter writes for `source`, in its
    __pycache__ unless `target` names another place."""
    target = target or cache_path(source)
    py_compile.compile(source, cfile=target, doraise=True, invalidation_mode=mode, **options)
    with open(target, "rb") as cache:
        return cache.read()


def flags(cache):
    return struct.unpack("<I", cache[4:8])[0]


def unpack_as_a_tool_would(archive, folder):
    """Extracts and applies each entry's time as local time, as unzip and
    Explorer do."""
    with zipfile.ZipFile(archive) as opened:
        opened.extractall(folder)
        for info in opened.infolist():
            stamp = time.mktime(info.date_time + (0, 0, -1))
            os.utime(os.path.join(folder, info.filename), (stamp, stamp))


class Bytecode(PackageTest):
    Mode = py_compile.PycInvalidationMode

    def module(self, relative, text="VALUE = 1\n"):
        return self.layout.write(relative, text.encode())

    def restore_library(self):
        """The runtime's python3XY.dll, which names the interpreter's version."""
        runtime_fixture.place(self.layout.runtime, os.path.basename(LIBRARY), runtime_fixture.build_pe(
            os.path.basename(LIBRARY), version=runtime_fixture.PYTHON_VERSION))

    def build(self, *options):
        result = package(*self.layout.arguments(), *options)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result, zipfile.ZipFile(self.layout.out)

    def test_each_kind_of_cache_goes_into_the_archive_as_it_should(self):
        fresh = self.module("runtime/Lib/fresh.py", "import os\nANSWER = 42\n")
        fresh_cache = compiled(fresh, self.Mode.TIMESTAMP)
        studio_fresh = self.module("studio/pkg/helper.py", "def helper():\n    return 1\n")
        studio_cache = compiled(studio_fresh, self.Mode.TIMESTAMP)
        checked = compiled(self.module("runtime/Lib/checked.py"), self.Mode.CHECKED_HASH)
        unchecked = compiled(self.module("runtime/Lib/unchecked.py"), self.Mode.UNCHECKED_HASH)
        stale_source = self.module("runtime/Lib/stale.py")
        stale = compiled(stale_source, self.Mode.TIMESTAMP)
        self.module("runtime/Lib/stale.py", "VALUE = 2  # edited after compiling\n")
        foreign_source = self.module("runtime/Lib/foreign.py")
        foreign = PYTHON_3_10_MAGIC + compiled(foreign_source, self.Mode.TIMESTAMP)[4:]
        truncated = compiled(self.module("runtime/Lib/truncated.py"), self.Mode.TIMESTAMP)[:10]
        garbage = b"ABCD" + bytes(28)
        unchanged = {"runtime/Lib/__pycache__/checked.%s.pyc" % TAG: checked,
                     "runtime/Lib/__pycache__/unchecked.%s.pyc" % TAG: unchecked,
                     "runtime/Lib/__pycache__/stale.%s.pyc" % TAG: stale,
                     "runtime/Lib/__pycache__/foreign.%s.pyc" % TAG: foreign,
                     "runtime/Lib/__pycache__/truncated.%s.pyc" % TAG: truncated,
                     "runtime/Lib/__pycache__/garbage.%s.pyc" % TAG: garbage,
                     "runtime/Lib/__pycache__/notes.txt": b"not a cache\n"}
        for relative, data in unchanged.items():
            self.layout.write(relative, data)
        before = [snapshot(self.scratch + folder, times=True) for folder in ("/runtime-in",
                                                                              "/studio-in")]

        result, archive = self.build()
        with archive:
            for name, data in unchanged.items():
                with self.subTest(stored_unchanged=name):
                    self.assertEqual(archive.read(name), data)
            for name, original, source in [
                    ("runtime/Lib/__pycache__/fresh.%s.pyc" % TAG, fresh_cache, fresh),
                    ("studio/pkg/__pycache__/helper.%s.pyc" % TAG, studio_cache, studio_fresh)]:
                with self.subTest(made_hash_based=name):
                    stored = archive.read(name)
                    self.assertEqual(stored[:4], MAGIC)
                    self.assertEqual(flags(stored), 0b01, "not an unchecked hash-based cache")
                    self.assertEqual(stored[16:], original[16:], "the code bytes changed")
                    reference = compiled(source, self.Mode.CHECKED_HASH,
                                         os.path.join(self.scratch, "reference.pyc"))
                    self.assertEqual(stored[8:16], reference[8:16], "not the interpreter's hash")
        for name in ("stale", "foreign", "truncated", "garbage", "notes.txt"):
            with self.subTest(warned=name):
                self.assertRegex(result.stderr, r"warning: .*" + name)
        self.assertEqual([snapshot(self.scratch + folder, times=True)
                          for folder in ("/runtime-in", "/studio-in")],
                         before, "the input folders were modified")

    def test_the_report_counts_what_will_be_compiled_at_every_start(self):
        # Without python3XY.dll the version comes from the caches.
        os.remove(os.path.join(self.layout.runtime, os.path.basename(LIBRARY)))
        compiled(self.module("runtime/Lib/fresh.py"), self.Mode.TIMESTAMP)
        stale_source = self.module("runtime/Lib/stale.py")
        compiled(stale_source, self.Mode.TIMESTAMP)
        self.module("runtime/Lib/stale.py", "VALUE = 22\n")
        foreign_source = self.module("runtime/Lib/old.py")
        self.layout.write("runtime/Lib/__pycache__/old.cpython-310.pyc",
                          PYTHON_3_10_MAGIC + compiled(foreign_source, self.Mode.TIMESTAMP)[4:])
        os.remove(cache_path(foreign_source))
        self.module("studio/big.py", "X = 1\n" * 5000)
        result, archive = self.build()
        archive.close()
        # Without caches: runtime/Lib/encodings/utf_8.py and studio/big.py;
        # studio/app.py is run from its path and never cached.
        self.assertIn(f"runtime interpreter: Python {VERSION} (from the magic number of its "
                      "caches)", result.stdout)
        self.assertIn("3 module(s) under runtime/ and 1 under studio/", result.stdout)
        self.assertIn("1 cache for another interpreter, 2 no cache, 1 stale cache", result.stdout)
        self.assertIn("largest: studio/big.py (30000 bytes)", result.stdout)
        self.assertIn("--compile-with", result.stdout)
        self.assertNotIn("app.py", result.stdout)
        # A release without those caches compiles them at every start.
        self.assertIn("warning: 4 module(s) have no cache the runtime can use, so the release "
                      "compiles them from source at every start", result.stderr)
        compiled_now, archive = self.build("--compile-with", sys.executable)
        archive.close()
        self.assertNotIn("at every start", compiled_now.stderr)

    def test_what_stdlib_zip_leaves_out_takes_its_new_caches_with_it(self):
        self.module("runtime/Lib/idlelib/editor.py", "X = 1\n")
        self.module("runtime/Lib/kept.py", "Y = 2\n")
        result, archive = self.build("--stdlib-zip", "--compile-with", sys.executable)
        with archive:
            names = archive.namelist()
        self.assertEqual([name for name in names if "idlelib" in name], [])
        self.assertIn("runtime/Lib/", names)
        self.assertIn("left out, as a windowless Tk application never runs them (--keep NAME "
                      "keeps one back): idlelib (2 files)", result.stdout)

    def test_the_interpreter_library_names_the_version(self):
        # The layout's runtime has python3XY.dll and python3.dll.
        result, archive = self.build()
        archive.close()
        self.assertIn(f"runtime interpreter: Python {VERSION} (from {LIBRARY})", result.stdout)

    def test_compile_with_writes_unchecked_caches_into_the_archive_only(self):
        self.restore_library()
        source = self.module("studio/pkg/tool.py", "def tool():\n    return [1, 2]\n")
        before = snapshot(self.scratch + "/studio-in", times=True)
        result, archive = self.build("--compile-with", sys.executable)
        with archive:
            stored = archive.read("studio/pkg/__pycache__/tool.%s.pyc" % TAG)
            names = archive.namelist()
        self.assertIn("runtime/Lib/encodings/__pycache__/utf_8.%s.pyc" % TAG, names)
        self.assertNotIn("studio/__pycache__/app.%s.pyc" % TAG, names)
        self.assertIn("every module has a cache", result.stdout)
        reference = compiled(source, self.Mode.UNCHECKED_HASH,
                             os.path.join(self.scratch, "reference.pyc"), dfile="studio/pkg/tool.py")
        self.assertEqual(stored, reference)
        self.assertEqual(snapshot(self.scratch + "/studio-in", times=True), before)
        # And two runs give the same bytes.
        with open(self.layout.out, "rb") as first:
            expected = first.read()
        self.build("--compile-with", sys.executable)[1].close()
        with open(self.layout.out, "rb") as second:
            self.assertEqual(second.read(), expected)

    def test_a_module_compiled_once_is_taken_from_the_cache_and_a_changed_one_again(self):
        self.restore_library()
        cache = os.path.join(self.scratch, "cache")
        self.module("studio/pkg/kept.py", "def kept():\n    return 'kept'\n")
        changed = self.module("studio/pkg/changed.py", "VALUE = 1\n")

        def built():
            result = package(*self.layout.arguments(), "--compile-with", sys.executable,
                             environment={"XDG_CACHE_HOME": cache})
            self.assertEqual(result.returncode, 0, result.stderr)
            with zipfile.ZipFile(self.layout.out) as archive:
                caches = {name: archive.read(name) for name in archive.namelist()
                          if name.endswith(".pyc")}
            with open(self.layout.out, "rb") as written:
                return result.stdout, caches, written.read()

        def counted(text):
            """(modules, compiled now, taken from the cache) of the report."""
            found = re.search(r"bytecode: (\d+) module\(s\) as unchecked hash-based caches, "
                              r"(\d+) compiled now with .+?, (\d+) taken from the cache", text)
            self.assertIsNotNone(found, text)
            return tuple(int(number) for number in found.groups())

        first, fresh, fresh_archive = built()
        compiled_count = int(re.search(r"bytecode: compiling (\d+) module", first).group(1))
        self.assertEqual(counted(first), (compiled_count, compiled_count, 0))
        again, cached, cached_archive = built()
        # Nothing compiled, and no line says it was.
        self.assertEqual(counted(again), (compiled_count, 0, compiled_count))
        self.assertNotIn("bytecode: compiling", again)
        # The caches taken are the bytes compiling afresh gives.
        self.assertEqual(cached, fresh)
        self.assertEqual(cached_archive, fresh_archive)
        # A changed source is compiled again, the rest taken.
        with open(changed, "w") as source:
            source.write("VALUE = 2\n")
        after, recompiled, _ = built()
        self.assertIn("bytecode: compiling 1 module(s)", after)
        self.assertEqual(counted(after), (compiled_count, 1, compiled_count - 1))
        name = "studio/pkg/__pycache__/changed.%s.pyc" % TAG
        self.assertEqual(recompiled[name], compiled(changed, self.Mode.UNCHECKED_HASH,
                                                    os.path.join(self.scratch, "ref.pyc"),
                                                    dfile="studio/pkg/changed.py"))
        # Another module's cache under this one's key, whole and of the
        # right magic, is compiled again, never imported in its place.
        entries = {}
        for parent, _, names in os.walk(os.path.join(cache, "quenlow", "bytecode")):
            for entry in names:
                with open(os.path.join(parent, entry), "rb") as kept:
                    data = kept.read()
                for module in ("kept", "changed"):
                    if data == recompiled[f"studio/pkg/__pycache__/{module}.{TAG}.pyc"]:
                        entries[module] = os.path.join(parent, entry)
        shutil.copyfile(entries["kept"], entries["changed"])
        swapped, retaken, _ = built()
        self.assertEqual(counted(swapped), (compiled_count, 1, compiled_count - 1))
        self.assertEqual(retaken, recompiled)
        # A cache changed in the cache is taken by nobody.
        for parent, _, names in os.walk(os.path.join(cache, "quenlow", "bytecode")):
            for entry in names:
                with open(os.path.join(parent, entry), "r+b") as kept:
                    kept.write(b"\0\0\0\0")
        spoiled, taken, _ = built()
        self.assertEqual(counted(spoiled), (compiled_count, compiled_count, 0))
        self.assertEqual(taken, recompiled)

    def test_compile_with_refusals_write_nothing(self):
        other = os.path.join(self.scratch, "python3.10")
        with open(other, "w") as script:
            script.write("#!/bin/sh\necho %s cpython-310 3.10\n" % PYTHON_3_10_MAGIC.hex())
        os.chmod(other, 0o755)
        cases = [("another version", other, True, "not the runtime's"),
                 ("not an interpreter", "/bin/true", True, "not a Python interpreter"),
                 ("no such program", os.path.join(self.scratch, "nothing"), True, "cannot be run"),
                 ("version unknown", sys.executable, False, "version is unknown")]
        for label, python, with_library, phrase in cases:
            with self.subTest(case=label):
                library = os.path.join(self.layout.runtime, os.path.basename(LIBRARY))
                if with_library:
                    self.restore_library()
                elif os.path.exists(library):
                    os.remove(library)
                self.assertRefused(package(*self.layout.arguments(), "--compile-with", python),
                                   phrase)

    def test_a_module_that_does_not_compile_is_named(self):
        self.restore_library()
        self.module("studio/broken.py", "def broken(:\n")
        self.module("runtime/Lib/also_broken.py", "return 1\n")
        self.assertRefused(package(*self.layout.arguments(), "--compile-with", sys.executable),
                           "studio/broken.py: does not compile", "SyntaxError",
                           "runtime/Lib/also_broken.py: does not compile")

    def test_the_compiler_runs_with_a_fixed_hash_seed_and_none_of_the_callers_variables(self):
        """Before 3.11 the hash seed orders frozenset constants, so it must
        be fixed; -E or -I would ignore it too. Whatever else PYTHON* the
        caller has must not reach the compiler: here a PYTHONPATH whose
        json.py would break it, and a seed of its own."""
        self.restore_library()
        self.module("studio/pkg/tool.py", "WORDS = {'a', 'b', 'c'}\n")
        trap = os.path.join(self.scratch, "trap")
        os.makedirs(trap)
        with open(os.path.join(trap, "json.py"), "w") as planted:
            planted.write("raise SystemExit('the caller\\'s PYTHONPATH reached the compiler')\n")
        recorded = os.path.join(self.scratch, "recorded")
        wrapper = os.path.join(self.scratch, "recording-python")
        with open(wrapper, "w") as script:
            # The options before -c; the program text after it spans lines.
            script.write(f'#!/bin/sh\n{{ echo "run $1 $2 $3 $4"; env | grep ^PYTHON | sort; }} '
                         f'>> "{recorded}"\nexec {sys.executable} "$@"\n')
        os.chmod(wrapper, 0o755)
        # A cache of its own: a module compiled before would not be compiled.
        result = package(*self.layout.arguments(), "--compile-with", wrapper,
                         environment=dict(PYTHONPATH=trap, PYTHONHASHSEED="random",
                                          PYTHONINSPECT="1",
                                          XDG_CACHE_HOME=os.path.join(self.scratch, "cache")))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("every module has a cache", result.stdout)
        with open(recorded) as record:
            lines = record.read().splitlines()
        runs = [line.split()[1:] for line in lines if line.startswith("run ")]
        self.assertEqual(len(runs), 2, "identify, then compile")
        for words in runs:
            self.assertEqual(words[-1], "-c")
            self.assertNotIn("-I", words)
            self.assertNotIn("-E", words)
            self.assertIn("-B", words, "the compiler would write caches into its own library")
        self.assertEqual([line for line in lines if line.startswith("PYTHON")],
                         ["PYTHONHASHSEED=0"] * 2)

    def test_compile_with_runtime_refusals_write_nothing(self):
        """Each refusal is one line. Wine runs in a prefix of the test's
        own; WINELOADER, Wine's own variable, names a loader that is not
        there for the case without Wine."""
        self.restore_library()
        python = os.path.join(self.layout.runtime, "python.exe")
        prefix = os.path.join(tempfile.gettempdir(), f"quenlow-package-test-prefix-{os.getpid()}")
        self.addCleanup(shutil.rmtree, prefix, True)
        cases = [
            ("no python.exe", None, [], {}, "the runtime has no python.exe"),
            ("no Wine", STANDIN, [], {"WINELOADER": os.path.join(self.scratch, "no-wine64")},
             "Wine is not installed: Debian's wine64 package brings it"),
            # A DLL in python.exe's place: Wine cannot start it.
            ("an interpreter that does not start",
             runtime_fixture.build_pe("python.exe", imports=["quenlow_missing.dll"]), [], {},
             "the interpreter does not start: "),
            ("a program that is no interpreter", STANDIN, [], {},
             "not a Python interpreter that reports its bytecode"),
            # On a display, Wine's default crash debugger shows a dialog
            # that waits for ever: the prefix the packager made must end
            # the crashed program instead. The limit is cut short so that
            # such a hang shows as a refusal of its own.
            ("an interpreter that crashes",
             runtime_fixture.build_program("python.exe", CRASHING_PROGRAM), [],
             {"QUENLOW_TOOL_TIMEOUT": "120", "DISPLAY": "on a display"},
             "the interpreter does not start: "),
            ("both compilers", STANDIN, ["--compile-with", sys.executable], {},
             "--compile-with and --compile-with-runtime both name the compiler"),
        ]
        for label, program, options, variables, phrase in cases:
            with self.subTest(case=label):
                if os.path.exists(python):
                    os.remove(python)
                if program:
                    shutil.copy(program, python)
                with contextlib.ExitStack() as stack:
                    if variables.get("DISPLAY"):
                        variables = dict(variables, DISPLAY=stack.enter_context(display()))
                    result = package(*self.layout.arguments(), "--compile-with-runtime",
                                     *options, environment=dict(WINEPREFIX=prefix, **variables))
                self.assertRefused(result, phrase)
                refusals = [line for line in result.stderr.splitlines()
                            if line.startswith("scripts/package: ")]
                self.assertEqual(len(refusals), 1, result.stderr)
                self.assertNotIn("did not finish within", result.stderr)
                if label == "an interpreter that does not start":
                    # The first line of what Wine or the interpreter said.
                    self.assertRegex(refusals[0], r"does not start: \w")

    def test_unpacked_caches_load_without_their_sources_times(self):
        fresh = self.module("runtime/Lib/quenlow_fresh.py", "FRESH = True\n")
        compiled(fresh, self.Mode.TIMESTAMP)
        stale = self.module("runtime/Lib/quenlow_stale.py", "STALE = 1\n")
        compiled(stale, self.Mode.TIMESTAMP)
        self.module("runtime/Lib/quenlow_stale.py", "STALE = 22\n")
        self.build()[1].close()
        unpacked = os.path.join(self.scratch, "unpacked")
        unpack_as_a_tool_would(self.layout.out, unpacked)
        library = os.path.join(unpacked, "runtime", "Lib")
        # Any other time on the source would do as well: it is not read.
        os.utime(os.path.join(library, "quenlow_fresh.py"), (12345, 12345))
        verbose = subprocess.run(
            [sys.executable, "-B", "-I", "-v", "-c",
             f"import sys; sys.path.insert(0, {library!r}); import quenlow_fresh, quenlow_stale"],
            capture_output=True, text=True, check=True).stderr
        cached = os.path.join(library, "__pycache__", f"quenlow_fresh.{TAG}.pyc")
        self.assertIn(f"code object from '{cached}'", verbose)
        self.assertNotIn("bytecode is stale for 'quenlow_fresh'", verbose)
        # The stale one, as a control, is compiled from its source.
        self.assertIn("bytecode is stale for 'quenlow_stale'", verbose)

class Interrupted(PackageTest):
    def test_terminated_run_leaves_no_partial_archive(self):
        # Incompressible, so the archive takes a few seconds to write.
        self.layout.write("runtime/big.bin", os.urandom(96 << 20))
        environment = dict(os.environ, QUENLOW_EXE=LAUNCHER, SOURCE_DATE_EPOCH=EPOCH)
        run = subprocess.Popen([PACKAGE, *self.layout.arguments()], env=environment,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while not self.layout.written() and time.monotonic() < deadline and run.poll() is None:
            time.sleep(0.01)
        self.assertIsNone(run.poll(), "finished before it could be interrupted")
        self.assertTrue(self.layout.written()[0].startswith("Quenlow.zip.partial-"))
        run.terminate()
        self.assertNotEqual(run.wait(60), 0)
        self.assertEqual(self.layout.written(), [])


class Archive(PackageTest):
    def build(self, **options):
        result = package(*self.layout.arguments(), **options)
        self.assertEqual(result.returncode, 0, result.stderr)
        return zipfile.ZipFile(self.layout.out)

    def test_layout_at_the_root_with_exact_bytes(self):
        with self.build() as archive:
            names = archive.namelist()
            self.assertEqual(names[0], "Quenlow.exe")
            for name in ("runtime/pythonw.exe", "runtime/tcl/tcl8.6/", "runtime/tcl/tk8.6/",
                         "studio/app.py", "studio/data.bin", "runtime/Lib/encodings/utf_8.py"):
                self.assertIn(name, names)
            with open(LAUNCHER, "rb") as launcher:
                self.assertEqual(archive.read("Quenlow.exe"), launcher.read())
            self.assertEqual(archive.read("studio/data.bin"), bytes(range(256)) * 64)
            with open(os.path.join(self.layout.runtime, "tcl", "tcl8.6", "init.tcl"), "rb") as tcl:
                self.assertEqual(archive.read("runtime/tcl/tcl8.6/init.tcl"), tcl.read())
            self.assertIsNone(archive.testzip())
        # The release record goes beside the archive.
        self.assertEqual(self.layout.written(),
                         ["Quenlow.zip", "Quenlow.zip.buildinfo", "Quenlow.zip.cdx.json",
                          "Quenlow.zip.sha256"])
        with open(self.layout.out + ".sha256") as listed:
            self.assertEqual(listed.read(), sha256_of(self.layout.out) + "  Quenlow.zip\n")
        with open(self.layout.out + ".buildinfo") as record:
            text = record.read()
        unsigned = sha256_of(LAUNCHER)
        for line in ("Archive-Time: 1700000000\n", f"Launcher-Unsigned-SHA256: {unsigned}\n",
                     "Signature: none\n"):
            self.assertIn(line, text)

    def test_names_are_relative_sorted_and_use_forward_slashes(self):
        with self.build() as archive:
            names = archive.namelist()
        self.assertEqual(names, sorted(names, key=lambda name: name.encode()))
        for name in names:
            self.assertNotIn("\\", name)
            self.assertFalse(name.startswith("/"))
            self.assertNotIn("..", name.split("/"))
            self.assertTrue(name == "Quenlow.exe" or name.startswith(("runtime/", "studio/")))

    def test_fixed_times_and_permissions(self):
        with self.build(epoch="1700000000") as archive:
            for info in archive.infolist():
                self.assertEqual(info.date_time, (2023, 11, 14, 22, 13, 20), info.filename)
                mode = info.external_attr >> 16
                self.assertEqual(mode, 0o040755 if info.is_dir() else 0o100644, info.filename)

    def test_commit_date_without_source_date_epoch(self):
        commit = subprocess.run(["git", "-C", ROOT, "log", "-1", "--format=%ct"],
                                capture_output=True, text=True, check=True).stdout.strip()
        # ZIP times come in two-second steps, so an odd second is dropped.
        expected = time.gmtime(int(commit) - int(commit) % 2)[:6]
        with self.build(epoch=None) as archive:
            self.assertEqual(archive.infolist()[0].date_time, expected)

    def test_odd_second_rounds_down_in_every_entry(self):
        with self.build(epoch="1700000001") as archive:
            for info in archive.infolist():
                self.assertEqual(info.date_time, (2023, 11, 14, 22, 13, 20), info.filename)

    def test_two_runs_are_identical(self):
        self.build().close()
        with open(self.layout.out, "rb") as first:
            expected = first.read()
        # A later modification time on the inputs must not matter either.
        os.utime(os.path.join(self.layout.studio, "app.py"), (1, 1))
        self.build().close()
        with open(self.layout.out, "rb") as second:
            self.assertEqual(second.read(), expected)

    def test_non_ascii_names_survive_as_utf8(self):
        name = "Qu\u00e9nlow \u65e5\u672c \U0001F600.py"
        self.layout.write("studio/" + name, b"print(1)\n")
        with self.build() as archive:
            info = archive.getinfo("studio/" + name)
            self.assertTrue(info.flag_bits & 0x800, "UTF-8 flag not set")
            self.assertEqual(archive.read(info), b"print(1)\n")

    def test_missing_tk_library_is_refused_and_without_tkinter_only_warned(self):
        shutil.rmtree(os.path.join(self.layout.runtime, "tcl", "tk8.6"))
        result = package(*self.layout.arguments())
        self.assertRefused(result, "runtime/tcl/tk8.6/tk.tcl is missing")
        self.assertNotIn("tcl8.6/init.tcl", result.stderr)
        os.remove(os.path.join(self.layout.runtime, "DLLs", "_tkinter.pyd"))
        result = package(*self.layout.arguments())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("warning: the runtime has no _tkinter.pyd", result.stderr)

    def test_quiet_when_not_a_terminal(self):
        result = package(*self.layout.arguments())
        self.assertNotIn("packaging", result.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
