#!/usr/bin/python3
"""Tests scripts/runtime on parts built here: small signed images laid out
as CPython's embeddable ZIP and tcltk.msi, signed by a throwaway root that
--trust names, or left unsigned, altered, or built wrong on purpose.

usage: assembly_test.py QUENLOW_EXE STANDIN_INTERPRETER
"""
import datetime
import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest
import zipfile

import pki as test_pki
import runtime_fixture as fixture

LAUNCHER, STANDIN = (os.path.abspath(path) for path in sys.argv[1:3])
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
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
    """`image` signed by the test signer into `target`."""
    os.makedirs(os.path.dirname(target), exist_ok=True)
    subprocess.run(["osslsigncode", "sign", "-pkcs12", pki.signer_p12, "-pass",
                    test_pki.PASSWORD, "-h", "sha256", "-in", image, "-out", target],
                   check=True, capture_output=True)
    return target


def run_runtime(*arguments):
    return subprocess.run([os.path.join(ROOT, "scripts", "runtime"), *arguments],
                          capture_output=True, text=True, stdin=subprocess.DEVNULL,
                          timeout=600)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data)


def embeddable_parts(folder):
    """CPython's embeddable ZIP in miniature, every PE signed."""
    images = {
        "python.exe": fixture.build_pe("python.exe", imports=[PYTHON_DLL, "kernel32.dll"]),
        "pythonw.exe": fixture.build_pe("pythonw.exe", imports=[PYTHON_DLL, "kernel32.dll"]),
        PYTHON_DLL: fixture.build_pe(PYTHON_DLL, imports=["kernel32.dll", "vcruntime140.dll"],
                                     version=VERSION, product="Python"),
        "python3.dll": fixture.build_pe("python3.dll", imports=[PYTHON_DLL]),
        "vcruntime140.dll": fixture.build_pe("vcruntime140.dll", imports=["kernel32.dll"],
                                             version="14.42.34226.3",
                                             product="Microsoft Visual C++"),
        "_ssl.pyd": fixture.build_pe("_ssl.pyd", imports=["libcrypto-3.dll", PYTHON_DLL]),
        "libcrypto-3.dll": fixture.build_pe("libcrypto-3.dll", imports=["kernel32.dll"],
                                            version="3.0.15", product="OpenSSL"),
    }
    for name, image in images.items():
        sign(image, os.path.join(folder, name))
    with zipfile.ZipFile(os.path.join(folder, f"{STEM}.zip"), "w") as library:
        library.writestr("os.pyc", b"bytecode")
    write(os.path.join(folder, f"{STEM}._pth"), f"{STEM}.zip\r\n.\r\n".encode())
    write(os.path.join(folder, "LICENSE.txt"), b"licence\n")
    return folder


def tcltk_parts(folder, tkinter_imports=PYTHON_DLL):
    """tcltk.msi's files in miniature, as the MSI lays them out."""
    level = fixture.TCL_LEVEL
    sign(fixture.tkinter_pyd(python=tkinter_imports), os.path.join(folder, "DLLs",
                                                                    "_tkinter.pyd"))
    sign(fixture.build_pe("tcl86t.dll", imports=["kernel32.dll"], version=level,
                          product="Tcl"), os.path.join(folder, "DLLs", "tcl86t.dll"))
    sign(fixture.build_pe("tk86t.dll", imports=["tcl86t.dll"], version=level, product="Tk"),
         os.path.join(folder, "DLLs", "tk86t.dll"))
    write(os.path.join(folder, "Lib", "tkinter", "__init__.py"), b"import _tkinter\n")
    write(os.path.join(folder, "Lib", "tkinter", "__pycache__", "__init__.cpython-313.pyc"),
          b"stale")
    write(os.path.join(folder, "tcl", "tcl8.6", "init.tcl"),
          f"package require -exact Tcl {level}\r\n".encode())
    write(os.path.join(folder, "tcl", "tk8.6", "tk.tcl"),
          f"package require -exact Tk {level}\r\n".encode())
    write(os.path.join(folder, "tcl", "tcl8", "8.6", "http-2.9.8.tm"), b"# http\n")
    write(os.path.join(folder, "tcl", "tcl86t.lib"), b"an import library")
    return folder


