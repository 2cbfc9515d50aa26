#!/usr/bin/python3
"""Releases signed through jsign: from the test key file, from the
SoftHSM2 token through Java's SunPKCS11, and from AWS KMS served on this
machine (kms.py), each checked as an osslsigncode release is: every
signed file verified by osslsigncode, the launcher by WinVerifyTrust under
Wine, scripts/verify-release whole. Then the refusals before any work, in
the store's own words, with no secret shown.

jsign comes from Maven's registry and moto from PyPI: without them the
tests skip, saying why.

usage: jsign_test.py QUENLOW_EXE STANDIN_INTERPRETER E2E_DRIVER
"""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

import harness
import kms
import pki
import release_test as signed
import runtime_fixture
from quenlow import jsign
from quenlow import record as release_record
from release_test import ReleaseTest, SignatureChecks, packaged_launcher, read, run_package, \
    verify_release

cloud = None
cloud_missing = None
token_config = None
CLOUD_SIGNER = "O=Quenlow Tests,CN=Quenlow Test Cloud Signer"


def setUpModule():
    global cloud, cloud_missing, token_config
    signed.setUpModule()
    _, problem = jsign.command()
    if problem:
        signed.tearDownModule()
        if "Maven could not" in problem:
            raise unittest.SkipTest(f"jsign cannot be had here: {problem}")
        raise AssertionError(problem)
    token_config = signed.infrastructure.sun_pkcs11_config(signed.work)
    moto, cloud_missing = kms.install()
    if moto:
        cloud = kms.Kms(signed.infrastructure, os.path.join(signed.work, "kms"), moto)


def tearDownModule():
    if cloud:
        cloud.stop()
    signed.tearDownModule()


def needs_cloud(test):
    """Skips `test` when moto, from PyPI, cannot be had."""
    def run(self):
        if cloud is None:
            self.skipTest(f"moto cannot be had here: {cloud_missing}")
        test(self)
    run.__name__ = test.__name__
    return run


def key_file():
    infrastructure = signed.infrastructure
    return ["--sign-store", "pkcs12", "--sign-keystore", infrastructure.signer_p12,
            "--sign-credential-file", infrastructure.password_file,
            "--sign-ca", infrastructure.root], {}


def token(pin_file=None, alias="signer"):
    infrastructure = signed.infrastructure
    return ["--sign-store", "pkcs11", "--sign-keystore", token_config, "--sign-alias", alias,
            "--sign-credential-file", pin_file or infrastructure.pin_file,
            "--sign-ca", infrastructure.root], {}


def aws(key_id=None, credential=None, certificate=None, java_options=None):
    return ["--sign-store", "aws-kms", "--sign-keystore", kms.REGION,
            "--sign-alias", key_id or cloud.key_id, "--sign-cert", certificate or cloud.certificate,
            "--sign-ca", signed.infrastructure.root], \
        {"QUENLOW_SIGN_CREDENTIAL": credential or cloud.credential,
         "JAVA_TOOL_OPTIONS": java_options or cloud.java_options}


def secrets():
    found = [pki.PASSWORD, pki.PIN]
    if cloud:
        found += [cloud.secret_key]
    return found


class JsignTest(ReleaseTest):
    def assertNoSecret(self, text):
        for secret in secrets():
            self.assertNotIn(secret, text)

    def sign(self, way, *extra, name="Quenlow.zip", inputs=None):
        options, environment = way
        out = self.out(name)
        result = run_package(out, *options, *extra, environment=environment, inputs=inputs)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNoSecret(result.stdout + result.stderr)
        return out, result


