#!/usr/bin/python3
"""Tests signed releases: signing from a key file and from a SoftHSM2
token, with and without a time-stamp, the refusals before signing, the
release record, scripts/verify-release, and under Wine WinVerifyTrust and
a launch from the unpacked signed archive.

The releases are made from a snapshot of the project committed in a
repository of the test's own, so that the record's commit is clean and can
be rebuilt whatever state the developer's work tree is in.

usage: release_test.py QUENLOW_EXE STANDIN_INTERPRETER E2E_DRIVER
"""
import datetime
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile
from unittest import mock

from cryptography import x509
from cryptography.hazmat.primitives.serialization import pkcs7

import harness
import pki
import runtime_fixture
import work_tree
from harness import EPOCH, ROOT, sha256_of
from quenlow import authenticode, installer, record as release_record
from quenlow.runtime import tcl_archive

LAUNCHER, STANDIN, DRIVER = (os.path.abspath(path) for path in sys.argv[1:4])
SECRETS = (pki.PASSWORD, pki.PIN)
work = None
infrastructure = None
timestamp_url = None
stop_timestamps = None
repository = None


def setUpModule():
    global work, infrastructure, timestamp_url, stop_timestamps, repository
    work = tempfile.mkdtemp(prefix="quenlow-release-test-")
    infrastructure = pki.Pki(os.path.join(work, "pki"))
    os.environ["SOFTHSM2_CONF"] = infrastructure.make_token(os.path.join(work, "token"))
    timestamp_url, stop_timestamps = pki.start_timestamp_server(infrastructure)
    repository = work_tree.snapshot(os.path.join(work, "repository"))
    runtime_fixture.standin_inputs(os.path.join(work, "in"), STANDIN)


def tearDownModule():
    stop_timestamps()
    shutil.rmtree(work, ignore_errors=True)


def run_package(out, *options, launcher=LAUNCHER, environment=None, path_prefix=None,
                inputs=None):
    """scripts/package of the snapshot, on the runtime and studio in
    `inputs` (the stand-in's by default), with TMPDIR a folder of its own
    so that what it leaves behind there can be seen."""
    temporary = os.path.join(os.path.dirname(out), "tmp")
    os.makedirs(temporary, exist_ok=True)
    variables = {"TMPDIR": temporary, "QUENLOW_SIGN_PASSWORD": None, "QUENLOW_SIGN_PIN": None,
                 **(environment or {})}
    if path_prefix:
        variables["PATH"] = path_prefix + os.pathsep + variables.get("PATH", os.environ["PATH"])
    inputs = inputs or os.path.join(work, "in")
    return harness.package("--runtime", os.path.join(inputs, "runtime"),
                           "--studio", os.path.join(inputs, "studio"), "--out", out, *options,
                           launcher=launcher, root=repository, environment=variables)


def verify_release(archive, *options):
    return subprocess.run([os.path.join(repository, "scripts", "verify-release"), archive,
                           *options], capture_output=True, text=True, stdin=subprocess.DEVNULL)


def pkcs12_options(p12=None):
    return ["--sign-pkcs12", p12 or infrastructure.signer_p12,
            "--sign-password-file", infrastructure.password_file,
            "--sign-chain", infrastructure.root]


def token_options(label="signer", pin_file=None):
    return ["--sign-pkcs11-module", pki.SOFTHSM_MODULE, "--sign-key", pki.Pki.key_uri(label),
            "--sign-cert", infrastructure.signer_cert,
            "--sign-pin-file", pin_file or infrastructure.pin_file,
            "--sign-chain", infrastructure.root]


def read(path):
    with open(path, "rb") as source:
        return source.read()


def packaged_launcher(archive):
    with zipfile.ZipFile(archive) as opened:
        return opened.read("Quenlow.exe")


class ReleaseTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(dir=work)

    def out(self, name="Quenlow.zip"):
        return os.path.join(self.folder, name)

    def released(self, *options, **keywords):
        out = self.out(keywords.pop("name", "Quenlow.zip"))
        result = run_package(out, *options, **keywords)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNoSecret(result.stdout + result.stderr)
        return out

    def assertNoSecret(self, text):
        for secret in SECRETS:
            self.assertNotIn(secret, text)

    def leftovers(self):
        found = []
        for parent, _, files in os.walk(self.folder):
            found += [os.path.join(parent, name) for name in files]
        return found


