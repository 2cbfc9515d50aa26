#!/usr/bin/python3
"""Tests scripts/runtime on parts built here: small signed images laid out
as CPython's embeddable ZIP and tcltk.msi, signed by a throwaway root that
--trust names, or left unsigned, altered, or built wrong on purpose.
--download through CPython's signed index: cpython_index_test.py.

usage: assembly_test.py QUENLOW_EXE STANDIN_INTERPRETER
"""
import datetime
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

from harness import package, run_runtime, snapshot
import parts_fixture
import pki as test_pki
import runtime_fixture as fixture
from parts_fixture import write, zipped

LAUNCHER, STANDIN = (os.path.abspath(path) for path in sys.argv[1:3])
SIGNER = "Quenlow Tests"
PYTHON_DLL = fixture.PYTHON_DLL
STEM = PYTHON_DLL[:-len(".dll")]
VERSION = fixture.PYTHON_VERSION
pki = None
scratch = None


def setUpModule():
    global pki, scratch
    scratch = tempfile.mkdtemp(prefix="quenlow-assembly-test-")
    pki = test_pki.Pki(os.path.join(scratch, "pki"))


def tearDownModule():
    shutil.rmtree(scratch, ignore_errors=True)


def sign(image, target):
    return parts_fixture.sign(pki, image, target)


def embeddable_parts(folder):
    return parts_fixture.embeddable_parts(pki, folder)


def tcltk_parts(folder, tkinter_imports=PYTHON_DLL):
    return parts_fixture.tcltk_parts(pki, folder, tkinter_imports)


def tk9_tcltk_parts(folder, **levels):
    return parts_fixture.tk9_tcltk_parts(pki, folder, **levels)


def flip_byte(path, offset=0x400):
    with open(path, "r+b") as image:
        image.seek(offset)
        byte = image.read(1)
        image.seek(offset)
        image.write(bytes([byte[0] ^ 0xFF]))


class AssemblyCase(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="quenlow-assembly-", dir=scratch)
        self.embeddable = embeddable_parts(os.path.join(self.work, "embed"))
        self.tcltk = tcltk_parts(os.path.join(self.work, "tcltk"))
        self.out = os.path.join(self.work, "runtime")

    def assemble(self, *extra, embeddable=None, tcltk=None, trusted=True, signer=True,
                 environment=None):
        arguments = ["--embeddable", embeddable or self.embeddable,
                     "--tcltk", tcltk or self.tcltk, "--out", self.out, *extra]
        if trusted:
            arguments += ["--trust", pki.root]
        if signer:
            arguments += ["--signer", SIGNER]
        return run_runtime(*arguments, environment=environment)

    def assertRefused(self, ran, *expected):
        self.assertEqual(ran.returncode, 1, ran.stdout + ran.stderr)
        self.assertNotIn("Traceback", ran.stderr)
        for text in expected:
            self.assertIn(text, ran.stderr)
        self.assertFalse(os.path.exists(self.out) and os.listdir(self.out),
                         "a refused run wrote the runtime")
        self.assertEqual([name for name in os.listdir(self.work) if ".partial" in name], [],
                         "a refused run left a partial folder")