def tk9_tcltk_parts(folder, **levels):
    """tcltk's files for CPython 3.14.7 and later in miniature: Tcl/Tk 9
    with their libraries appended to their DLLs, each PE signed, and the
    tcl/ folder that tkinter-embed carries beside."""
    for name in ("tcl86t.dll", "tk86t.dll", "_tkinter.pyd"):
        os.remove(os.path.join(folder, "DLLs", name))
    shutil.rmtree(os.path.join(folder, "tcl"))
    unsigned = os.path.join(folder, "unsigned")
    for relative, data in fixture.tk9_parts(**levels).items():
        write(os.path.join(unsigned, relative), data)
        sign(os.path.join(unsigned, relative), os.path.join(folder, *relative.split("/")))
    shutil.rmtree(unsigned)
    write(os.path.join(folder, "tcl", "libtcl9.0.4.zip"), b"PK\x05\x06" + bytes(18))
    write(os.path.join(folder, "tcl", "tk9.0", "demos", "widget"), b"# demo\n")
    write(os.path.join(folder, "tcl", "tcl9.0", "init.tcl"), b"package require -exact tcl 9.0.4\n")
    return folder


def zipped(folder, target):
    with zipfile.ZipFile(target, "w") as archive:
        for parent, _, files in os.walk(folder):
            for name in files:
                path = os.path.join(parent, name)
                archive.write(path, os.path.relpath(path, folder))
    return target


def flip_byte(path, offset=0x400):
    with open(path, "r+b") as image:
        image.seek(offset)
        byte = image.read(1)
        image.seek(offset)
        image.write(bytes([byte[0] ^ 0xFF]))


class AssemblyTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="quenlow-assembly-", dir=scratch)
        self.embeddable = embeddable_parts(os.path.join(self.work, "embed"))
        self.tcltk = tcltk_parts(os.path.join(self.work, "tcltk"))
        self.out = os.path.join(self.work, "runtime")

    def assemble(self, *extra, embeddable=None, tcltk=None, trusted=True, signer=True):
        arguments = ["--embeddable", embeddable or self.embeddable,
                     "--tcltk", tcltk or self.tcltk, "--out", self.out, *extra]
        if trusted:
            arguments += ["--trust", pki.root]
        if signer:
            arguments += ["--signer", SIGNER]
        return run_runtime(*arguments)

    def assertRefused(self, ran, *expected):
        self.assertEqual(ran.returncode, 1, ran.stdout + ran.stderr)
        self.assertNotIn("Traceback", ran.stderr)
        for text in expected:
            self.assertIn(text, ran.stderr)
        self.assertFalse(os.path.exists(self.out) and os.listdir(self.out),
                         "a refused run wrote the runtime")
        self.assertEqual([name for name in os.listdir(self.work) if ".partial" in name], [],
                         "a refused run left a partial folder")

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
        packaged = subprocess.run(
            [os.path.join(ROOT, "scripts", "package"), "--runtime", self.out, "--studio", studio,
             "--out", archive, "--stdlib-zip"], capture_output=True, text=True,
            env=dict(os.environ, QUENLOW_EXE=LAUNCHER, SOURCE_DATE_EPOCH="1700000000"))
        self.assertEqual(packaged.returncode, 0, packaged.stdout + packaged.stderr)
        self.assertIn(f"runtime/{STEM}.zip already holds the standard library", packaged.stdout)
        with zipfile.ZipFile(archive) as opened:
            with opened.open(f"runtime/{STEM}.zip") as inner, \
                    open(os.path.join(self.embeddable, f"{STEM}.zip"), "rb") as original:
                self.assertEqual(inner.read(), original.read())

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
        # The fixture's OpenSSL 3.0 is past its end of life; nothing else.
        self.assertEqual([line for line in ran.stderr.splitlines() if "OpenSSL 3.0" not in line],
                         [])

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
             ["runtime/_ssl.pyd is built for machine 0x014c, not x86-64"]),
            ("a stripped Tcl 9 DLL", stripped_tcl9, [], True, True,
             ["runtime/DLLs/tcl90.dll carries no script library"]),
            ("an old _tkinter beside Tcl/Tk 9", old_tkinter_beside_tcl9, [], True, True,
             ["runtime/DLLs/_tkinter.pyd is CPython 3.14.6's, beside Tcl/Tk 9"]),
            ("a non-empty output folder", not_empty, [], True, True, ["not empty"]),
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
                    self.assertEqual(os.listdir(self.out), ["left.txt"])
                    self.assertEqual(ran.returncode, 1)
                    self.assertIn("not empty", ran.stderr)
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
            (["--download", "3.13"], "a CPython release, X.Y.Z, is needed"),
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


