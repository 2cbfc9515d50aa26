#!/usr/bin/python3
"""Malformed input to scripts/package and scripts/verify-release: each case
must end in a one-line message and exit status 1, never a traceback.

    malformed_test.py QUENLOW_EXE STANDIN_INTERPRETER
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

from harness import EPOCH, ROOT

LAUNCHER, STANDIN = (os.path.abspath(path) for path in sys.argv[1:3])


def run(script, *arguments):
    environment = dict(os.environ, QUENLOW_EXE=LAUNCHER, SOURCE_DATE_EPOCH=EPOCH)
    return subprocess.run([os.path.join(ROOT, "scripts", script), *arguments],
                          env=environment, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=300)


class Malformed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="quenlow-malformed-")
        cls.runtime = os.path.join(cls.scratch, "runtime")
        cls.studio = os.path.join(cls.scratch, "studio")
        os.makedirs(os.path.join(cls.runtime, "tcl", "tcl8.6"))
        os.makedirs(os.path.join(cls.runtime, "tcl", "tk8.6"))
        os.makedirs(cls.studio)
        shutil.copy(STANDIN, os.path.join(cls.runtime, "pythonw.exe"))
        with open(os.path.join(cls.studio, "app.py"), "w") as app:
            app.write("print('hello')\n")
        cls.release = os.path.join(cls.scratch, "good", "Quenlow.zip")
        os.makedirs(os.path.dirname(cls.release))
        made = run("package", "--runtime", cls.runtime, "--studio", cls.studio,
                   "--out", cls.release)
        assert made.returncode == 0, made.stderr

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def setUp(self):
        self.case = tempfile.mkdtemp(dir=self.scratch)
        self.archive = os.path.join(self.case, "Quenlow.zip")
        for suffix in ("", ".sha256", ".buildinfo"):
            shutil.copy(self.release + suffix, self.archive + suffix)

    def assertOneLineRefusal(self, result, script, phrase):
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertNotIn("Traceback", result.stdout + result.stderr)
        lines = result.stderr.splitlines()
        if script == "verify-release":
            # Refused before any check: no check line, one message.
            self.assertEqual(result.stdout, "")
            self.assertEqual(len(lines), 1, result.stderr)
            self.assertTrue(lines[0].startswith("scripts/verify-release: "), result.stderr)
        else:
            # Every refusal on a line of its own, after any warnings.
            self.assertTrue(lines, "no message")
            for line in lines:
                self.assertTrue(line.startswith(("scripts/package: ", "warning: ")), line)
        self.assertIn(phrase, result.stderr)

    # Each changes the copied release in place.
    def write(self, suffix, data):
        with open(self.archive + suffix, "wb") as out:
            out.write(data)

    def read(self, suffix):
        with open(self.archive + suffix, "rb") as source:
            return source.read()

    def edit_record(self, change):
        lines = self.read(".buildinfo").decode("utf-8").splitlines(keepends=True)
        self.write(".buildinfo", "".join(change(lines)).encode("utf-8"))

    def rezip(self, entries):
        with zipfile.ZipFile(self.archive, "w", zipfile.ZIP_DEFLATED) as archive:
            for name, data in entries:
                archive.writestr(name, data)

    def corrupt_launcher_data(self):
        data = bytearray(self.read(""))
        with zipfile.ZipFile(self.archive) as archive:
            info = archive.getinfo("Quenlow.exe")
        # The local header is 30 bytes plus the name and the extra field.
        start = info.header_offset + 30 + len(info.filename) + len(info.extra) + 64
        for offset in range(start, start + 256):
            data[offset] ^= 0xA5
        self.write("", bytes(data))

    def encrypt_launcher(self):
        # Only the flag: zipfile then refuses to read the entry at all.
        self.rezip([("Quenlow.exe", b"MZ" * 64)])
        data = bytearray(self.read(""))
        data[data.find(b"PK\x03\x04") + 6] |= 1
        data[data.find(b"PK\x01\x02") + 8] |= 1
        self.write("", bytes(data))

    def test_verify_release_refuses_malformed_releases(self):
        not_utf8_record = "Format: quenlow-buildinfo 1\nVersion: caf\xe9\n".encode("latin-1")
        cases = [
            ("a text file, not a ZIP", lambda: self.write("", b"just some text\n"),
             "not a readable ZIP archive"),
            ("a truncated ZIP", lambda: self.write("", self.read("")[:len(self.read("")) // 2]),
             "not a readable ZIP archive"),
            ("a launcher whose compressed bytes changed", self.corrupt_launcher_data,
             "not a readable ZIP archive"),
            ("no launcher", lambda: self.rezip([("studio/app.py", b"x")]), "no Quenlow.exe"),
            ("an encrypted launcher", self.encrypt_launcher, "is encrypted"),
            ("a launcher that claims 8 MiB", lambda: self.rezip(
                [("Quenlow.exe", bytes(8 << 20))]), "claims 8388608 bytes"),
            ("a record without Commit", lambda: self.edit_record(
                lambda lines: [line for line in lines if not line.startswith("Commit:")]),
             "lacks Commit"),
            ("a record without a toolchain line", lambda: self.edit_record(
                lambda lines: [line for line in lines if not line.startswith("Toolchain-CMake")]),
             "lacks Toolchain-CMake"),
            ("a record with Version twice", lambda: self.edit_record(
                lambda lines: lines + ["Version: 9.9.9\n"]), "lists Version more than once"),
            ("a record whose commit is a branch name", lambda: self.edit_record(
                lambda lines: [("Commit: main\n" if line.startswith("Commit:") else line)
                               for line in lines]), "is not a full commit id"),
            ("a record whose commit is abbreviated", lambda: self.edit_record(
                lambda lines: [("Commit: 0123456789ab\n" if line.startswith("Commit:") else line)
                               for line in lines]), "is not a full commit id"),
            ("a record that is not UTF-8", lambda: self.write(".buildinfo", not_utf8_record),
             "is not UTF-8"),
            ("a record that is no record", lambda: self.write(".buildinfo", b"hello\n"),
             "is not a build record"),
            ("no record", lambda: os.remove(self.archive + ".buildinfo"), "no Quenlow.zip.buildinfo"),
            (".sha256 as free text", lambda: self.write(".sha256", b"looks fine to me\n"),
             "not in sha256sum's format"),
            (".sha256 with a short digest", lambda: self.write(
                ".sha256", b"0" * 63 + b"  Quenlow.zip\n"), "not in sha256sum's format"),
            (".sha256 that is not text", lambda: self.write(".sha256", b"\xff\xfe\x00" * 30),
             "not in sha256sum's format"),
            (".sha256 of another file", lambda: self.write(
                ".sha256", b"0" * 64 + b"  Other.zip\n"), "lists Other.zip"),
            ("no .sha256", lambda: os.remove(self.archive + ".sha256"), "no Quenlow.zip.sha256"),
        ]
        for name, spoil, phrase in cases:
            with self.subTest(name):
                self.setUp()
                spoil()
                self.assertOneLineRefusal(run("verify-release", self.archive),
                                          "verify-release", phrase)

    def test_verify_release_refuses_a_folder_or_a_missing_ca(self):
        self.assertOneLineRefusal(run("verify-release", self.case), "verify-release", "sha256")
        self.assertOneLineRefusal(run("verify-release", self.archive, "--ca", "/nonexistent"),
                                  "verify-release", "--ca /nonexistent: no such file")

    def test_package_refuses_malformed_inputs(self):
        garbage = os.path.join(self.case, "garbage.bin")
        with open(garbage, "wb") as out:
            out.write(bytes(range(256)) * 4)
        not_a_program = os.path.join(self.case, "not-a-program")
        with open(not_a_program, "w") as out:
            out.write("#!/bin/sh\necho hello\n")
        os.chmod(not_a_program, 0o755)
        layout = ["--runtime", self.runtime, "--studio", self.studio,
                  "--out", os.path.join(self.case, "out.zip")]
        cases = [
            ("a PKCS#12 file that is garbage", ["--sign-pkcs12", garbage,
                                                "--sign-password-file", garbage],
             "not a PKCS#12 file"),
            ("a certificate that is garbage", ["--sign-pkcs11-module", garbage, "--sign-key",
                                               "pkcs11:object=x", "--sign-cert", garbage,
                                               "--sign-pin-file", garbage],
             "not a certificate"),
            ("a chain that holds no certificate", ["--sign-pkcs12", garbage,
                                                   "--sign-password-file", garbage,
                                                   "--sign-chain", garbage], "--sign-chain"),
            ("a root that holds no certificate", ["--sign-pkcs12", garbage,
                                                  "--sign-password-file", garbage,
                                                  "--sign-ca", garbage], "--sign-ca"),
            ("a password file that is a folder", ["--sign-pkcs12", garbage,
                                                  "--sign-password-file", self.case],
             "--sign-password-file"),
            ("a compiler that is no interpreter", ["--compile-with", not_a_program],
             "--compile-with"),
            ("a runtime that is a file", ["--runtime", garbage], "no such folder"),
        ]
        for name, options, phrase in cases:
            with self.subTest(name):
                result = run("package", *layout, *options)
                self.assertOneLineRefusal(result, "package", phrase)
                self.assertFalse(os.path.exists(os.path.join(self.case, "out.zip")))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