class AssemblyTest(AssemblyCase):
    def test_the_parts_become_a_runtime_that_the_packager_takes(self):
        ran = self.assemble()
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        self.assertIn(f"runtime: CPython {VERSION}, Tcl {fixture.TCL_LEVEL}, Tk "
                      f"{fixture.TCL_LEVEL}; OpenSSL 3.0.15", ran.stdout)
        self.assertRegex(ran.stdout, r"runtime: \d+ files, [\d.]+ MiB")
        self.assertIn(f"signatures: 10 by {SIGNER}, every one verified", ran.stdout)
        self.assertIn(f"runtime/{STEM}.zip", ran.stdout.split("not covered by any signature")[1])
        self.assertIn("left out of tcltk's tcl/ folder", ran.stdout)
        for relative in ("pythonw.exe", PYTHON_DLL, f"{STEM}.zip", "DLLs/_tkinter.pyd",
                         "DLLs/tcl86t.dll", "DLLs/tk86t.dll", "Lib/tkinter/__init__.py",
                         "tcl/tcl8.6/init.tcl", "tcl/tk8.6/tk.tcl", "tcl/tcl8/8.6/http-2.9.8.tm",
                         "Lib/site-packages/README.txt"):
            self.assertTrue(os.path.isfile(os.path.join(self.out, *relative.split("/"))),
                            relative)
        for relative in ("tcl/tcl86t.lib", "Lib/tkinter/__pycache__"):
            self.assertFalse(os.path.exists(os.path.join(self.out, *relative.split("/"))),
                             relative)
        with open(os.path.join(self.out, f"{STEM}._pth"), encoding="utf-8") as pth:
            lines = [line for line in pth.read().splitlines() if not line.startswith("#")]
        self.assertEqual(lines, ["..\\studio", f"{STEM}.zip", ".", "DLLs", "Lib",
                                 "Lib\\site-packages", "import site"])
        # scripts/package takes it, and --stdlib-zip leaves CPython's
        # archive as it is.
        studio = os.path.join(self.work, "studio")
        write(os.path.join(studio, "app.py"), b"import tkinter\n")
        archive = os.path.join(self.work, "Quenlow.zip")
        shutil.copy(STANDIN, os.path.join(self.out, "pythonw.exe"))
        packaged = package("--runtime", self.out, "--studio", studio, "--out", archive,
                           "--stdlib-zip", launcher=LAUNCHER)
        self.assertEqual(packaged.returncode, 0, packaged.stdout + packaged.stderr)
        self.assertIn(f"runtime/{STEM}.zip already holds the standard library", packaged.stdout)
        with zipfile.ZipFile(archive) as opened:
            with opened.open(f"runtime/{STEM}.zip") as inner, \
                    open(os.path.join(self.embeddable, f"{STEM}.zip"), "rb") as original:
                self.assertEqual(inner.read(), original.read())

    def test_a_runtime_assembled_once_is_taken_from_the_cache_and_a_damaged_one_never(self):
        cache = {"XDG_CACHE_HOME": os.path.join(self.work, "cache")}

        def assembled(*extra):
            shutil.rmtree(self.out, ignore_errors=True)
            ran = self.assemble(*extra, environment=cache)
            self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
            return ran, snapshot(self.out)

        first, cold = assembled()
        self.assertIn("runtime: assembled from its parts, and kept in the cache", first.stdout)
        second, warm = assembled()
        self.assertIn("runtime: taken from the cache, assembled before from the same parts",
                      second.stdout)
        self.assertNotIn("assembled from its parts", second.stdout)
        self.assertEqual(warm, cold)
        # The report is the assembling run's, less the line that says which.
        said = [line for line in first.stdout.splitlines() if "the cache" not in line]
        self.assertEqual([line for line in second.stdout.splitlines()
                          if "the cache" not in line], said)
        # A file of the entry changed: not taken, assembled again, and kept anew.
        entries = [os.path.join(parent, name) for parent, _, names in
                   os.walk(os.path.join(self.work, "cache", "quenlow", "runtimes"))
                   for name in names if name == PYTHON_DLL]
        self.assertEqual(len(entries), 1, entries)
        flip_byte(entries[0])
        third, again = assembled()
        self.assertIn("runtime: assembled from its parts", third.stdout)
        self.assertEqual(again, cold)
        self.assertIn("runtime: taken from the cache", assembled()[0].stdout)
        # Another option is another runtime.
        other, _ = assembled("--keep", "idlelib")
        self.assertIn("runtime: assembled from its parts", other.stdout)

    def test_a_zip_an_msi_layout_in_a_wheel_and_an_empty_out_folder_are_taken(self):
        embeddable = zipped(self.embeddable, os.path.join(self.work, "embed.zip"))
        wheel_root = os.path.join(self.work, "wheel")
        shutil.copytree(self.tcltk, os.path.join(wheel_root, "tcltk-1.0.data", "data"))
        wheel = zipped(wheel_root, os.path.join(self.work, "tcltk-1.0-py3-none-win_amd64.whl"))
        os.makedirs(self.out)
        ran = self.assemble(embeddable=embeddable, tcltk=wheel)
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        self.assertTrue(os.path.isfile(os.path.join(self.out, "DLLs", "_tkinter.pyd")))

    def test_tcl_tk_9_parts_become_a_runtime_with_no_tcl_folder(self):
        """Tcl/Tk 9 reads its libraries from its DLLs: a tcl/ folder, and
        above all a tcl9.0 folder, which would be read first, is left out;
        the DLLs are copied as they are."""
        tk9_tcltk_parts(self.tcltk)
        ran = self.assemble()
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        level = fixture.TCL9_LEVEL
        self.assertIn(f"runtime: CPython {VERSION}, Tcl {level}, Tk {level}", ran.stdout)
        self.assertIn("left out of tcltk's tcl/ folder (Tcl/Tk 9 reads its script libraries "
                      "from its DLLs, and tkinter loads none of the rest): libtcl9.0.4.zip, "
                      "tcl9.0, tk9.0", ran.stdout)
        self.assertFalse(os.path.exists(os.path.join(self.out, "tcl")))
        for name in ("tcl90.dll", "tcl9tk90.dll", "zlib1.dll", "libtommath.dll"):
            with open(os.path.join(self.tcltk, "DLLs", name), "rb") as given, \
                    open(os.path.join(self.out, "DLLs", name), "rb") as written:
                self.assertTrue(given.read() == written.read(), f"{name} was changed")
        # The fixture's OpenSSL 3.0 is past its end of life, and its CPython
        # (this machine's) may be past its last Windows binaries; nothing else.
        self.assertEqual([line for line in ran.stderr.splitlines() if "OpenSSL 3.0" not in line
                          and "shipped its last Windows binaries" not in line], [])

    def test_bad_parts_are_refused_by_name_and_nothing_is_written(self):
        def unsigned_dll():
            shutil.copyfile(fixture.build_pe("tk86t.dll", imports=["tcl86t.dll"],
                                             version=fixture.TCL_LEVEL, product="Tk"),
                            os.path.join(self.tcltk, "DLLs", "tk86t.dll"))

        def tampered_dll():
            flip_byte(os.path.join(self.embeddable, "libcrypto-3.dll"))

        def unsigned_program():
            shutil.copyfile(fixture.build_pe("pythonw.exe", imports=[PYTHON_DLL]),
                            os.path.join(self.embeddable, "pythonw.exe"))

        def other_interpreter():
            shutil.rmtree(self.tcltk)
            tcltk_parts(self.tcltk, tkinter_imports="python312.dll")

        def other_machine():
            # osslsigncode signs no image whose machine disagrees with its
            # headers, so the machine is changed after signing.
            target = os.path.join(self.embeddable, "_ssl.pyd")
            write(target, fixture.with_machine(target, 0x14C))

        def stripped_tcl9():
            tk9_tcltk_parts(self.tcltk)
            os.remove(os.path.join(self.tcltk, "DLLs", "tcl90.dll"))
            sign(fixture.build_pe("tcl90.dll", imports=["kernel32.dll", "zlib1.dll",
                                                        "libtommath.dll"],
                                  version=fixture.TCL9_LEVEL, product="Tcl"),
                 os.path.join(self.tcltk, "DLLs", "tcl90.dll"))

        def old_tkinter_beside_tcl9():
            tk9_tcltk_parts(self.tcltk, tkinter_version="3.14.6")

        def not_empty():
            write(os.path.join(self.out, "left.txt"), b"a user's file\n")

        cases = [
            # (name, change, extra options, trusted, signer named, expected texts)
            ("an unsigned DLL", unsigned_dll, [], True, True,
             ["runtime/DLLs/tk86t.dll is not signed"]),
            ("a DLL changed after signing", tampered_dll, [], True, True,
             ["runtime/libcrypto-3.dll was changed after it was signed"]),
            ("an unsigned program", unsigned_program, [], True, True,
             ["runtime/pythonw.exe is not signed"]),
            ("the default signers", None, [], True, False,
             [f"runtime/{PYTHON_DLL} is signed by {SIGNER}, not by Python Software Foundation",
              f"runtime/vcruntime140.dll is signed by {SIGNER}, not by Microsoft Corporation"]),
            ("an untrusted root", None, [], False, True,
             [f"runtime/{PYTHON_DLL} is signed by a chain that ends at no trusted root"]),
            ("Tk parts for another CPython", other_interpreter, [], True, True,
             ["_tkinter.pyd imports python312.dll, not the embeddable ZIP's " + PYTHON_DLL]),
            ("another machine", other_machine, [], True, True,
             ["runtime/_ssl.pyd is built for x86 (machine 0x014c), not x86-64"]),
            ("a stripped Tcl 9 DLL", stripped_tcl9, [], True, True,
             ["runtime/DLLs/tcl90.dll carries no script library"]),
            ("an old _tkinter beside Tcl/Tk 9", old_tkinter_beside_tcl9, [], True, True,
             ["runtime/DLLs/_tkinter.pyd is CPython 3.14.6's, beside Tcl/Tk 9"]),
            ("a non-empty output folder", not_empty, [], True, True, []),
            ("an input no --sha256 pins", None, ["--sha256", "0" * 64], True, True,
             ["a folder, which --sha256 cannot pin"]),
        ]
        for name, change, extra, trusted, signer, expected in cases:
            with self.subTest(name):
                self.setUp()
                if change:
                    change()
                ran = self.assemble(*extra, trusted=trusted, signer=signer)
                if name == "a non-empty output folder":
                    # Refused by the check before the work, in its own words:
                    # the final rename refuses too, but only after it all.
                    self.assertEqual(snapshot(self.out), {"left.txt": b"a user's file\n"})
                    self.assertEqual(ran.returncode, 1)
                    self.assertEqual(ran.stderr.splitlines(), [
                        f"scripts/runtime: --out {self.out}: not empty; give a new or an "
                        "empty folder"])
                    self.assertEqual(ran.stdout, "")
                    continue
                self.assertRefused(ran, *expected)

    def test_input_files_are_pinned_by_their_digests(self):
        embeddable = zipped(self.embeddable, os.path.join(self.work, "embed.zip"))
        tcltk = zipped(self.tcltk, os.path.join(self.work, "tcltk.zip"))
        digests = [subprocess.run(["sha256sum", path], capture_output=True, text=True,
                                  check=True).stdout.split()[0] for path in (embeddable, tcltk)]
        ran = self.assemble("--sha256", digests[0], embeddable=embeddable, tcltk=tcltk)
        self.assertRefused(ran, f"--tcltk {tcltk}: its SHA-256 is {digests[1]}, which no "
                                "--sha256 names")
        ran = self.assemble("--sha256", digests[0], "--sha256", digests[1],
                            embeddable=embeddable, tcltk=tcltk)
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)

    def test_malformed_input_is_refused_in_one_line(self):
        evil = os.path.join(self.work, "evil.zip")
        with zipfile.ZipFile(evil, "w") as archive:
            archive.writestr("../outside.txt", b"x")
        not_zip = os.path.join(self.work, "not.zip")
        write(not_zip, b"not a zip")
        cases = [
            (["--embeddable", evil, "--tcltk", self.tcltk], "would be written outside"),
            (["--embeddable", not_zip, "--tcltk", self.tcltk], "not a ZIP archive"),
            (["--embeddable", self.tcltk, "--tcltk", self.tcltk], "no python.exe or pythonw.exe"),
            (["--embeddable", self.embeddable, "--tcltk", self.embeddable], "no _tkinter.pyd"),
            (["--embeddable", self.embeddable], "give --embeddable and --tcltk"),
            (["--embeddable", self.embeddable, "--tcltk", self.work + "/none.msi", "--sha256",
              "0" * 64], "none.msi: no such file or folder"),
            (["--download", "3.13.x"], "a CPython line X.Y, or a release X.Y.Z, is needed"),
            (["--download", "3"], "a CPython line X.Y, or a release X.Y.Z, is needed"),
            (["--embeddable", self.embeddable, "--tcltk", self.tcltk, "--trust", not_zip],
             "no PEM certificate in it"),
            (["--download", "3.13.1", "--embeddable", self.embeddable], "not with them"),
            (["--download", "3.13.1", "--base-url", "file:///etc/"], "an http or https URL"),
        ]
        for arguments, expected in cases:
            with self.subTest(arguments=arguments):
                ran = run_runtime(*arguments, "--out", self.out)
                self.assertRefused(ran, expected)
                self.assertFalse(os.path.exists(os.path.join(os.path.dirname(self.work),
                                                             "outside.txt")))


