#!/usr/bin/python3
"""Tests scripts/runtime --download through CPython's signed index for
Windows, served on 127.0.0.1:

    cpython_index_test.py QUENLOW_EXE STANDIN_INTERPRETER

  - a local index built here: two pages, 3.13, 3.14 and 3.15 entries, a
    full package and an embeddable one with tcltk.msi, one unsigned PE in
    each, and a catalog over the pages signed by the tests' throwaway root;
  - the real snapshot in ../shared/cpython-index (the install manager's own
    test data, which the Foundation signed), when it is there.
Each refusal names what it refuses, and writes nothing.
"""
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

from harness import ROOT, run_runtime, sha256_of, snapshot
import parts_fixture
import pki as test_pki
import runtime_fixture as fixture
from parts_fixture import make_tcltk_msi, write, zipped

SNAPSHOT = os.path.join(os.path.dirname(ROOT), "shared", "cpython-index")
SIGNER = "Quenlow Tests"
FOUNDATION = "Python Software Foundation"
pki = None
scratch = None
server = None
site = None
base = None


class Handler(http.server.SimpleHTTPRequestHandler):
    # Every path asked for, in order, so that a test can show that a run
    # fetched nothing.
    asked = []

    def log_message(self, *_):
        pass

    def do_GET(self):
        Handler.asked.append(self.path)
        super().do_GET()


def setUpModule():
    global pki, scratch, server, site, base
    scratch = tempfile.mkdtemp(prefix="quenlow-index-test-")
    pki = test_pki.Pki(os.path.join(scratch, "pki"))
    site = os.path.join(scratch, "site")
    os.makedirs(site)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                             lambda *a: Handler(*a, directory=site))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}/"


def tearDownModule():
    server.shutdown()
    shutil.rmtree(scratch, ignore_errors=True)


def entry(identifier, version, url, digest):
    return {"schema": 1, "id": identifier, "sort-version": version, "company": "PythonCore",
            "tag": identifier.split("-", 1)[1], "url": url, "hash": {"sha256": digest}}


def build_release_site(folder):
    """A release folder with a two-page signed index: {"3.14.5": the full
    package's path, ...} of the packages it names."""
    work = os.path.join(folder, "work")
    packages = {}
    for version in ("3.14.2", "3.14.5", "3.15.1"):
        stem = "python3" + version.split(".")[1]
        built = parts_fixture.full_package(pki, os.path.join(work, version), stem + ".dll",
                                           version)
        packages[version] = zipped(built, os.path.join(
            folder, version, f"python-{version}-amd64.zip"))
    embedded = parts_fixture.embeddable_parts(pki, os.path.join(work, "embed-3.13.9"),
                                              "python313.dll", "3.13.9")
    packages["3.13.9"] = zipped(embedded, os.path.join(
        folder, "3.13.9", "python-3.13.9-embeddable-amd64.zip"))
    tcltk = parts_fixture.tcltk_parts(pki, os.path.join(work, "tcltk-3.13.9"), "python313.dll")
    # tcltk.msi's own signature vouches for its unsigned tk86t.dll.
    shutil.copyfile(fixture.build_pe("tk86t.dll", imports=["tcl86t.dll"],
                                     version=fixture.TCL_LEVEL, product="Tk"),
                    os.path.join(tcltk, "DLLs", "tk86t.dll"))
    msi = make_tcltk_msi(tcltk, os.path.join(work, "tcltk.msi"), work)
    parts_fixture.sign(pki, msi, os.path.join(folder, "3.13.9", "amd64", "tcltk.msi"))

    def url(version, name):
        return f"{base}{os.path.relpath(folder, site)}/{version}/{name}"
    first = [entry("pythoncore-3.15-64", "3.15.1", url("3.15.1", "python-3.15.1-amd64.zip"),
                   sha256_of(packages["3.15.1"])),
             entry("pythoncore-3.14-64", "3.14.2", url("3.14.2", "python-3.14.2-amd64.zip"),
                   sha256_of(packages["3.14.2"])),
             # Newer, but free-threaded or 32-bit: never this launcher's.
             entry("pythoncore-3.14t-64", "3.14.9", url("3.14.9", "t.zip"), "0" * 64),
             entry("pythoncore-3.15t-64", "3.15.9", url("3.15.9", "t.zip"), "0" * 64),
             entry("pythonembed-3.15t-64", "3.15.9", url("3.15.9", "te.zip"), "0" * 64),
             entry("pythoncore-3.14-32", "3.14.9", url("3.14.9", "x.zip"), "0" * 64),
             entry("pythoncore-3.15-64", "3.15.2rc1", url("3.15.2", "rc.zip"), "0" * 64)]
    second = [entry("pythoncore-3.14-64", "3.14.5", url("3.14.5", "python-3.14.5-amd64.zip"),
                    sha256_of(packages["3.14.5"])),
              entry("pythonembed-3.13-64", "3.13.9",
                    url("3.13.9", "python-3.13.9-embeddable-amd64.zip"),
                    sha256_of(packages["3.13.9"]))]
    pages = [os.path.join(folder, "index-windows.json"),
             os.path.join(folder, "index-windows-older.json")]
    for path, versions, following in ((pages[0], first, "index-windows-older.json"),
                                      (pages[1], second, None)):
        page = {"versions": versions}
        if following:
            page["next"] = following
        write(path, json.dumps(page, indent=1).encode())
    parts_fixture.catalog(pki, pages, pages[0] + ".cat")
    shutil.rmtree(work)
    return packages


class IndexTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="quenlow-index-", dir=scratch)
        self.cache = os.path.join(self.work, "cache")
        self.out = os.path.join(self.work, "runtime")

    def download(self, version, release, *extra, signer=True):
        return run_runtime("--download", version, "--base-url", release, "--cache", self.cache,
                           "--out", self.out, "--trust", pki.root,
                           *(("--signer", SIGNER) if signer else ()), *extra)

    def variant(self, name, change):
        """A copy of the class's release folder with `change` made to it: its
        base URL. The pages' URLs still name the packages they named."""
        folder = os.path.join(site, name)
        if not os.path.isdir(folder):
            shutil.copytree(self.folder, folder)
            change(folder)
        return f"{base}{name}/"

    def assertRefused(self, ran, *expected):
        self.assertEqual(ran.returncode, 1, ran.stdout + ran.stderr)
        self.assertNotIn("Traceback", ran.stderr)
        for text in expected:
            self.assertIn(text, ran.stderr)
        self.assertFalse(os.path.exists(self.out), "a refused run wrote the runtime")
        self.assertEqual([name for name in os.listdir(self.work) if ".partial" in name], [])
        packages = [name for name in snapshot(self.cache) if name.endswith((".zip", ".msi"))] \
            if os.path.isdir(self.cache) else []
        self.assertEqual(packages, [], "a refused run left a package in the cache")