class EndOfLifeTest(unittest.TestCase):
    def test_lines_past_their_end_warn_and_others_do_not(self):
        sys.path.insert(0, ROOT)
        from release.runtime import end_of_life
        day = datetime.date
        cases = [
            # (CPython, OpenSSL, today, the lines that warn)
            ("3.8.20", "1.1.1w", day(2026, 12, 17), ["CPython 3.8", "OpenSSL 1.1.1"]),
            ("3.13.2", "3.0.15", day(2026, 12, 17), ["OpenSSL 3.0"]),
            ("3.13.2", "3.0.15", day(2026, 9, 7), []),  # its last supported day
            ("3.13.2", "3.0.15", day(2026, 9, 8), ["OpenSSL 3.0"]),
            ("3.14.7", "3.5.4", day(2026, 12, 17), []),
            ("3.10.19", None, day(2026, 12, 17), ["CPython 3.10"]),
            ("3.99.0", "9.9.9", day(2026, 12, 17), []),  # newer than the table
            (None, "1.1.1w", day(2022, 1, 1), []),
        ]
        for cpython, openssl, today, expected in cases:
            with self.subTest(cpython=cpython, openssl=openssl, today=today):
                found = end_of_life.warnings(cpython, openssl, today)
                self.assertEqual([" ".join(line.split()[:2]) for line in found], expected)
                for line in found:
                    self.assertRegex(line, r"reached its end of life on \d{4}-\d{2}-\d{2}")


class WindowsRootsTest(unittest.TestCase):
    def test_the_committed_roots_are_the_pinned_ones_and_an_added_root_is_refused(self):
        sys.path.insert(0, ROOT)
        from release.runtime import signatures
        self.assertIsNone(signatures.check_windows_roots())
        names = sorted(certificate.subject.rfc4514_string() for certificate in
                       signatures.certificates_in(signatures.WINDOWS_ROOTS))
        self.assertEqual(len(names), len(signatures.WINDOWS_ROOT_FINGERPRINTS))
        for name, _ in signatures.WINDOWS_ROOT_FINGERPRINTS:
            self.assertTrue(any(f"CN={name}," in found for found in names), name)
        planted = os.path.join(scratch, "planted-roots.pem")
        with open(planted, "wb") as out:
            for path in (signatures.WINDOWS_ROOTS, pki.root):
                with open(path, "rb") as source:
                    out.write(source.read())
        saved, signatures.WINDOWS_ROOTS = signatures.WINDOWS_ROOTS, planted
        try:
            self.assertIn("does not hold exactly the pinned Windows roots",
                          signatures.check_windows_roots())
        finally:
            signatures.WINDOWS_ROOTS = saved


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *_):
        pass