class VisualCppRuntimeTest(AssemblyCase):
    """--visual-cpp-runtime: Microsoft's DLLs that a package's extensions
    import and the runtime lacks, added beside pythonw.exe."""

    def setUp(self):
        super().setUp()
        ran = self.assemble()
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        self.given = self.out
        self.out = os.path.join(self.work, "with-visual-cpp")
        site = os.path.join(self.given, "Lib", "site-packages")
        write(os.path.join(site, "pywin32.pth"), b"win32\nPythonwin\n")
        for relative, imports in (("win32/mapi.pyd", ["msvcp140.dll", "vcruntime140.dll"]),
                                  ("Pythonwin/win32ui.pyd", ["mfc140u.dll"])):
            fixture.place(site, relative, fixture.build_pe(
                relative.rpartition("/")[2], imports=[PYTHON_DLL, *imports]))
        if not hasattr(pki, "microsoft_p12"):
            pki.issue("microsoft", "Microsoft Test Signer", "code_signing",
                      organization="Microsoft Corporation")
            pki.microsoft_p12 = pki.bundle("microsoft")

    def source(self, name="msvc_runtime.whl", p12=None, change=None):
        """A wheel laid out as msvc-runtime's: each DLL under .data/data/,
        and again under .data/data/Scripts/."""
        folder = os.path.join(self.work, name + ".files")
        images = {"msvcp140.dll": ["concrt140.dll", "vcruntime140.dll", "kernel32.dll"],
                  "concrt140.dll": ["vcruntime140.dll", "kernel32.dll"],
                  "vcruntime140.dll": ["kernel32.dll"], "vcomp140.dll": ["kernel32.dll"]}
        for dll, imports in images.items():
            unsigned = fixture.build_pe(dll, imports=imports, version="14.51.36231.0",
                                        product="Microsoft Visual C++")
            # Signed once and copied: osslsigncode puts the signing time in
            # the signature, so two signings a second apart differ.
            first = parts_fixture.sign(pki, unsigned,
                                       os.path.join(folder, "msvc_runtime-1.data/data", dll),
                                       p12 or pki.microsoft_p12)
            write(os.path.join(folder, "msvc_runtime-1.data/data/Scripts", dll),
                  open(first, "rb").read())
        if change:
            change(folder)
        return zipped(folder, os.path.join(self.work, name))

    def add(self, *sources):
        arguments = ["--runtime", self.given, "--out", self.out, "--trust", pki.root]
        for source in sources:
            arguments += ["--visual-cpp-runtime", source]
        return run_runtime(*arguments)

    def test_what_the_packages_lack_is_added_signed_and_nothing_else(self):
        with open(os.path.join(self.given, "vcruntime140.dll"), "rb") as source:
            own_runtime = source.read()
        ran = self.add(self.source())
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        # msvcp140.dll, and concrt140.dll, which it imports; not vcomp140.dll,
        # which nothing imports, and the runtime's own vcruntime140.dll kept.
        self.assertIn("visual-cpp-runtime: added beside pythonw.exe, each signed by Microsoft "
                      "Corporation: concrt140.dll 14.51.36231.0, msvcp140.dll 14.51.36231.0",
                      ran.stdout)
        self.assertIn("visual-cpp-runtime: not in the sources, so still missing: mfc140u.dll",
                      ran.stdout)
        # Every PE of the runtime counted: the parts', the two added and the
        # packages' own, which carry no signature.
        self.assertIn(f"signatures: 2 by Microsoft Corporation, 10 by {SIGNER}, every one "
                      "verified; 2 without a signature, as their packages ship them: "
                      "runtime/Lib/site-packages/Pythonwin/win32ui.pyd, "
                      "runtime/Lib/site-packages/win32/mapi.pyd", ran.stdout)
        added = sorted(name for name in os.listdir(self.out) if name.endswith(".dll")
                       and name not in os.listdir(self.given))
        self.assertEqual(added, ["concrt140.dll", "msvcp140.dll"])
        with open(os.path.join(self.out, "vcruntime140.dll"), "rb") as source:
            self.assertEqual(source.read(), own_runtime)
        self.assertNotIn("mapi.pyd imports msvcp140.dll", ran.stderr)
        self.assertIn("warning: runtime/Lib/site-packages/Pythonwin/win32ui.pyd imports "
                      "mfc140u.dll", ran.stderr)
        # The given runtime is copied, never changed.
        self.assertFalse(os.path.exists(os.path.join(self.given, "msvcp140.dll")))

        # The bill of materials names them as the Visual C++ runtime.
        studio = os.path.join(self.work, "studio")
        write(os.path.join(studio, "app.py"), b"import tkinter\n")
        shutil.copy(STANDIN, os.path.join(self.out, "pythonw.exe"))
        archive = os.path.join(self.work, "Quenlow.zip")
        packaged = package("--runtime", self.out, "--studio", studio, "--out", archive,
                           launcher=LAUNCHER)
        self.assertEqual(packaged.returncode, 0, packaged.stdout + packaged.stderr)
        import json
        with open(archive + ".cdx.json") as source:
            by_version = {item["version"]: {found["location"] for found in
                                            item["evidence"]["occurrences"]}
                          for item in json.load(source)["components"]
                          if item["name"] == "Visual C++ runtime"}
        # One component per version: the runtime's own vcruntime140.dll is
        # of another build than the two added.
        self.assertEqual(by_version.pop("14.51.36231.0"),
                         {"runtime/msvcp140.dll", "runtime/concrt140.dll"})
        self.assertEqual(list(by_version.values()), [{"runtime/vcruntime140.dll"}])

    def test_a_source_that_is_not_microsofts_is_refused_and_nothing_is_written(self):
        def unsigned_copy(folder):
            for below in ("msvc_runtime-1.data/data", "msvc_runtime-1.data/data/Scripts"):
                fixture.place(folder, f"{below}/concrt140.dll", fixture.build_pe(
                    "concrt140.dll", imports=["kernel32.dll"]))

        def two_copies(folder):
            flip_byte(os.path.join(folder, "msvc_runtime-1.data/data/Scripts/msvcp140.dll"))

        def changed(folder):
            for below in ("msvc_runtime-1.data/data", "msvc_runtime-1.data/data/Scripts"):
                flip_byte(os.path.join(folder, below, "msvcp140.dll"))

        cases = [
            ("signed by another", dict(p12=pki.signer_p12),
             ["--visual-cpp-runtime's msvcp140.dll is signed by Quenlow Tests, not by Microsoft "
              "Corporation"]),
            ("unsigned", dict(change=unsigned_copy),
             ["--visual-cpp-runtime's concrt140.dll is not signed"]),
            ("changed after signing", dict(change=changed),
             ["--visual-cpp-runtime's msvcp140.dll was changed after it was signed"]),
            ("two different copies of one DLL", dict(change=two_copies),
             ["holds two different msvcp140.dll"]),
        ]
        for number, (label, options, expected) in enumerate(cases):
            with self.subTest(case=label):
                self.assertRefused(self.add(self.source(f"case-{number}.whl", **options)),
                                   *expected)
        self.assertRefused(self.add(os.path.join(self.work, "none.whl")),
                           "--visual-cpp-runtime", "none.whl: no such file or folder")