class LocalIndex(IndexTest):
    @classmethod
    def setUpClass(cls):
        cls.folder = os.path.join(site, "good")
        cls.packages = build_release_site(cls.folder)
        cls.release = f"{base}good/"

    def test_the_newest_release_of_the_line_is_assembled_and_the_cache_reused(self):
        ran = self.download("3.14", self.release)
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        self.assertIn(f"index: {self.release}index-windows.json, 2 page(s), signed by {SIGNER}, "
                      "dated 2026-12-01", ran.stdout)
        self.assertIn("chosen: pythoncore-3.14-64 3.14.5, python-3.14.5-amd64.zip "
                      "(downloaded), its SHA-256 the index's", ran.stdout)
        self.assertIn("runtime: CPython 3.14.5, Tcl 8.6.13, Tk 8.6.13", ran.stdout)
        self.assertIn(f"signatures: 6 by {SIGNER}, every one verified", ran.stdout)
        self.assertIn("covered by the container they came in, without a signature of their "
                      "own: 1 by the index's SHA-256 of python-3.14.5-amd64.zip", ran.stdout)
        self.assertNotIn("not covered by any signature", ran.stdout)
        # The installer's layout, without what developers and tests use.
        written = snapshot(self.out)
        for name in ("python314.dll", "DLLs/tcl86t.dll", "Lib/os.py", "Lib/tkinter/__init__.py",
                     "tcl/tcl8.6/init.tcl", "Lib/site-packages/README.txt"):
            self.assertIn(name, written)
        for name in ("Scripts/", "include/", "Lib/test/", "Lib/site-packages/pip/", "tcl/nmake/",
                     "python314._pth", "Lib/idlelib/", "Lib/turtledemo/", "Lib/ensurepip/",
                     "Lib/venv/scripts/", "Lib/__phello__/", "DLLs/_ctypes_test.pyd"):
            self.assertNotIn(name, written)
        self.assertIn("Lib/venv/__init__.py", written)
        # What a windowless Tk application never runs, counted, and kept
        # back by name.
        self.assertIn("left out, as a windowless Tk application never runs them (--keep NAME "
                      "keeps one back): idlelib (2 files), turtledemo (1 file), ensurepip (1 "
                      "file), pip (1 file), venv-scripts (1 file), __phello__ (1 file), tests (1 "
                      "file), _ctypes_test (1 file)", ran.stdout)
        # Again, with the package gone from the server: the cache serves.
        package = self.packages["3.14.5"]
        os.rename(package, package + ".gone")
        try:
            shutil.rmtree(self.out)
            again = self.download("3.14", self.release)
        finally:
            os.rename(package + ".gone", package)
        self.assertEqual(again.returncode, 0, again.stdout + again.stderr)
        self.assertIn("python-3.14.5-amd64.zip (from the cache)", again.stdout)

    def test_a_package_changed_in_the_cache_is_fetched_again_never_used(self):
        ran = self.download("3.14", self.release)
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        genuine = self.packages["3.14.5"]
        cached, = [os.path.join(parent, name) for parent, _, names in os.walk(self.cache)
                   for name in names if name == os.path.basename(genuine)]
        with open(cached, "r+b") as package:
            package.seek(200)
            byte = package.read(1)
            package.seek(200)
            package.write(bytes([byte[0] ^ 1]))
        shutil.rmtree(self.out)
        again = self.download("3.14", self.release)
        self.assertEqual(again.returncode, 0, again.stdout + again.stderr)
        self.assertIn("python-3.14.5-amd64.zip (downloaded)", again.stdout)
        self.assertEqual(sha256_of(cached), sha256_of(genuine))

    def test_a_busy_output_folder_is_refused_before_anything_is_fetched(self):
        os.makedirs(self.out)
        write(os.path.join(self.out, "notes.txt"), b"a user's file\n")
        before = len(Handler.asked)
        ran = self.download("3.14", self.release)
        self.assertEqual(ran.returncode, 1, ran.stdout + ran.stderr)
        # The refusal's own words and nothing else: the later refusal of
        # the final rename would come only after the downloads.
        self.assertEqual(ran.stderr.splitlines(), [
            f"scripts/runtime: --out {self.out}: not empty; give a new or an empty folder"])
        self.assertEqual(ran.stdout, "")
        self.assertEqual(Handler.asked[before:], [], "a refused run fetched from the index")
        self.assertFalse(os.path.exists(self.cache), "a refused run made the parts cache")
        self.assertEqual(snapshot(self.out), {"notes.txt": b"a user's file\n"})
        self.assertEqual([name for name in os.listdir(self.work) if ".partial" in name], [])

    def test_keep_takes_back_what_is_left_out_by_default(self):
        self.assertRefused(self.download("3.14", self.release, "--keep", "idle"),
                           "--keep idle: not one of what is left out (idlelib, turtledemo,")
        ran = self.download("3.14", self.release, "--keep", "idlelib", "--keep", "_ctypes_test")
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        written = snapshot(self.out)
        for name in ("Lib/idlelib/idle.py", "Lib/idlelib/Icons/idle.ico",
                     "DLLs/_ctypes_test.pyd"):
            self.assertIn(name, written)
        self.assertNotIn("Lib/turtledemo/", written)
        line = next(line for line in ran.stdout.splitlines() if line.startswith("left out, as"))
        self.assertNotIn("idlelib", line)
        self.assertNotIn("_ctypes_test", line)

    def test_a_release_and_a_line_without_a_full_package(self):
        cases = [("3.14.2", "chosen: pythoncore-3.14-64 3.14.2"),
                 ("3.15", "chosen: pythoncore-3.15-64 3.15.1"),
                 ("3.13", "chosen: pythonembed-3.13-64 3.13.9")]
        for version, expected in cases:
            with self.subTest(version=version):
                shutil.rmtree(self.out, ignore_errors=True)
                ran = self.download(version, self.release)
                self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
                self.assertIn(expected, ran.stdout)
        # The embeddable package with the release's signed tcltk.msi, which
        # covers its unsigned tk86t.dll.
        self.assertIn("1 by the signature of tcltk.msi (Quenlow Tests)", ran.stdout)
        self.assertTrue(os.path.isfile(os.path.join(self.out, "python313._pth")))

    def test_each_refusal_names_what_it_refuses(self):
        def change_byte(name):
            def change(folder):
                with open(os.path.join(folder, name), "r+b") as page:
                    page.seek(20)
                    byte = page.read(1)
                    page.seek(20)
                    page.write(bytes([byte[0] ^ 0x01]))
            return change

        def unsigned_catalog(folder):
            pages = [os.path.join(folder, name) for name in ("index-windows.json",
                                                              "index-windows-older.json")]
            parts_fixture.catalog(pki, pages, pages[0] + ".cat", signed=False)

        def without(name):
            return lambda folder: os.remove(os.path.join(folder, name))

        def looping(folder):
            for name, following in (("index-windows.json", "index-windows-older.json"),
                                    ("index-windows-older.json", "index-windows.json")):
                path = os.path.join(folder, name)
                with open(path) as source:
                    page = json.load(source)
                page["next"] = following
                write(path, json.dumps(page).encode())
            pages = [os.path.join(folder, name) for name in ("index-windows.json",
                                                              "index-windows-older.json")]
            parts_fixture.catalog(pki, pages, pages[0] + ".cat")

        def wrong_package(folder):
            # The page names the good folder's packages; this one's own is
            # changed, and its pages point at it.
            for name in ("index-windows.json", "index-windows-older.json"):
                path = os.path.join(folder, name)
                with open(path) as source:
                    text = source.read()
                write(path, text.replace(f"{base}good/", f"{base}wrong-package/").encode())
            pages = [os.path.join(folder, name) for name in ("index-windows.json",
                                                              "index-windows-older.json")]
            parts_fixture.catalog(pki, pages, pages[0] + ".cat")
            write(os.path.join(folder, "3.14.5", "python-3.14.5-amd64.zip"), b"PK\x05\x06" +
                  bytes(18))

        def changed_catalog(folder):
            path = os.path.join(folder, "index-windows.json.cat")
            with open(path, "rb") as source:
                data = bytearray(source.read())
            # A byte of the first member's digest, inside the signed content.
            offset = data.index(bytes.fromhex("0420")) + 2
            data[offset] ^= 0x01
            write(path, bytes(data))

        cases = [
            ("a changed catalog", self.variant("changed-catalog", changed_catalog), "3.14", True,
             ["the index's catalog", "index-windows.json.cat does not verify",
              "the index cannot be trusted"]),
            ("a changed first page", self.variant("changed-first", change_byte(
                "index-windows.json")), "3.14", True,
             ["index-windows.json is not the one the catalog's signer signed"]),
            ("a changed second page", self.variant("changed-second", change_byte(
                "index-windows-older.json")), "3.14", True,
             ["index-windows-older.json is not the one the catalog's signer signed"]),
            ("an unsigned catalog", self.variant("unsigned-catalog", unsigned_catalog), "3.14",
             True, ["index-windows.json.cat is not signed", "the index cannot be trusted"]),
            ("another signer", self.release, "3.14", False,
             [f"is signed by {SIGNER}, not by {FOUNDATION}: the index cannot be trusted"]),
            ("no catalog", self.variant("no-catalog", without("index-windows.json.cat")),
             "3.14", True, ["the index's catalog", "index-windows.json.cat is not there "
                            "(HTTP 404)"]),
            ("no index", self.variant("no-index", without("index-windows.json")), "3.14", True,
             ["index-windows.json is not there (HTTP 404)"]),
            ("a next loop", self.variant("loop", looping), "3.12", True,
             ["its next links run in a loop"]),
            ("a download that is not the package", self.variant("wrong-package",
                                                               wrong_package), "3.14", True,
             ["the index's entry pythoncore-3.14-64 3.14.5:", "python-3.14.5-amd64.zip has the "
              "SHA-256", "it is not the package the index names"]),
            ("a line the index lacks", self.release, "3.12", True,
             ["the index has no CPython 3.12 for 64-bit Windows; its lines are 3.13, 3.14, "
              "3.15"]),
            ("a release the index lacks", self.release, "3.14.3", True,
             ["--download 3.14.3: not in the index, whose CPython 3.14 builds are 3.14.2, "
              "3.14.5", "security-only"]),
        ]
        for label, release, version, signer, expected in cases:
            with self.subTest(case=label):
                shutil.rmtree(self.cache, ignore_errors=True)
                self.assertRefused(self.download(version, release, signer=signer), *expected)

    def test_an_msi_without_its_signature_covers_nothing(self):
        """The same tcltk.msi, signed and with its signature taken off, with
        the same unsigned tk86t.dll inside."""
        work = os.path.join(self.work, "parts")
        embeddable = parts_fixture.embeddable_parts(pki, os.path.join(work, "embed"))
        tcltk = parts_fixture.tcltk_parts(pki, os.path.join(work, "tcltk"))
        shutil.copyfile(fixture.build_pe("tk86t.dll", imports=["tcl86t.dll"],
                                         version=fixture.TCL_LEVEL, product="Tk"),
                        os.path.join(tcltk, "DLLs", "tk86t.dll"))
        unsigned = make_tcltk_msi(tcltk, os.path.join(work, "unsigned.msi"), work)
        signed = parts_fixture.sign(pki, unsigned, os.path.join(work, "signed.msi"))
        stripped = os.path.join(work, "stripped.msi")
        removed = subprocess.run(["osslsigncode", "remove-signature", "-in", signed, "-out",
                                  stripped], capture_output=True, text=True)
        self.assertEqual(removed.returncode, 0, removed.stderr)
        for msi, accepted in ((signed, True), (stripped, False)):
            with self.subTest(msi=os.path.basename(msi)):
                shutil.rmtree(self.out, ignore_errors=True)
                ran = run_runtime("--embeddable", embeddable, "--tcltk", msi, "--out", self.out,
                                  "--trust", pki.root, "--signer", SIGNER)
                if accepted:
                    self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
                    self.assertIn("1 by the signature of signed.msi (Quenlow Tests)", ran.stdout)
                else:
                    self.assertRefused(ran, "runtime/DLLs/tk86t.dll is not signed")

    def test_an_input_pinned_with_sha256_covers_its_unsigned_files(self):
        work = os.path.join(self.work, "parts")
        embeddable = zipped(parts_fixture.embeddable_parts(pki, os.path.join(work, "embed")),
                            os.path.join(work, "embed.zip"))
        tcltk = parts_fixture.tcltk_parts(pki, os.path.join(work, "tcltk"))
        shutil.copyfile(fixture.build_pe("tk86t.dll", imports=["tcl86t.dll"],
                                         version=fixture.TCL_LEVEL, product="Tk"),
                        os.path.join(tcltk, "DLLs", "tk86t.dll"))
        tcltk_zip = zipped(tcltk, os.path.join(work, "tcltk.zip"))
        ran = run_runtime("--embeddable", embeddable, "--tcltk", tcltk_zip, "--out", self.out,
                          "--trust", pki.root, "--signer", SIGNER,
                          "--sha256", sha256_of(embeddable), "--sha256", sha256_of(tcltk_zip))
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        self.assertIn("1 by --sha256 of tcltk.zip", ran.stdout)
        self.assertNotIn("not covered by any signature", ran.stdout)