class JsignReleases(SignatureChecks, JsignTest):
    inputs = None

    @classmethod
    def setUpClass(cls):
        cls.inputs = signed.program_inputs(os.path.join(signed.work, "in-programs"))

    def check_release(self, out, result, timestamped):
        """Everything a release signed by jsign must show."""
        self.assertIn("signed 15 program file(s) of runtime/ and studio/", result.stdout)
        # Signed now, or kept from an earlier release of the same launcher
        # with the same certificate, which the line then says.
        self.assertRegex(result.stdout, r"(signed Quenlow\.exe|Quenlow\.exe: its signature) "
                                        r"for .* with jsign 7\.5 \((pkcs12|pkcs11|aws-kms)\)")
        self.assertIn("installer: ", result.stdout)
        launcher = packaged_launcher(out)
        extracted = os.path.join(self.folder, "Quenlow.exe")
        with open(extracted, "wb") as image:
            image.write(launcher)
        self.assertSignerVerifies(extracted, timestamped)
        self.assertOnlyTheSignatureWasAdded(launcher)
        self.assertRecordIsComplete(out, launcher, timestamped)
        with open(out + ".buildinfo") as source:
            self.assertRegex(release_record.parse_record(source.read())["Signer-Tool"],
                             r"^jsign 7\.5 \((pkcs12|pkcs11|aws-kms)\)$")
        # Each program file and the installer, by osslsigncode.
        with zipfile.ZipFile(out) as opened:
            programs = [name for name in opened.namelist()
                        if name.endswith((".exe", ".dll", ".pyd")) and name != "Quenlow.exe"]
            for name in programs:
                path = os.path.join(self.folder, "programs", *name.split("/"))
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as image:
                    image.write(opened.read(name))
                self.assertOsslsigncodeVerifies(path, timestamped)
        self.assertOsslsigncodeVerifies(out[:-len(".zip")] + ".msi", timestamped)
        checked = verify_release(out, "--ca", signed.infrastructure.root)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertIn("ok   program signatures: 16 signature(s) verify, 15 of them the "
                      "release's", checked.stdout)
        self.assertIn("ok   installer:", checked.stdout)
        self.assertWindowsTrusts(extracted)
        # WinVerifyTrust, under Wine, on a Tcl/Tk 9 DLL (its script library
        # appended before the signature) and on the application's extension.
        for name in ("runtime/DLLs/tcl90.dll", "studio/native/_fast.pyd"):
            trusted = signed.run_driver(
                "Signature.*:TrustedRoot.*",
                QUENLOW_E2E_SIGNED=os.path.join(self.folder, "programs", *name.split("/")),
                QUENLOW_E2E_UNSIGNED=os.path.join(self.inputs, *name.split("/")),
                QUENLOW_E2E_TRUSTED_ROOT=signed.infrastructure.root_der)
            self.assertEqual(trusted.returncode, 0, f"{name}: {trusted.stdout}{trusted.stderr}")

    def assertOsslsigncodeVerifies(self, path, timestamped):
        command = ["osslsigncode", "verify", "-in", path, "-CAfile", signed.infrastructure.root]
        if timestamped:
            command += ["-TSA-CAfile", signed.infrastructure.root]
        verified = subprocess.run(command, capture_output=True, text=True)
        self.assertEqual(verified.returncode, 0, f"{path}: {verified.stdout}{verified.stderr}")

    def test_a_key_file_and_a_token_sign_releases_that_verify_everywhere(self):
        for label, way, timestamped in (("key file", key_file(), False),
                                        ("key file, time-stamped", key_file(), True),
                                        ("token", token(), False)):
            with self.subTest(way=label):
                extra = ["--timestamp-url", signed.timestamp_url] if timestamped else []
                out, result = self.sign(way, "--sign-runtime", "--msi", *extra,
                                        inputs=self.inputs)
                self.check_release(out, result, timestamped)
                shutil.rmtree(self.folder)
                os.makedirs(self.folder)

    @needs_cloud
    def test_a_key_in_aws_kms_signs_a_release_that_verifies_everywhere(self):
        asked = len(cloud.tunnels.asked)
        self.SIGNER = CLOUD_SIGNER
        out, result = self.sign(aws(), "--sign-runtime", "--msi", inputs=self.inputs)
        self.check_release(out, result, False)
        self.assertEqual(set(cloud.tunnels.asked[asked:]), {f"kms.{kms.REGION}.amazonaws.com:443"})

    def test_a_runtime_whose_makers_signed_every_program_file_has_nothing_to_sign(self):
        inputs = os.path.join(self.folder, "in")
        shutil.copytree(os.path.join(signed.work, "in"), inputs)
        runtime = os.path.join(inputs, "runtime")
        runtime_fixture.write(runtime, "pythonw.exe", runtime_fixture.signed(
            os.path.join(runtime, "pythonw.exe"), signed.infrastructure.maker_p12, pki.PASSWORD))
        out, result = self.sign(key_file(), "--sign-runtime", inputs=inputs)
        self.assertIn("no program file of runtime/ and studio/ needed signing", result.stdout)
        self.assertNotIn("signed 0 program", result.stdout)
        self.assertIn("kept their makers' signatures: 1 by Quenlow Tests", result.stdout)
        checked = verify_release(out, "--ca", signed.infrastructure.root)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def test_untimestamped_releases_are_identical(self):
        first, _ = self.sign(key_file(), "--msi", name="first.zip")
        second, _ = self.sign(key_file(), "--msi", name="second.zip")
        token_made, _ = self.sign(token(), "--msi", name="token.zip")
        self.assertEqual(read(first), read(second))
        self.assertEqual(read(first[:-4] + ".msi"), read(second[:-4] + ".msi"))
        # RSA signatures are deterministic and jsign records no signing
        # time: the key on the token signs alike.
        self.assertEqual(read(first), read(token_made))

    def test_verify_release_refuses_a_program_changed_after_signing(self):
        out, _ = self.sign(key_file(), "--sign-runtime", inputs=self.inputs)
        name = "runtime/DLLs/tcl90.dll"
        with zipfile.ZipFile(out) as opened:
            changed = bytearray(opened.read(name))
        changed[len(changed) // 3] ^= 0xFF
        case = harness.tampered_release(out, os.path.join(self.folder, "changed", "Quenlow.zip"),
                                        name, bytes(changed))
        checked = verify_release(case, "--ca", signed.infrastructure.root)
        self.assertNotEqual(checked.returncode, 0, checked.stdout)
        self.assertRegex(checked.stdout, rf"FAIL program signatures: {name} .*was changed after "
                                         "it was signed")


class JsignRefusals(JsignTest):
    def refused(self, way, phrase, *extra):
        options, environment = way
        result = run_package(self.out(), *options, *extra, environment=environment)
        shown = result.stdout + result.stderr
        self.assertEqual(result.returncode, 1, shown)
        self.assertRegex(result.stderr, phrase)
        self.assertNotIn("Traceback", shown)
        self.assertNoSecret(shown)
        self.assertEqual(self.leftovers(), [], "a refusal left files behind")
        return result

    def test_each_refusal_comes_before_any_work_and_shows_no_secret(self):
        infrastructure = signed.infrastructure
        options, _ = key_file()
        cases = [
            ("no such kind of store", (["--sign-store", "trusted-signin"], {}),
             "no such kind of key store; jsign signs through pkcs12, pkcs11"),
            ("two ways at once", (options + ["--sign-pkcs12", infrastructure.signer_p12], {}),
             "--sign-store signs with jsign, and --sign-pkcs12 with osslsigncode"),
            ("a store option without a store", (["--sign-alias", "signer", "--sign-pkcs12",
                                                 infrastructure.signer_p12], {}),
             "--sign-alias: given without --sign-store"),
            ("a cloud key without its certificate",
             (["--sign-store", "aws-kms", "--sign-keystore", "eu-west-3", "--sign-alias", "k"], {}),
             "keeps only the key: give its certificate with --sign-cert"),
            ("a service whose certificates last days, without a time-stamp",
             (["--sign-store", "artifact-signing", "--sign-keystore",
               "weu.codesigning.azure.net", "--sign-alias", "account/profile"], {}),
             "valid for three days, so a signature without a time-stamp would stop verifying"),
            ("no credential", (options[:4], {}),
             r"no credential for --sign-store pkcs12 \(its password\): give "
             "--sign-credential-file FILE or set QUENLOW_SIGN_CREDENTIAL"),
            ("wrong password", (options[:4] + ["--sign-credential-file",
                                               infrastructure.wrong_password_file], {}),
             "(?m)jsign ended with exit status 1: .*keystore password was incorrect$"),
            ("wrong password variable", (options[:4], {"QUENLOW_SIGN_CREDENTIAL": "guessed"}),
             "keystore password was incorrect"),
            ("expired certificate", (["--sign-store", "pkcs12", "--sign-keystore",
                                      infrastructure.expired_p12, "--sign-credential-file",
                                      infrastructure.password_file], {}),
             "its certificate: the certificate expired on 2021-01-01"),
            ("wrong PIN", token(infrastructure.wrong_pin_file), "CKR_PIN_INCORRECT"),
            ("no such key on the token", token(alias="nobody"), "nobody"),
            ("unreachable time-stamp server", (options + ["--timestamp-url",
                                                          "http://127.0.0.1:9/"], {}),
             "the time-stamp server cannot be reached"),
        ]
        for label, way, phrase in cases:
            with self.subTest(case=label):
                self.refused(way, phrase)

    @needs_cloud
    def test_a_cloud_service_refuses_in_its_own_words(self):
        unanswered = cloud.java_options_through(kms.closed_port())
        for label, way, phrase in (
                ("wrong credentials", aws(credential=cloud.wrong_credential),
                 "HTTP Error 403 - FORBIDDEN"),
                ("a key that does not exist", aws(key_id="alias/no-such-key"),
                 "NotFoundException: Alias arn:aws:kms:eu-west-3:123456789012:alias/no-such-key "
                 "is not found"),
                ("an endpoint that does not answer", aws(java_options=unanswered),
                 "Connection refused"),
                ("the certificate of another key", aws(certificate=signed.infrastructure.signer_cert),
                 "the private key doesn.t match the certificate")):
            with self.subTest(case=label):
                result = self.refused(way, phrase)
                self.assertIn(f"--sign-store aws-kms --sign-keystore {kms.REGION}", result.stderr)


# Stand-ins for Maven and Java on PATH. The Maven one delivers a jar that is
# not the pinned one; either, when run to sign, leaves its mark.
PLANTED_MAVEN = """#!/bin/sh
for word in "$@"; do
  case "$word" in -DoutputDirectory=*) out="${word#-DoutputDirectory=}" ;; esac
done
mkdir -p "$out" && printf 'a jar from a tampered mirror' >"$out/%(jar)s"
"""
MARKING_JAVA = """#!/bin/sh
echo "$@" >>"%(mark)s"
exit 1
"""


class JsignPin(JsignTest):
    """The pinned jar's SHA-256 stands between a tampered registry mirror or
    cache and the program that handles the signing credentials."""

    def setUp(self):
        super().setUp()
        # Beside the test's folder, where a refusal must leave nothing.
        aside = tempfile.mkdtemp(dir=signed.work)
        self.cache = os.path.join(aside, "cache")
        self.jar_folder = os.path.join(self.cache, "quenlow", "tools",
                                       f"jsign-{jsign.pinned().version}")
        self.bin = os.path.join(aside, "bin")
        self.mark = os.path.join(aside, "java-ran")
        os.makedirs(self.bin)
        for name, text in (("mvn", PLANTED_MAVEN % {"jar": jsign.pinned().jar_name}),
                           ("java", MARKING_JAVA % {"mark": self.mark})):
            path = os.path.join(self.bin, name)
            with open(path, "w") as program:
                program.write(text)
            os.chmod(path, 0o755)

    def refused(self, phrase):
        options, _ = key_file()
        result = run_package(self.out(), *options, environment={"XDG_CACHE_HOME": self.cache},
                             path_prefix=self.bin)
        shown = result.stdout + result.stderr
        self.assertEqual(result.returncode, 1, shown)
        self.assertIn(phrase, result.stderr)
        self.assertNotIn("Traceback", shown)
        self.assertFalse(os.path.exists(self.mark), "a jar that is not the pinned one was run")
        self.assertEqual(self.leftovers(), [], "a refusal left files behind")
        return result

    def test_a_fetched_jar_that_is_not_the_pinned_one_is_neither_kept_nor_run(self):
        planted = hashlib.sha256(b"a jar from a tampered mirror").hexdigest()
        self.refused(f"the jar's SHA-256 is {planted}, not the pinned {jsign.pinned().sha256}; "
                     "it is not run")
        tools = os.path.dirname(self.jar_folder)
        self.assertEqual(os.listdir(tools) if os.path.isdir(tools) else [], [],
                         "the refused jar was kept in the cache")

    def test_a_cached_jar_changed_by_one_byte_is_not_run(self):
        real, _ = jsign.command()
        os.makedirs(self.jar_folder)
        cached = os.path.join(self.jar_folder, jsign.pinned().jar_name)
        shutil.copyfile(real[-1], cached)
        with open(cached, "r+b") as jar:
            jar.seek(100)
            byte = jar.read(1)
            jar.seek(100)
            jar.write(bytes([byte[0] ^ 1]))
        self.refused(f"{cached}: its SHA-256 is not the one jsign-artifact.txt pins; remove it "
                     "and it is fetched again")


class CredentialsStayOffCommandLines(JsignTest):
    def test_jsign_sees_its_credential_only_through_a_pipe(self):
        # jsign's place taken by a stand-in that records its arguments and
        # environment, then runs the real jar.
        words, _ = jsign.command()
        log = os.path.join(self.folder, "calls.log")
        shim = os.path.join(self.folder, "jsign")
        with open(shim, "w") as out:
            out.write(f"#!/bin/sh\n{{ echo \"jsign $*\"; env; }} >>'{log}'\n"
                      f"exec {' '.join(words)} \"$@\"\n")
        os.chmod(shim, 0o755)
        options, _ = key_file()
        for label, way in (("credential file", key_file()),
                           ("credential variable", (options[:4] + options[6:],
                                                    {"QUENLOW_SIGN_CREDENTIAL": pki.PASSWORD}))):
            with self.subTest(case=label):
                environment = dict(way[1], QUENLOW_JSIGN=shim)
                self.sign((way[0], environment), name=label.replace(" ", "-") + ".zip")
                with open(log) as calls:
                    recorded = calls.read()
                self.assertRegex(recorded, r"--storepass file:/dev/fd/\d+")
                self.assertNoSecret(recorded)
                os.remove(log)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