class Refusals(ReleaseTest):
    def test_each_refusal_leaves_nothing_and_shows_no_secret(self):
        closed_port = "http://127.0.0.1:9/"  # discard: nothing listens there
        cases = [
            ("expired", pkcs12_options(infrastructure.expired_p12), {}, "expired"),
            ("not yet valid", pkcs12_options(infrastructure.future_p12), {}, "not valid yet"),
            ("no code signing", pkcs12_options(infrastructure.no_code_signing_p12), {},
             "not for code signing"),
            ("key of another certificate", pkcs12_options(infrastructure.mismatched_p12), {},
             "does not match"),
            ("wrong password file", ["--sign-pkcs12", infrastructure.signer_p12,
                                     "--sign-password-file", infrastructure.wrong_password_file],
             {}, "wrong password"),
            ("wrong password variable", ["--sign-pkcs12", infrastructure.signer_p12],
             {"QUENLOW_SIGN_PASSWORD": "guessed"}, "wrong password"),
            ("no password", ["--sign-pkcs12", infrastructure.signer_p12], {}, "no password"),
            ("wrong PIN", token_options(pin_file=infrastructure.wrong_pin_file), {}, "wrong PIN"),
            ("token key of another certificate", token_options("other"), {}, "does not match"),
            ("token without a certificate", token_options()[:4] + ["--sign-pin-file",
                                                                    infrastructure.pin_file],
             {}, "--sign-cert"),
            ("unreachable time-stamp server",
             pkcs12_options() + ["--timestamp-url", closed_port], {}, "cannot be reached"),
            ("unreachable, from the token",
             token_options() + ["--timestamp-url", closed_port], {}, "cannot be reached"),
            ("root neither in the system's store nor in the chain",
             ["--sign-pkcs12", infrastructure.signer_p12, "--sign-password-file",
              infrastructure.password_file], {}, "unable to get local issuer certificate"),
        ]
        for label, options, environment, phrase in cases:
            with self.subTest(case=label):
                result = run_package(self.out(), *options, environment=environment)
                self.assertNotEqual(result.returncode, 0, result.stdout)
                self.assertIn(phrase, result.stderr)
                self.assertNoSecret(result.stdout + result.stderr)
                self.assertEqual(self.leftovers(), [], "a refusal left files behind")

    def test_a_root_given_with_sign_ca_is_trusted_but_not_embedded(self):
        only_trusted = self.released("--sign-pkcs12", infrastructure.signer_p12,
                                     "--sign-password-file", infrastructure.password_file,
                                     "--sign-ca", infrastructure.root, name="trusted.zip")
        embedded = self.released(*pkcs12_options(), name="embedded.zip")
        subjects = {}
        for label, archive in (("trusted", only_trusted), ("embedded", embedded)):
            image = os.path.join(self.folder, f"{label}.exe")
            with open(image, "wb") as out:
                out.write(packaged_launcher(archive))
            pem = os.path.join(self.folder, f"{label}.pem")
            subprocess.run(["osslsigncode", "extract-signature", "-pem", "-in", image, "-out", pem],
                           check=True, capture_output=True)
            subjects[label] = sorted(certificate.subject.rfc4514_string()
                                     for certificate in pkcs7.load_pem_pkcs7_certificates(read(pem)))
        self.assertEqual(subjects["trusted"], ["O=Quenlow Tests,CN=Quenlow Test Signer"])
        self.assertEqual(len(subjects["embedded"]), 2, subjects)
        checked = verify_release(only_trusted, "--ca", infrastructure.root)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def test_an_earlier_release_survives_a_refusal(self):
        out = self.released(*pkcs12_options())
        before = {path: read(path) for path in (out, out + ".sha256", out + ".buildinfo")}
        result = run_package(out, *pkcs12_options(infrastructure.expired_p12))
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual({path: read(path) for path in before}, before)


class SecretsStayOffCommandLines(ReleaseTest):
    def test_no_tool_sees_the_secret_in_its_arguments_or_environment(self):
        # Stand-ins for the two tools that get the secret: each records its
        # arguments and environment, then runs the real tool.
        shims = os.path.join(self.folder, "shims")
        log = os.path.join(self.folder, "calls.log")
        os.makedirs(shims)
        for tool in ("osslsigncode", "openssl"):
            with open(os.path.join(shims, tool), "w") as shim:
                shim.write(f"#!/bin/sh\n{{ echo \"{tool} $*\"; env; }} >>'{log}'\n"
                           f"exec /usr/bin/{tool} \"$@\"\n")
            os.chmod(os.path.join(shims, tool), 0o755)
        chain = ["--sign-chain", infrastructure.root]
        cases = [("key file, password variable",
                  ["--sign-pkcs12", infrastructure.signer_p12, *chain],
                  {"QUENLOW_SIGN_PASSWORD": pki.PASSWORD}),
                 ("token, PIN variable", token_options()[:6] + chain, {"QUENLOW_SIGN_PIN": pki.PIN}),
                 ("token, PIN file", token_options(), {})]
        for label, options, environment in cases:
            with self.subTest(case=label):
                out = self.out(label.replace(" ", "-").replace(",", "") + ".zip")
                # Signed afresh: a signature kept from an earlier test would
                # leave nothing to see.
                result = run_package(out, *options, "--sign-again", environment=environment,
                                     path_prefix=shims)
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(log) as calls:
                    recorded = calls.read()
                self.assertIn("osslsigncode sign", recorded)
                self.assertNoSecret(recorded)
                os.remove(log)


