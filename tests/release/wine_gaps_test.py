#!/usr/bin/python3
"""Tests the filled Wine gaps (quenlow/wine/gaps.py) on this machine's Wine: that
stubs are told from Wine's own code, that each built DLL keeps every
export of Wine's own and forwards all but the filled ones, and, in a
prefix of the test's own, that each filled function does what Microsoft
documents, as a program the fills are turned on for sees it.

    wine_gaps_test.py

Without Wine's PE builtins the test says why and exits with 77.
"""
import cmath
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

import pefile

import wine_prefix
from harness import HERE
from quenlow.wine import gaps

PROBE = os.path.join(HERE, "wine_gaps_probe", "probe.c")
SKIPPED = 77
STRSAFE_E_INSUFFICIENT_BUFFER = "8007007a"
work = None


def setUpModule():
    global work
    work = tempfile.mkdtemp(prefix="quenlow-wine-gaps-test-")


def tearDownModule():
    shutil.rmtree(work, ignore_errors=True)


def forwarders(path):
    """{export name: forwarder or None} of the PE at `path`."""
    pe = pefile.PE(path)
    return {symbol.name.decode(): symbol.forwarder and symbol.forwarder.decode()
            for symbol in pe.DIRECTORY_ENTRY_EXPORT.symbols if symbol.name}


def parts(text):
    return complex(*(float(part) for part in text.split()))


COMPLEX_FUNCTIONS = {"ccos": cmath.cos, "ccosh": cmath.cosh, "cexp": cmath.exp, "csin": cmath.sin,
                     "csinh": cmath.sinh, "ctan": cmath.tan, "ctanh": cmath.tanh}


class Stubs(unittest.TestCase):
    def test_stubs_are_told_from_wine_code(self):
        propsys = os.path.join(gaps.builtin_folder(), "propsys.dll")
        ucrtbase = os.path.join(gaps.builtin_folder(), "ucrtbase.dll")
        self.assertIn("VariantToString", gaps.stubs(propsys))
        self.assertNotIn("PropVariantToString", gaps.stubs(propsys))
        self.assertLessEqual({"crealf", "creall", "cimag", "cimagf"}, gaps.stubs(ucrtbase))
        # creal and sqrt are implemented.
        self.assertFalse({"creal", "sqrt"} & gaps.stubs(ucrtbase))

    def test_each_built_dll_keeps_every_export_and_forwards_the_rest(self):
        folder = os.path.join(work, "built")
        os.makedirs(folder)
        for dll in gaps.filled_dlls():
            with self.subTest(dll=dll):
                filled = gaps.build(dll, folder, work)
                built = forwarders(os.path.join(folder, f"{dll}.dll"))
                wine_own = os.path.join(gaps.builtin_folder(), f"{dll}.dll")
                if not os.path.isfile(wine_own):
                    self.assertEqual(sorted(built), filled)
                    self.assertEqual(set(built.values()), {None})
                    continue
                self.assertEqual(sorted(built), gaps.exports(wine_own))
                for name, target in built.items():
                    self.assertEqual(target, None if name in filled else f"builtin_{dll}.{name}")
                self.assertTrue(os.path.isfile(os.path.join(folder, f"builtin_{dll}.dll")))


# x86-64: xor eax, eax; ret, padded: what an implemented function starts
# with instead of winebuild's stub.
IMPLEMENTED = bytes.fromhex("31c0c3") + bytes.fromhex("90") * 16
# A propsys stub that gaps/ leaves alone, for the information lines.
UNFILLED_STUB = "ClearVariantArray"


def implemented_in_copy(source, target, names):
    """A copy of Wine's PE `source` at `target` in which each of `names`
    is no stub any more, as a newer Wine that implements them has it."""
    pe = pefile.PE(source)
    data = bytearray(pe.__data__)
    for symbol in pe.DIRECTORY_ENTRY_EXPORT.symbols:
        if symbol.name and symbol.name.decode() in names:
            offset = pe.get_offset_from_rva(symbol.address)
            data[offset:offset + len(IMPLEMENTED)] = IMPLEMENTED
    with open(target, "wb") as out:
        out.write(data)