class SignerCertificateTest(unittest.TestCase):
    """The signer's certificate is the one the signature's SignerInfo names,
    whatever else the signature carries."""

    def test_the_signer_is_found_among_other_leaves_and_the_chain(self):
        from cryptography import x509
        from cryptography.hazmat.primitives import hashes
        from cryptography.hazmat.primitives.serialization import pkcs7
        from cryptography.x509.oid import ExtendedKeyUsageOID

        from quenlow import authenticode
        work = tempfile.mkdtemp(dir=scratch)
        # Embedded beside the signer's: another code-signing leaf of the
        # same root, listed first, and a time-stamping authority's.
        extra = os.path.join(work, "extra.pem")
        with open(extra, "wb") as out:
            for name in ("expired.crt", "tsa.crt", "root.crt"):
                with open(pki.path(name), "rb") as source:
                    out.write(source.read())
        signed = os.path.join(work, "signed.dll")
        subprocess.run(["osslsigncode", "sign", "-pkcs12", pki.signer_p12, "-pass",
                        test_pki.PASSWORD, "-h", "sha256", "-ac", extra, "-in",
                        fixture.build_pe("some.dll"), "-out", signed], check=True,
                       capture_output=True)
        extracted = os.path.join(work, "signature.pem")
        subprocess.run(["osslsigncode", "extract-signature", "-pem", "-in", signed, "-out",
                        extracted], check=True, capture_output=True)
        with open(extracted, "rb") as source:
            carried = pkcs7.load_pem_pkcs7_certificates(source.read())

        def code_signing_leaf(certificate):
            try:
                usages = certificate.extensions.get_extension_for_class(
                    x509.ExtendedKeyUsage).value
            except x509.ExtensionNotFound:
                return False  # the root
            return ExtendedKeyUsageOID.CODE_SIGNING in usages
        # Neither "the leaf that issued none of the others" nor "the one
        # for code signing that is no CA" is one certificate here.
        issuers = {certificate.issuer for certificate in carried
                   if certificate.issuer != certificate.subject}
        self.assertGreater(len([c for c in carried if c.subject not in issuers]), 1)
        self.assertGreater(len([c for c in carried if code_signing_leaf(c)]), 1)
        with open(pki.signer_cert, "rb") as source:
            signer = x509.load_pem_x509_certificate(source.read())
        found = authenticode.signer_certificate(signed, work)
        self.assertEqual(found.fingerprint(hashes.SHA256()), signer.fingerprint(hashes.SHA256()))
        self.assertIsNone(authenticode.signer_certificate(fixture.build_pe("bare.dll"), work))