class SignatureChecks:
    """What every signed launcher must show, whichever tool signed it."""
    SIGNER = "O=Quenlow Tests,CN=Quenlow Test Signer"

    def assertSignerVerifies(self, image, timestamped):
        command = ["osslsigncode", "verify", "-in", image, "-CAfile", infrastructure.root]
        if timestamped:
            command += ["-TSA-CAfile", infrastructure.root]
        verified = subprocess.run(command, capture_output=True, text=True)
        self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
        self.assertIn("Text description: Quenlow", verified.stdout)
        self.assertIn("Message digest algorithm: SHA256", verified.stdout)
        self.assertEqual("Timestamp Server Signature verification: ok" in verified.stdout,
                         timestamped)

    def assertOnlyTheSignatureWasAdded(self, signed):
        # Taking out the certificate table, its directory entry and the
        # checksum gives back the unsigned build, byte for byte.
        self.assertEqual(authenticode.without_signature(signed), read(LAUNCHER))
        checksum, _ = authenticode.header_offsets(signed)
        self.assertEqual(int.from_bytes(signed[checksum:checksum + 4], "little"),
                         authenticode.pe_checksum(signed, checksum), "the checksum is stale")

    def assertImageChecksHold(self, image):
        checks = subprocess.run(
            [sys.executable, os.path.join(ROOT, "tests", "image", "check_image.py"), image,
             os.path.join(ROOT, "resources", "icon"), version()], capture_output=True, text=True)
        self.assertEqual(checks.returncode, 0, checks.stderr)

    def assertRecordIsComplete(self, out, signed, timestamped):
        with open(out + ".buildinfo") as source:
            record = release_record.parse_record(source.read())
        commit = work_tree.git("rev-parse", "HEAD", cwd=repository).strip()
        self.assertEqual(record["Commit"], commit)
        self.assertEqual(record["Uncommitted-Changes"], "no")
        self.assertEqual(record["Version"], version())
        self.assertEqual(record["Archive-Time"], EPOCH)
        self.assertEqual(record["Signature-Time"],
                         f"time-stamp from {timestamp_url}" if timestamped else EPOCH)
        self.assertEqual(record["Launcher-Unsigned-SHA256"], sha256_of(LAUNCHER))
        self.assertEqual(record["Launcher-Signed-SHA256"], sha256(signed))
        self.assertEqual(record["Signer-Subject"], self.SIGNER)
        for key in ("Toolchain-Compiler", "Toolchain-Binutils", "Toolchain-CMake", "Signer-Tool"):
            self.assertRegex(record[key], r"^\S+ \d")
        with open(out + ".sha256") as listed:
            self.assertEqual(listed.read(), f"{sha256_of(out)}  {os.path.basename(out)}\n")

    def assertWindowsTrusts(self, image):
        result = run_driver("Signature.*:TrustedRoot.*", QUENLOW_E2E_SIGNED=image, QUENLOW_E2E_UNSIGNED=LAUNCHER,
                            QUENLOW_E2E_TRUSTED_ROOT=infrastructure.root_der)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


class SignedReleases(SignatureChecks, ReleaseTest):
    VARIANTS = [("key file", pkcs12_options, False), ("key file, time-stamped", pkcs12_options, True),
                ("token", token_options, False), ("token, time-stamped", token_options, True)]

    def make(self, options, timestamped, name="Quenlow.zip"):
        extra = ["--timestamp-url", timestamp_url, "--sign-url", "https://quenlow.example/"] \
            if timestamped else []
        return self.released(*options(), *extra, name=name)

    def test_every_way_of_signing_verifies_everywhere(self):
        for label, options, timestamped in self.VARIANTS:
            with self.subTest(variant=label):
                out = self.make(options, timestamped)
                signed = packaged_launcher(out)
                extracted = os.path.join(self.folder, "Quenlow.exe")
                with open(extracted, "wb") as image:
                    image.write(signed)
                self.assertSignerVerifies(extracted, timestamped)
                self.assertOnlyTheSignatureWasAdded(signed)
                self.assertImageChecksHold(extracted)
                self.assertRecordIsComplete(out, signed, timestamped)
                checked = verify_release(out, "--ca", infrastructure.root)
                self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
                # Digest, rebuild, signature, record and bill of materials.
                self.assertEqual(checked.stdout.count("\nok ") + checked.stdout.startswith("ok "),
                                 5, checked.stdout)
                self.assertWindowsTrusts(extracted)
                shutil.rmtree(self.folder)
                os.makedirs(self.folder)

    def test_untimestamped_releases_of_one_commit_and_key_are_identical(self):
        first = read(self.make(pkcs12_options, False, "first.zip"))
        second = read(self.make(pkcs12_options, False, "second.zip"))
        token = read(self.make(token_options, False, "token.zip"))
        self.assertEqual(first, second)
        # RSA signatures are deterministic: the key on the token signs alike.
        self.assertEqual(first, token)

    def test_unpacked_signed_archive_launches(self):
        out = self.make(pkcs12_options, True)
        unpacked = os.path.join(self.folder, "unpacked", "Quenlow 1")
        with zipfile.ZipFile(out) as opened:
            opened.extractall(unpacked)
        result = run_driver("Packaged.*", QUENLOW_E2E_PACKAGED=unpacked)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_dist_launcher_stays_unsigned(self):
        before = read(LAUNCHER)
        self.make(pkcs12_options, False)
        self.assertEqual(read(LAUNCHER), before)
        self.assertEqual(authenticode.certificate_table(before), (0, 0))