@unittest.skipUnless(os.path.isfile(os.path.join(SNAPSHOT, "psf-signed.cat")),
                     f"no snapshot of CPython's signed index at {SNAPSHOT}")
class RealSnapshot(IndexTest):
    """The install manager's own test data: a catalog the Foundation signed
    over three real index pages. Its packages cannot be had here, so the
    chosen entry's download is a stand-in, refused for its digest."""

    @classmethod
    def setUpClass(cls):
        cls.folder = os.path.join(site, "snapshot")
        os.makedirs(os.path.join(cls.folder, "3.14.4"))
        for name in ("index-windows.json", "index-windows-recent.json",
                     "index-windows-legacy.json"):
            shutil.copyfile(os.path.join(SNAPSHOT, name), os.path.join(cls.folder, name))
        shutil.copyfile(os.path.join(SNAPSHOT, "psf-signed.cat"),
                        os.path.join(cls.folder, "index-windows.json.cat"))
        write(os.path.join(cls.folder, "3.14.4", "python-3.14.4-amd64.zip"), b"a stand-in\n")
        for name in ("python-3.15.0a8-amd64.zip", "python-3.15.0a8t-amd64.zip"):
            write(os.path.join(cls.folder, "3.15.0", name), b"a stand-in\n")
        cls.release = f"{base}snapshot/"

    def test_the_foundations_catalog_leads_to_3_14_4_whose_stand_in_is_refused(self):
        ran = run_runtime("--download", "3.14", "--base-url", self.release, "--cache",
                          self.cache, "--out", self.out)
        self.assertRefused(ran, "the index's entry pythoncore-3.14-64 3.14.4:",
                           f"{self.release}3.14.4/python-3.14.4-amd64.zip has the SHA-256",
                           "it is not the package the index names")

    def test_the_newest_line_is_taken_by_its_pre_release_and_never_free_threaded(self):
        # The snapshot lists 3.15 only as pre-releases, each beside its
        # free-threaded build (pythoncore-3.15t-64, the same version).
        def download(version):
            return run_runtime("--download", version, "--base-url", self.release, "--cache",
                               self.cache, "--out", self.out)
        ran = download("3.15")
        self.assertRefused(ran, "--download 3.15: not in the index, whose CPython 3.15 builds "
                                "are 3.15.0a1, ", "3.15.0a8 (a security-only release")
        ran = download("3.15.0a8")
        self.assertRefused(ran, "the index's entry pythoncore-3.15-64 3.15.0a8:",
                           f"{self.release}3.15.0/python-3.15.0a8-amd64.zip has the SHA-256")
        self.assertNotIn("3.15t", ran.stderr)
        self.assertNotIn("a8t-amd64", ran.stderr)

    def test_a_changed_page_and_a_catalog_nobody_trusts_are_refused(self):
        def changed(folder):
            path = os.path.join(folder, "index-windows-recent.json")
            with open(path, "rb") as source:
                data = source.read()
            write(path, data.replace(b"3.14.3", b"3.14.9", 1))

        def self_signed(folder):
            shutil.copyfile(os.path.join(SNAPSHOT, "self-signed.cat"),
                            os.path.join(folder, "index-windows.json.cat"))
        cases = [
            (self.variant("snapshot-changed", changed),
             "index-windows-recent.json is not the one the catalog's signer signed"),
            (self.variant("snapshot-self-signed", self_signed),
             "is signed by a chain that ends at no trusted root"),
        ]
        for release, expected in cases:
            with self.subTest(expected=expected):
                self.assertRefused(run_runtime("--download", "3.14", "--base-url", release,
                                               "--cache", self.cache, "--out", self.out),
                                   expected)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