class EndOfLifeTest(unittest.TestCase):
    def test_lines_past_their_end_warn_and_others_do_not(self):
        from quenlow.runtime import end_of_life
        day = datetime.date
        cases = [
            # (CPython, OpenSSL, today, the lines that warn)
            ("3.8.20", "1.1.1w", day(2026, 12, 17), ["CPython 3.8", "OpenSSL 1.1.1"]),
            ("3.12.9", "3.0.15", day(2026, 9, 7), []),  # OpenSSL's last supported day
            ("3.12.9", "3.0.15", day(2026, 9, 8), ["OpenSSL 3.0"]),
            ("3.14.7", "3.5.4", day(2026, 12, 17), []),
            ("3.10.19", None, day(2026, 12, 17), ["CPython 3.10"]),
            ("3.99.0", "9.9.9", day(2026, 12, 17), []),  # newer than the table
            (None, "1.1.1w", day(2022, 1, 1), []),
        ]
        for cpython, openssl, today, expected in cases:
            with self.subTest(cpython=cpython, openssl=openssl, today=today):
                found = [line for line in end_of_life.warnings(cpython, openssl, today)
                         if "Windows binaries" not in line]
                self.assertEqual([" ".join(line.split()[:2]) for line in found], expected)
                for line in found:
                    self.assertRegex(line, r"reached its end of life on \d{4}-\d{2}-\d{2}")

    def test_a_line_whose_windows_binaries_ended_warns_until_its_end_of_life(self):
        from quenlow.runtime import end_of_life
        day = datetime.date
        three_thirteen = ("CPython 3.13 shipped its last Windows binaries in 3.13.16 on "
                          "2026-10-06: its security fixes since reach only the source, never "
                          "CPython 3.13.2's users; the newest line that still ships them is "
                          "3.14")
        cases = [
            # (CPython, today, the binaries warning or None)
            ("3.13.2", day(2026, 10, 6), None),  # the day of its last binaries
            ("3.13.2", day(2026, 10, 7), three_thirteen),
            ("3.13.2", day(2027, 1, 1), three_thirteen),
            ("3.12.10", day(2026, 12, 17),
             "CPython 3.12 shipped its last Windows binaries in 3.12.10 on 2025-04-08: its "
             "security fixes since reach only the source, never CPython 3.12.10's users; the "
             "newest line that still ships them is 3.14"),
            ("3.14.7", day(2027, 1, 1), None),  # still shipping
            # Past its end of life, that warning alone speaks.
            ("3.10.19", day(2026, 12, 17), None),
            ("3.15.0", day(2027, 1, 1), None),  # newer than the table: no guess
            ("3.99.0", day(2027, 1, 1), None),
            (None, day(2027, 1, 1), None),
        ]
        for cpython, today, expected in cases:
            with self.subTest(cpython=cpython, today=today):
                found = [line for line in end_of_life.warnings(cpython, None, today)
                         if "Windows binaries" in line]
                self.assertEqual(found, [expected] if expected else [])
        # The table's own dates hold together: each line's binaries start
        # after the line before it started, and end before its life does.
        lines = sorted(end_of_life.CPYTHON_BINARIES, key=end_of_life.line_key)
        for older, newer in zip(lines, lines[1:]):
            self.assertLess(end_of_life.CPYTHON_BINARIES[older][0],
                            end_of_life.CPYTHON_BINARIES[newer][0])
        for line, (first, last, released) in end_of_life.CPYTHON_BINARIES.items():
            self.assertTrue(last.startswith(line + "."), line)
            self.assertLess(first, released)
            self.assertLess(released, end_of_life.CPYTHON[line])


class WindowsRootsTest(unittest.TestCase):
    def test_the_committed_roots_are_the_pinned_ones_and_an_added_root_is_refused(self):
        from quenlow import authenticode
        self.assertIsNone(authenticode.check_windows_roots())
        names = sorted(certificate.subject.rfc4514_string() for certificate in
                       authenticode.certificates_in(authenticode.WINDOWS_ROOTS))
        self.assertEqual(len(names), len(authenticode.WINDOWS_ROOT_FINGERPRINTS))
        for name, _ in authenticode.WINDOWS_ROOT_FINGERPRINTS:
            self.assertTrue(any(f"CN={name}," in found for found in names), name)
        planted = os.path.join(scratch, "planted-roots.pem")
        with open(planted, "wb") as out:
            for path in (authenticode.WINDOWS_ROOTS, pki.root):
                with open(path, "rb") as source:
                    out.write(source.read())
        saved, authenticode.WINDOWS_ROOTS = authenticode.WINDOWS_ROOTS, planted
        try:
            self.assertIn("does not hold exactly the pinned Windows roots",
                          authenticode.check_windows_roots())
        finally:
            authenticode.WINDOWS_ROOTS = saved


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