def importer(folder, imports):
    """A DLL in `folder` that imports `imports` ({DLL: [functions]}), built
    with mingw-w64 against import libraries made for the occasion."""
    libraries, calls = [], []
    for dll, functions in imports.items():
        definitions = os.path.join(work, f"{dll}.def")
        with open(definitions, "w") as out:
            out.write(f"LIBRARY {dll}.dll\nEXPORTS\n" + "".join(f"  {f}\n" for f in functions))
        library = os.path.join(work, f"lib{dll}-imports.a")
        subprocess.run(["x86_64-w64-mingw32-dlltool", "-d", definitions, "-l", library],
                       check=True, capture_output=True)
        libraries.append(library)
        calls += functions
    source = os.path.join(work, "importer.c")
    with open(source, "w") as out:
        out.write("".join(f"void {f}(void);\n" for f in calls) +
                  "void __stdcall Entry(void) {\n" + "".join(f"  {f}();\n" for f in calls) +
                  "}\n")
    subprocess.run(["x86_64-w64-mingw32-gcc", "-shared", "-nostdlib", "-e", "Entry", "-o",
                    os.path.join(folder, "importer.dll"), source, *libraries],
                   check=True, capture_output=True)


class OnANewerWine(unittest.TestCase):
    """The fills follow the Wine at hand: on a copy of this Wine's builtins
    in which propsys's VariantToString is implemented, as Wine 9 has it."""

    @classmethod
    def setUpClass(cls):
        cls.newer = os.path.join(work, "newer-builtins")
        os.makedirs(cls.newer)
        own = gaps.builtin_folder()
        implemented_in_copy(os.path.join(own, "propsys.dll"),
                            os.path.join(cls.newer, "propsys.dll"),
                            {"VariantToString", UNFILLED_STUB})
        for dll in os.listdir(own):
            if dll != "propsys.dll":
                os.symlink(os.path.join(own, dll), os.path.join(cls.newer, dll))

    def test_what_the_newer_wine_implements_is_left_to_it(self):
        self.assertIn("VariantToString", gaps.stubs(os.path.join(gaps.builtin_folder(),
                                                                 "propsys.dll")))
        self.assertNotIn("VariantToString", gaps.stubs(os.path.join(self.newer, "propsys.dll")))
        prefix = os.path.join(work, "newer-prefix")
        system32 = os.path.join(prefix, "drive_c", "windows", "system32")
        os.makedirs(system32)
        filled, settings = gaps.install(prefix, self.newer)
        self.assertNotIn("propsys", filled)
        self.assertEqual(sorted(filled), [dll for dll in gaps.filled_dlls() if dll != "propsys"])
        self.assertIn("crealf", filled["ucrtbase"])
        self.assertEqual(filled["bcryptprimitives"], ["ProcessPrng"])
        self.assertFalse(os.path.exists(os.path.join(system32, "propsys.dll")))
        self.assertTrue(os.path.isfile(os.path.join(system32, "ucrtbase.dll")))
        self.assertNotIn('"propsys"="native,builtin"', settings)
        self.assertIn('"ucrtbase"="native,builtin"', settings)

    def test_on_this_wine_everything_is_filled(self):
        prefix = os.path.join(work, "this-prefix")
        os.makedirs(os.path.join(prefix, "drive_c", "windows", "system32"))
        filled, settings = gaps.install(prefix)
        self.assertEqual(filled["propsys"], ["VariantToString"])
        self.assertIn('"propsys"="native,builtin"', settings)

    def test_the_information_lines_follow_the_same_reading(self):
        release = os.path.join(work, "release")
        os.makedirs(release)
        importer(release, {"propsys": ["VariantToString", UNFILLED_STUB],
                           "ucrtbase": ["crealf"]})
        told = ["under Wine, propsys.ClearVariantArray (imported by importer.dll) aborts when "
                "called; Windows has it"]
        self.assertEqual(gaps.release_lines(release), told)
        self.assertEqual(gaps.release_lines(release, self.newer), [])

    def test_without_the_compiler_nothing_is_filled_and_every_gap_is_told_open(self):
        release = os.path.join(work, "release-no-compiler")
        os.makedirs(release)
        importer(release, {"propsys": ["VariantToString"], "ucrtbase": ["crealf"]})
        prefix = os.path.join(work, "no-compiler-prefix")
        os.makedirs(os.path.join(prefix, "drive_c", "windows", "system32"))
        with mock.patch.dict(os.environ, {"PATH": "/nonexistent"}):
            self.assertEqual(gaps.install(prefix), ({}, []))
            told = gaps.release_lines(release)
        self.assertEqual(os.listdir(os.path.join(prefix, "drive_c", "windows", "system32")), [])
        self.assertEqual(sorted(told), [
            "under Wine, propsys.VariantToString (imported by importer.dll) aborts when called; "
            "Windows has it",
            "under Wine, ucrtbase.crealf (imported by importer.dll) aborts when called; "
            "Windows has it"])