class VerifyReleaseFailures(ReleaseTest):
    def assertFails(self, archive, check, phrase):
        checked = verify_release(archive, "--ca", infrastructure.root)
        self.assertNotEqual(checked.returncode, 0, checked.stdout)
        self.assertRegex(checked.stdout, rf"FAIL {check}: .*{phrase}")

    def test_an_archive_changed_after_release(self):
        out = self.released(*pkcs12_options())
        with zipfile.ZipFile(out, "a") as opened:
            opened.writestr("studio/added.py", "print('not released')\n")
        self.assertFails(out, "digest", "changed after release")

    def test_a_signed_installer_verifies_and_a_changed_one_fails(self):
        # With its manifests, whose digest of the signed installer must hold.
        out = self.released(*pkcs12_options(), "--msi", "--associate", ".qlproj=Quenlow project",
                            "--release-url", "https://example.org/quenlow/{version}/",
                            "--manifests", "--license", "MIT",
                            "--homepage", "https://example.org/quenlow")
        msi = out[:-4] + ".msi"
        for image in (msi, self.installed_launcher(msi)):
            verified = subprocess.run(["osslsigncode", "verify", "-in", image, "-CAfile",
                                       infrastructure.root], capture_output=True, text=True)
            self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
        checked = verify_release(out, "--ca", infrastructure.root)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertIn("ok   installer:", checked.stdout)
        self.assertIn("ok   manifests:", checked.stdout)
        data = bytearray(read(msi))
        data[len(data) // 2] ^= 0xFF
        with open(msi, "wb") as changed:
            changed.write(data)
        self.assertFails(out, "installer", "changed after release")
        self.assertFails(out, "manifests", "InstallerSha256 is not the SHA-256")

    def installed_launcher(self, msi):
        folder = os.path.join(self.folder, "extracted")
        subprocess.run(["msiextract", "-C", folder, msi], check=True, capture_output=True)
        return os.path.join(folder, "Programs", "Quenlow", "Quenlow.exe")

    def test_a_launcher_from_another_commit(self):
        other = build_other_launcher(os.path.join(self.folder, "other"))
        out = self.released(*pkcs12_options(), launcher=other)
        self.assertFails(out, "rebuild", "differs from the rebuild .* first at offset 0x")

    def test_a_changed_bill_of_materials_fails(self):
        out = self.released(*pkcs12_options())
        checked = verify_release(out, "--ca", infrastructure.root)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertIn("ok   bill of materials:", checked.stdout)
        with open(out + ".cdx.json") as source:
            bom = json.load(source)
        launcher = next(component for component in bom["components"]
                        if component["name"] == "Quenlow.exe")
        # The launcher that ships: the signed one.
        self.assertEqual(launcher["hashes"][0]["content"], sha256(packaged_launcher(out)))

        def rewritten(change, record_follows):
            """The BOM changed by `change`, and the record's digest made to
            follow it when `record_follows`, so that the later checks speak."""
            changed = json.loads(json.dumps(bom))
            change(changed)
            text = json.dumps(changed, indent=2)
            with open(case + ".cdx.json", "w") as target:
                target.write(text)
            if record_follows:
                with open(case + ".buildinfo") as source:
                    lines = source.read().splitlines(keepends=True)
                digest = sha256(text.encode())
                with open(case + ".buildinfo", "w") as target:
                    target.writelines(f"SBOM-SHA256: {digest}\n" if line.startswith("SBOM-SHA256:")
                                      else line for line in lines)

        def other_launcher(changed):
            next(component for component in changed["components"]
                 if component["bom-ref"] == "launcher")["hashes"][0]["content"] = "0" * 64

        cases = [
            ("a component added", lambda: rewritten(
                lambda changed: changed["components"].append(
                    {"type": "library", "name": "extra", "version": "1"}), False),
             "changed after release"),
            ("another launcher listed", lambda: rewritten(other_launcher, True),
             "not the archive's Quenlow.exe"),
            ("no longer CycloneDX", lambda: rewritten(
                lambda changed: changed["components"][-1].update(type="gadget"), True),
             "not valid CycloneDX"),
            ("removed", lambda: os.remove(case + ".cdx.json"), "not beside the archive"),
        ]
        for label, change, phrase in cases:
            with self.subTest(case=label):
                folder = os.path.join(self.folder, "cases", label.replace(" ", "-"))
                os.makedirs(folder)
                case = os.path.join(folder, os.path.basename(out))
                for suffix in ("", ".sha256", ".buildinfo", ".cdx.json"):
                    shutil.copy(out + suffix, case + suffix)
                change()
                self.assertFails(case, "bill of materials", phrase)

    def test_a_release_from_a_tree_with_uncommitted_changes(self):
        readme = os.path.join(repository, "README.md")
        original = read(readme)
        try:
            with open(readme, "ab") as changed:
                changed.write(b"\nA change not committed.\n")
            out = self.released(*pkcs12_options())
        finally:
            with open(readme, "wb") as restored:
                restored.write(original)
        self.assertFails(out, "rebuild", "uncommitted changes")

    def test_an_unsigned_release_verifies_as_unsigned(self):
        out = self.released()
        checked = verify_release(out)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertIn("ok   signature: none, as recorded", checked.stdout)


def program_inputs(folder):
    """A runtime in miniature with Tcl/Tk 9, one DLL its maker signed, and
    a program file in site-packages and in the studio: 15 program files
    to sign."""
    runtime_fixture.standin_inputs(folder, STANDIN)
    runtime = os.path.join(folder, "runtime")
    runtime_fixture.coherent_runtime(runtime)
    runtime_fixture.tk9_runtime(runtime)
    sqlite = os.path.join(runtime, "DLLs", "sqlite3.dll")
    runtime_fixture.write(runtime, "DLLs/sqlite3.dll", runtime_fixture.signed(
        sqlite, infrastructure.maker_p12, pki.PASSWORD))
    runtime_fixture.place(runtime, "Lib/site-packages/widgets/_draw.pyd",
                          runtime_fixture.build_pe("_draw.pyd", imports=["kernel32.dll"]))
    runtime_fixture.place(os.path.join(folder, "studio"), "native/_fast.pyd",
                          runtime_fixture.build_pe("_fast.pyd", imports=["kernel32.dll"]))
    return folder


class SignedRuntimes(ReleaseTest):
    """--sign-runtime over a runtime in miniature with Tcl/Tk 9, one DLL its
    maker signed, and a program file in site-packages and in the studio."""
    MAKER_SIGNED = "runtime/DLLs/sqlite3.dll"
    inputs = None

    @classmethod
    def setUpClass(cls):
        cls.inputs = program_inputs(os.path.join(work, "in-programs"))

    def sign(self, *extra, name="Quenlow.zip", inputs=None):
        out = self.out(name)
        result = run_package(out, *pkcs12_options(), "--sign-runtime", "--msi", *extra,
                             inputs=inputs or self.inputs)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNoSecret(result.stdout + result.stderr)
        return out, result

    def given(self, name):
        return read(os.path.join(self.inputs, *name.split("/")))

    def programs(self, archive):
        with zipfile.ZipFile(archive) as opened:
            return {name: opened.read(name) for name in opened.namelist()
                    if name.startswith(("runtime/", "studio/"))
                    and name.endswith((".exe", ".dll", ".pyd"))}

    def assertVerifies(self, name, image, timestamped=False):
        path = os.path.join(self.folder, "check", *name.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(image)
        verified = subprocess.run(["osslsigncode", "verify", "-in", path, "-CAfile",
                                   infrastructure.root] +
                                  (["-TSA-CAfile", infrastructure.root] if timestamped else []),
                                  capture_output=True, text=True)
        self.assertEqual(verified.returncode, 0, f"{name}: {verified.stdout}{verified.stderr}")
        return verified.stdout

    def test_every_program_file_is_signed_and_gives_back_its_makers_bytes(self):
        out, result = self.sign()
        self.assertIn("signed 15 program file(s) of runtime/ and studio/", result.stdout)
        self.assertIn("kept their makers' signatures: 1 by Quenlow Tests", result.stdout)
        with open(out + ".buildinfo") as source:
            text = source.read()
        listed, malformed = release_record.signed_files(text)
        self.assertEqual(malformed, [])
        self.assertEqual(release_record.parse_record(text)["Signed-Programs"], str(len(listed)))
        recorded = {entry: (maker, signed, checksum) for maker, signed, checksum, entry in listed}
        programs = self.programs(out)
        self.assertIn("runtime/Lib/site-packages/widgets/_draw.pyd", recorded)
        self.assertIn("studio/native/_fast.pyd", recorded)
        self.assertEqual(set(recorded), set(programs) - {self.MAKER_SIGNED})
        # The maker's signature is kept as it came, byte for byte.
        self.assertEqual(programs[self.MAKER_SIGNED], self.given(self.MAKER_SIGNED))
        self.assertIn("Quenlow Test Maker", self.assertVerifies(
            self.MAKER_SIGNED, programs[self.MAKER_SIGNED]))
        for name, (maker, signed, checksum) in sorted(recorded.items()):
            with self.subTest(program=name):
                image = programs[name]
                self.assertIn("Quenlow Test Signer", self.assertVerifies(name, image))
                self.assertEqual(sha256(image), signed)
                self.assertEqual(sha256(self.given(name)), maker)
                self.assertEqual(authenticode.restored(image, checksum, maker), self.given(name))
        # Tcl/Tk 9's libraries are still where Tcl finds them.
        for name, member in (("runtime/DLLs/tcl90.dll", "tcl_library/init.tcl"),
                             ("runtime/DLLs/tcl9tk90.dll", "tk_library/tk.tcl")):
            path = os.path.join(self.folder, "check", *name.split("/"))
            self.assertIsNotNone(tcl_archive.member_text(path, member)[0], name)
        with open(out + ".cdx.json") as source:
            bom = json.load(source)
        files = {component["name"]: component for component in bom["components"]
                 if component["type"] == "file"}
        self.assertEqual(set(files), set(recorded))
        tcl = files["runtime/DLLs/tcl90.dll"]
        self.assertEqual(tcl["hashes"][0]["content"], recorded["runtime/DLLs/tcl90.dll"][1])
        self.assertEqual(tcl["pedigree"]["ancestors"][0]["hashes"][0]["content"],
                         recorded["runtime/DLLs/tcl90.dll"][0])
        # The installer installs the same signed bytes.
        extracted = os.path.join(self.folder, "extracted")
        subprocess.run(["msiextract", "-C", extracted, out[:-4] + ".msi"], check=True,
                       capture_output=True)
        for name, image in programs.items():
            self.assertEqual(read(os.path.join(extracted, "Programs", "Quenlow",
                                               *name.split("/"))), image, name)
        checked = verify_release(out, "--ca", infrastructure.root)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertRegex(checked.stdout, r"ok   program signatures: 16 signature\(s\) verify, "
                                         r"15 of them the release's")

    def test_time_stamped_program_files_verify(self):
        out, _ = self.sign("--timestamp-url", timestamp_url)
        for name, image in sorted(self.programs(out).items()):
            if name != self.MAKER_SIGNED:
                with self.subTest(program=name):
                    self.assertIn("Timestamp Server Signature verification: ok",
                                  self.assertVerifies(name, image, timestamped=True))
        checked = verify_release(out, "--ca", infrastructure.root)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def test_two_signed_builds_are_identical(self):
        first, _ = self.sign(name="first.zip")
        second, _ = self.sign(name="second.zip")
        for suffix in ("", ".buildinfo", ".cdx.json"):
            self.assertEqual(read(first + suffix), read(second + suffix), suffix)
        self.assertEqual(read(first[:-4] + ".msi"), read(second[:-4] + ".msi"))

    def test_verify_release_refuses_a_program_changed_re_signed_or_unsigned(self):
        out, _ = self.sign()
        name = "runtime/DLLs/tcl90.dll"
        signed = self.programs(out)[name]
        changed = bytearray(signed)
        changed[len(changed) // 3] ^= 0xFF
        path = os.path.join(self.folder, "tcl90.dll")
        with open(path, "wb") as image:
            image.write(authenticode.without_signature(signed))
        re_signed = runtime_fixture.signed(path, infrastructure.maker_p12, pki.PASSWORD)
        # The signature taken off by the signer's own tool, as someone
        # swapping in an unsigned copy would; the record still lists it.
        with open(os.path.join(self.folder, "signed-tcl90.dll"), "wb") as image:
            image.write(signed)
        unsigned = os.path.join(self.folder, "unsigned-tcl90.dll")
        removed = subprocess.run(["osslsigncode", "remove-signature", "-in",
                                  os.path.join(self.folder, "signed-tcl90.dll"), "-out", unsigned],
                                 capture_output=True, text=True)
        self.assertEqual(removed.returncode, 0, removed.stdout + removed.stderr)
        self.assertEqual(authenticode.certificate_table(read(unsigned))[1], 0)
        for label, image, phrase in (
                ("changed after signing", bytes(changed),
                 "was changed after it was signed.*changed after signing"),
                ("re-signed by another key", re_signed,
                 "re-signed by .*Quenlow Test Maker.*, not the recorded signer"),
                ("signature taken off", read(unsigned),
                 "carries no signature, but the release signed every program file")):
            with self.subTest(case=label):
                case = harness.tampered_release(out, os.path.join(
                    self.folder, label.replace(" ", "-"), os.path.basename(out)), name, image)
                checked = verify_release(case, "--ca", infrastructure.root)
                self.assertNotEqual(checked.returncode, 0, checked.stdout)
                self.assertRegex(checked.stdout, rf"FAIL program signatures: {name} .*{phrase}")

    def test_a_makers_broken_signature_and_a_signature_without_a_key_are_refused(self):
        broken = os.path.join(self.folder, "broken")
        shutil.copytree(self.inputs, broken)
        sqlite = os.path.join(broken, "runtime", "DLLs", "sqlite3.dll")
        data = bytearray(read(sqlite))
        data[200] ^= 0x01
        with open(sqlite, "wb") as out:
            out.write(data)
        for label, options, inputs, phrase in (
                ("broken", pkcs12_options() + ["--sign-runtime"], broken,
                 "runtime/DLLs/sqlite3.dll was changed after it was signed"),
                ("no key", ["--sign-runtime"], self.inputs, "signing options given without a key")):
            with self.subTest(case=label):
                result = run_package(self.out(), *options, inputs=inputs)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(phrase, result.stderr)
                self.assertNotIn("Traceback", result.stderr)
                self.assertEqual([path for path in self.leftovers()
                                  if not path.startswith(broken)], [])


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def version():
    cmake = work_tree.git("show", "HEAD:CMakeLists.txt", cwd=repository)
    return re.search(r"project\(Quenlow VERSION ([0-9.]+)", cmake).group(1)


def build_other_launcher(folder):
    """The launcher of another commit: one message text changed."""
    script = f"""
source '{ROOT}/scripts/lib/common.sh'
copy_sources '{folder}/src'
sed -i 's/Unable to locate the Quenlow folder./Unable to find the Quenlow folder./' \
  '{folder}/src/launcher/launch_outcome.h'
build_launcher '{folder}/src' '{folder}/build'
"""
    subprocess.run(["bash", "-c", script], check=True, capture_output=True)
    return os.path.join(folder, "build", "launcher", "Quenlow.exe")


class SignedOnce(ReleaseTest):
    """A program file signed with a certificate is kept, and the next
    release of the same file takes its signed bytes once they check out."""
    inputs = None

    @classmethod
    def setUpClass(cls):
        cls.inputs = program_inputs(os.path.join(work, "in-programs-once"))

    def setUp(self):
        super().setUp()
        self.cache = tempfile.mkdtemp(dir=work)

    def sign_with_cache(self, *extra, name="Quenlow.zip"):
        out = self.out(name)
        result = run_package(out, *pkcs12_options(), "--sign-runtime", "--msi",
                             "--sign-ca", infrastructure.root, *extra, inputs=self.inputs,
                             environment={"XDG_CACHE_HOME": self.cache})
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(out + ".buildinfo") as source:
            kept = [value for key, value in (line.split(": ", 1) for line in source.read()
                                             .splitlines() if ": " in line)
                    if key == release_record.KEPT_SIGNATURE]
        return out, result, kept

    def kept_entries(self):
        return [os.path.join(parent, name) for parent, _, names in
                os.walk(os.path.join(self.cache, "quenlow", "signed-files")) for name in names]

    def test_a_second_release_keeps_every_signature_and_the_same_bytes(self):
        first, made, kept = self.sign_with_cache(name="first.zip")
        self.assertEqual(kept, [])
        self.assertNotIn("kept from the cache", made.stdout)
        # The launcher and the 15 program files; never a key or a password.
        self.assertEqual(len(self.kept_entries()), 16)
        for path in self.kept_entries():
            self.assertEqual(read(path)[:2], b"MZ", path)
        second, again, kept = self.sign_with_cache(name="second.zip")
        self.assertIn("signatures: 16 kept from the cache (signed before with this "
                      "certificate), each verified again; 0 made now", again.stdout)
        # Nothing was signed in this run, and no line says it was.
        self.assertNotIn("signed Quenlow.exe", again.stdout)
        self.assertNotRegex(again.stdout, r"(?m)^signed \d+ program file")
        self.assertIn("15 program file(s) of runtime/ and studio/ signed before with the "
                      "release's key, taken from the cache", again.stdout)
        # Without a time-stamp a kept signature is the one this run would
        # make: the release, its record and its bill of materials are a
        # cold run's, byte for byte.
        self.assertEqual(kept, [])
        for suffix in ("", ".buildinfo", ".cdx.json"):
            self.assertEqual(read(second + suffix), read(first + suffix), suffix)
        self.assertEqual(read(installer.path_beside(second)), read(installer.path_beside(first)))
        checked = verify_release(second, "--ca", infrastructure.root)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def test_kept_time_stamped_signatures_are_recorded_with_their_time_stamps(self):
        stamp = ["--timestamp-url", timestamp_url]
        self.sign_with_cache(*stamp, name="first.zip")
        second, again, kept = self.sign_with_cache(*stamp, name="second.zip")
        self.assertIn("signatures: 16 kept from the cache", again.stdout)
        self.assertEqual(len(kept), 16, kept)
        self.assertTrue(any(line.startswith("Quenlow.exe ") for line in kept), kept)
        for line in kept:
            self.assertRegex(line, r"^\S+ \S.*\d{4}", line)
        bom = json.loads(read(second + ".cdx.json"))
        said = {component["name"]: prop["value"] for component in bom["components"]
                for prop in component.get("properties", []) if prop["name"] == "quenlow:signature"}
        self.assertEqual(len(said), 16, said)
        self.assertTrue(said["Quenlow.exe"].startswith("kept from the cache, time-stamped "))
        checked = verify_release(second, "--ca", infrastructure.root)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def test_a_kept_file_changed_on_disk_is_signed_afresh_and_sign_again_signs_all(self):
        first, _, _ = self.sign_with_cache(name="first.zip")
        changed = sorted(self.kept_entries())[0]
        image = bytearray(read(changed))
        image[len(image) // 2] ^= 1
        with open(changed, "wb") as out:
            out.write(image)
        second, again, kept = self.sign_with_cache(name="second.zip")
        self.assertIn("signatures: 15 kept from the cache (signed before with this certificate), "
                      "each verified again; 1 made now", again.stdout)
        self.assertEqual(read(second), read(first))
        anew, signed, kept = self.sign_with_cache("--sign-again", name="again.zip")
        self.assertEqual(kept, [])
        self.assertNotIn("kept from the cache", signed.stdout)
        self.assertEqual(read(anew), read(first))

    def test_a_kept_entry_that_holds_another_program_signed_alike_is_signed_afresh(self):
        """The entry's signature verifies, by the release's certificate, so
        only its bytes beneath tell that it is another file: an older build
        of the program, or one planted in a cache others can write to."""
        first, _, _ = self.sign_with_cache(name="first.zip")
        entries = {os.path.basename(path): path for path in self.kept_entries()}
        launcher = entries.pop(os.path.basename(LAUNCHER))
        other = sorted(entries.values())[0]
        own = read(launcher)
        shutil.copyfile(other, launcher)
        second, again, _ = self.sign_with_cache(name="second.zip")
        self.assertIn("signatures: 15 kept from the cache (signed before with this certificate), "
                      "each verified again; 1 made now", again.stdout)
        self.assertEqual(read(second), read(first))
        with zipfile.ZipFile(second) as opened:
            self.assertEqual(opened.read("Quenlow.exe"), own)
        # The other program's bytes were removed, and the fresh signature kept.
        self.assertEqual(read(launcher), own)

    def test_an_expired_certificate_is_never_reused(self):
        from quenlow import signature_cache
        self.sign_with_cache()
        # The launcher's entry: its unsigned bytes are LAUNCHER's.
        entry, = [path for path in self.kept_entries()
                  if os.path.basename(path) == os.path.basename(LAUNCHER)]
        cache_key = os.path.basename(os.path.dirname(entry))
        certificate = x509.load_pem_x509_certificate(read(infrastructure.signer_cert))
        plan = {"certificate": certificate, "options": {}}

        def take(now):
            with mock.patch.dict(os.environ, {"XDG_CACHE_HOME": self.cache}):
                return signature_cache.taken(plan, LAUNCHER, os.path.join(self.folder, "out.exe"),
                                             cache_key, self.folder,
                                             lambda path: (True, ""), now=now)[0]

        # While the certificate is valid the entry is taken; past its end, never.
        self.assertTrue(take(certificate.not_valid_before_utc + datetime.timedelta(days=1)))
        self.assertFalse(take(certificate.not_valid_after_utc + datetime.timedelta(days=1)))
        self.assertFalse(os.path.exists(entry), "an entry of an expired certificate was kept")


class RetiredMakerSignatures(ReleaseTest):
    """CPython 3.8.20 as the Foundation shipped it: five of its program
    files carry signatures whose chains end at roots that today's stores
    no longer hold. The packager and verify-release judge them alike."""
    THAWTE = ("runtime/DLLs/libffi-7.dll", "runtime/DLLs/tcl86t.dll", "runtime/DLLs/tk86t.dll",
              "runtime/Lib/venv/scripts/nt/python.exe", "runtime/Lib/venv/scripts/nt/pythonw.exe")
    STARTCOM = ("runtime/DLLs/tcl86t.dll", "runtime/DLLs/tk86t.dll")
    inputs = None

    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(os.path.join(runtime_fixture.SHARED_RUNTIME, "pythonw.exe")):
            raise unittest.SkipTest(f"no {runtime_fixture.SHARED_RUNTIME}")
        cls.inputs = os.path.join(work, "in-3.8.20")
        os.makedirs(os.path.join(cls.inputs, "studio"))
        shutil.copytree(runtime_fixture.SHARED_RUNTIME, os.path.join(cls.inputs, "runtime"))
        with open(os.path.join(cls.inputs, "studio", "app.py"), "w") as app:
            app.write("import tkinter\n")

    def original(self, name):
        return read(os.path.join(runtime_fixture.SHARED_RUNTIME, *name.split("/")[1:]))

    def assertWarnsOf(self, text, root, names):
        lines = [line for line in text.splitlines() if f"ends at {root}" in line]
        self.assertEqual(len(lines), 1, text)
        self.assertIn(f"{len(names)} program file(s)", lines[0])
        for name in names:
            self.assertIn(name, lines[0])
        return lines[0]

    def test_shipped_as_they_came_they_are_warned_of_and_verify_release_passes(self):
        out = self.out()
        result = run_package(out, inputs=self.inputs)
        self.assertEqual(result.returncode, 0, result.stderr)
        warning = self.assertWarnsOf(result.stderr, "Thawte Timestamping CA", self.THAWTE)
        self.assertTrue(warning.startswith("warning: "), warning)
        self.assertIn("expired at the end of 2020", warning)
        self.assertIn("treats the file as unsigned", warning)
        self.assertWarnsOf(result.stderr, "StartCom Certification Authority", self.STARTCOM)
        with zipfile.ZipFile(out) as opened:
            for name in self.THAWTE:
                self.assertEqual(opened.read(name), self.original(name), name)
        checked = verify_release(out)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        line = next(line for line in checked.stdout.splitlines() if "program signatures" in line)
        self.assertIn("3 signature(s) verify, each its maker's", line)
        self.assertIn("5 maker's signature(s) end at Thawte Timestamping CA", line)
        self.assertIn("2 maker's signature(s) end at StartCom Certification Authority", line)

    def test_with_sign_runtime_the_release_signs_them_and_records_the_makers_files(self):
        out = self.out()
        result = run_package(out, *pkcs12_options(), "--sign-runtime", inputs=self.inputs)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("Thawte", result.stderr)
        self.assertIn("their dead signatures were taken off",
                      self.assertWarnsOf(result.stdout, "Thawte Timestamping CA", self.THAWTE))
        with open(out + ".buildinfo") as source:
            text = source.read()
        resigned, malformed = release_record.resigned_files(text)
        self.assertEqual(malformed, [])
        self.assertEqual(resigned, {name: hashlib.sha256(self.original(name)).hexdigest()
                                    for name in self.THAWTE})
        listed = {entry: maker for maker, _, _, entry in release_record.signed_files(text)[0]}
        with open(out + ".cdx.json") as source:
            pedigrees = {component["name"]: component.get("pedigree", {})
                         for component in json.load(source)["components"]
                         if component["type"] == "file"}
        with zipfile.ZipFile(out) as opened:
            for name in self.THAWTE:
                with self.subTest(file=name):
                    # Signed by the release over the maker's file without
                    # its dead signature, which the record names.
                    stripped = authenticode.without_signature(self.original(name))
                    self.assertEqual(listed[name], hashlib.sha256(stripped).hexdigest())
                    image = os.path.join(self.folder, os.path.basename(name))
                    with open(image, "wb") as copy:
                        copy.write(opened.read(name))
                    verified = subprocess.run(["osslsigncode", "verify", "-in", image, "-CAfile",
                                               infrastructure.root], capture_output=True,
                                              text=True)
                    self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
                    ancestors = [ancestor["hashes"][0]["content"]
                                 for ancestor in pedigrees[name]["ancestors"]]
                    self.assertEqual(ancestors, [listed[name], resigned[name]])
        checked = verify_release(out, "--ca", infrastructure.root)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertIn("5 of them in place of their makers' retired ones", checked.stdout)

    def test_a_makers_file_changed_after_signing_is_refused_either_way(self):
        runtime = os.path.join(self.folder, "in", "runtime")
        shutil.copytree(os.path.join(self.inputs, "runtime"), runtime)
        shutil.copytree(os.path.join(self.inputs, "studio"), os.path.join(self.folder, "in",
                                                                          "studio"))
        library = os.path.join(runtime, "DLLs", "libssl-1_1.dll")
        data = bytearray(read(library))
        data[4096] ^= 0x01
        with open(library, "wb") as changed:
            changed.write(data)
        for label, options in (("unsigned", []), ("--sign-runtime",
                                                  [*pkcs12_options(), "--sign-runtime"])):
            with self.subTest(release=label):
                out = os.path.join(self.folder, "out", "Quenlow.zip")
                os.makedirs(os.path.dirname(out), exist_ok=True)
                result = run_package(out, *options, inputs=os.path.join(self.folder, "in"))
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn("runtime/DLLs/libssl-1_1.dll was changed after it was signed",
                              result.stderr)
                self.assertEqual(os.listdir(os.path.dirname(out)), ["tmp"])


def run_driver(gtest_filter, **variables):
    """The end-to-end driver under the suite's Wine, with Linux paths in
    `variables` given to it as Windows paths."""
    environment = dict(os.environ, QUENLOW_EXE=LAUNCHER)
    for name, path in variables.items():
        environment[name] = "Z:" + os.path.abspath(path).replace("/", "\\")
    return subprocess.run([os.path.join(ROOT, "tests", "e2e", "wine-suite"), "run", DRIVER,
                           f"--gtest_filter={gtest_filter}"], env=environment,
                          capture_output=True, text=True, timeout=300)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