class DownloadTest(unittest.TestCase):
    """--download against a release folder served on 127.0.0.1."""

    @classmethod
    def setUpClass(cls):
        cls.site = tempfile.mkdtemp(prefix="quenlow-release-site-", dir=scratch)
        work = tempfile.mkdtemp(dir=scratch)
        release = os.path.join(cls.site, "3.13.9")
        os.makedirs(os.path.join(release, "amd64"))
        zipped(embeddable_parts(os.path.join(work, "embed")),
               os.path.join(release, "python-3.13.9-embed-amd64.zip"))
        cls.msi = make_tcltk_msi(tcltk_parts(os.path.join(work, "tcltk")),
                                 os.path.join(release, "amd64", "tcltk.msi"), work)
        server = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), lambda *a: Handler(*a, directory=cls.site))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        cls.server = server
        cls.base = f"http://127.0.0.1:{server.server_address[1]}/"

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()

    def download(self, version, cache, out):
        return run_runtime("--download", version, "--base-url", self.base, "--cache", cache,
                           "--out", out, "--trust", pki.root, "--signer", SIGNER)

    def test_the_release_is_fetched_once_into_the_cache_and_assembled(self):
        cache = tempfile.mkdtemp(dir=scratch)
        ran = self.download("3.13.9", cache, os.path.join(cache, "runtime"))
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        self.assertTrue(os.path.isfile(os.path.join(cache, "runtime", "DLLs", "tk86t.dll")))
        self.assertEqual(sorted(os.listdir(os.path.join(cache, "3.13.9"))),
                         ["python-3.13.9-embed-amd64.zip", "tcltk.msi"])
        # The second run takes the cache: with the server's copy gone.
        os.rename(self.msi, self.msi + ".gone")
        try:
            again = self.download("3.13.9", cache, os.path.join(cache, "again"))
        finally:
            os.rename(self.msi + ".gone", self.msi)
        self.assertEqual(again.returncode, 0, again.stdout + again.stderr)

    def test_a_release_without_windows_binaries_is_named_as_such(self):
        cache = tempfile.mkdtemp(dir=scratch)
        ran = self.download("3.12.11", cache, os.path.join(cache, "runtime"))
        self.assertEqual(ran.returncode, 1, ran.stdout + ran.stderr)
        self.assertIn("security-only releases publish sources only", ran.stderr)
        self.assertFalse(os.path.exists(os.path.join(cache, "runtime")))
        self.assertEqual(os.listdir(os.path.join(cache, "3.12.11")), [])


def make_tcltk_msi(folder, target, work):
    """The files under `folder` in a Windows Installer package, with the
    folders of CPython's tcltk.msi, built by wixl."""
    counter = iter(range(1, 100000))

    def element(path, indent):
        lines = []
        for name in sorted(os.listdir(path)):
            full = os.path.join(path, name)
            number = next(counter)
            if os.path.isdir(full):
                lines.append(f'{indent}<Directory Id="d{number}" Name="{name}">')
                lines += element(full, indent + "  ")
                lines.append(f"{indent}</Directory>")
            else:
                lines.append(f'{indent}<Component Id="c{number}" Guid="*"><File Id="f{number}" '
                             f'Name="{name}" Source="{os.path.relpath(full, folder)}" KeyPath="yes"/>'
                             '</Component>')
        return lines

    body = "\n".join(element(folder, "        "))
    refs = "\n".join(f'      <ComponentRef Id="c{n}"/>' for n in range(1, next(counter))
                     if f'Component Id="c{n}"' in body)
    source = f"""<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="Tcl/Tk" Language="1033" Version="3.13.9" Manufacturer="Tests"
           UpgradeCode="12345678-1234-1234-1234-123456789012">
    <Package InstallerVersion="500" Compressed="yes" InstallScope="perMachine"/>
    <Media Id="1" Cabinet="tcltk.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="INSTALLDIR" Name="Python">
{body}
      </Directory>
    </Directory>
    <Feature Id="tcltk" Level="1">
{refs}
    </Feature>
  </Product>
</Wix>
"""
    wxs = os.path.join(work, "tcltk.wxs")
    with open(wxs, "w") as out:
        out.write(source)
    # wixl finds sources only by paths relative to where it runs.
    built = subprocess.run(["wixl", "-o", target, wxs], capture_output=True, text=True,
                           cwd=folder)
    assert built.returncode == 0, built.stderr
    return target


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