class InThePrefix(unittest.TestCase):
    def assertComplexFunctions(self, shown):
        """Each complex function against Python's cmath (C99's Annex G): to
        double precision, and a float's to float's; removed from `shown`."""
        z, large = complex(0.5, -1.25), complex(30.0, 0.75)
        for name, function in COMPLEX_FUNCTIONS.items():
            with self.subTest(function=name):
                for suffix, argument, places in (("", z, 1e-15), ("l", z, 1e-15), ("f", z, 1e-6),
                                                 (" large", large, 1e-15)):
                    expected = function(argument)
                    found = parts(shown.pop(name + suffix))
                    self.assertLessEqual(abs(found - expected), places * max(1, abs(expected)),
                                         f"{name}{suffix}({argument}) = {found}, not {expected}")
        base, power = complex(1.5, 0.5), complex(0.75, -0.25)
        for name, places in (("cpow", 1e-15), ("cpowl", 1e-15), ("cpowf", 1e-6)):
            self.assertLessEqual(abs(parts(shown.pop(name)) - base ** power), places * 2, name)
        self.assertEqual((shown.pop("cpow of 0"), shown.pop("cpow 0 to 0")), ("0 0", "1 0"))
        for name, expected, places in (("carg", cmath.phase(z), 1e-15),
                                       ("cargl", cmath.phase(z), 1e-15),
                                       ("cabsl", abs(z), 1e-15), ("cargf", cmath.phase(z), 1e-6),
                                       ("cabsf", abs(z), 1e-6)):
            self.assertAlmostEqual(float(shown.pop(name)), expected, delta=places * 2, msg=name)

    def test_the_filled_functions_do_what_windows_documents(self):
        probe = os.path.join(work, "probe", "python.exe")
        os.makedirs(os.path.dirname(probe))
        subprocess.run(["x86_64-w64-mingw32-gcc", "-O2", "-Wall", "-Werror", "-o", probe, PROBE,
                        "-loleaut32"], check=True, capture_output=True)
        # The suite's prefix, made by the release tooling's recipe, has them.
        wine_prefix.start(os.path.join(work, "prefix"))
        try:
            self.assertEqual(wine_prefix.filled_gaps(), gaps.filled_dlls())
            ran = wine_prefix.wine(probe)
            watson = wine_prefix.wine(probe, "watson")
        finally:
            wine_prefix.stop()
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        # The process ends with STATUS_INVALID_CRUNTIME_PARAMETER, 0xC0000417,
        # of which a Linux exit status keeps the low byte.
        self.assertEqual(watson.returncode, 0xC0000417 & 0xFF, watson.stdout + watson.stderr)
        shown = dict(line.split(": ", 1) for line in ran.stdout.replace("\r", "").splitlines()
                     if ": " in line)
        self.assertComplexFunctions(shown)
        self.assertEqual(shown, {
            "crealf": "1.5", "cimagf": "-2.5", "cimag": "-4.75", "creall": "3.25",
            "conj": "3.25 4.75", "forwarded": "yes",
            "number": "00000000 -123", "text": "00000000 Windows 10 Pro",
            # At most cch - 1 characters and the terminating NUL.
            "truncated": f"{STRSAFE_E_INSUFFICIENT_BUFFER} Win",
            "empty": "00000000 []",
            "prng": "1 differ 1"})


if __name__ == "__main__":
    if gaps.builtin_folder() is None:
        print("skipped: no Wine PE builtins (Debian's wine64) on this machine")
        sys.exit(SKIPPED)
    unittest.main(argv=sys.argv[:1], verbosity=2)
