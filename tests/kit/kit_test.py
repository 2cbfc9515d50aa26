#!/usr/bin/python3
"""The Windows test kit, run as a Windows machine would run it: unpacked
into C:\\kit of a fresh Wine prefix whose Z: drive (Wine's view of the
Linux file system) has been removed, so nothing it reads can come from a
Linux path.

    kit_test.py

It must pass there with exactly the Windows-only checks skipped, each
named with its reason, and fail against a planted faulty launcher, naming
what failed.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WINE_SUITE = os.path.join(ROOT, "tests", "e2e", "wine-suite")
# What only Windows answers, so what Wine must skip: no more, no fewer.
WINDOWS_ONLY = {
    "Aslr.WindowsLoadsTheLauncherAwayFromItsPreferredBaseAboveFourGiB",
    "Environment.InterpreterInheritsTheSuitesErrorMode",
    "Signature.SignedByARootInNoStoreIsAnUntrustedRoot",
    "TrustedRoot.ExpiredSignerIsCertExpired",
    "TrustedRoot.SignerWithoutTheCodeSigningPurposeIsWrongUsage",
}
SUMMARY = re.compile(r"^(\d+) passed, (\d+) failed, (\d+) skipped$")
work = None


def setUpModule():
    global work
    work = tempfile.mkdtemp(prefix="quenlow-kit-test-")
    kit = os.path.join(work, "kit.zip")
    subprocess.run([os.path.join(ROOT, "scripts", "test-kit"), kit], check=True,
                   capture_output=True)
    os.environ["QUENLOW_WINE_STATE"] = os.path.join(work, "wine")
    # The suite's own variables would name Z: paths; the kit sets its own.
    for name in list(os.environ):
        if name.startswith("QUENLOW_E2E_"):
            del os.environ[name]
    subprocess.run([WINE_SUITE, "setup"], check=True, capture_output=True)
    prefix = os.path.join(work, "wine", "prefix")
    os.remove(os.path.join(prefix, "dosdevices", "z:"))
    with zipfile.ZipFile(kit) as archive:
        archive.extractall(os.path.join(prefix, "drive_c", "kit"))
    # Wine's subst maps nothing, so the drive the suite needs is made the
    # way Wine makes C:, and named to run-tests.cmd.
    os.makedirs(os.path.join(prefix, "drive_c", "kit-drive"))
    os.symlink("../drive_c/kit-drive", os.path.join(prefix, "dosdevices", "r:"))
    mutant = os.path.join(prefix, "drive_c", "mutant", "Quenlow.exe")
    os.makedirs(os.path.dirname(mutant))
    subprocess.run([os.path.join(ROOT, "tests", "e2e", "mutants"), "--build", "message-text",
                    mutant], check=True, capture_output=True)


def tearDownModule():
    subprocess.run([WINE_SUITE, "cleanup"], capture_output=True)
    shutil.rmtree(work, ignore_errors=True)


def run_kit(*arguments):
    """run-tests.cmd's exit status and output lines, started from C:\\kit."""
    kit = os.path.join(work, "wine", "prefix", "drive_c", "kit")
    ran = subprocess.run([WINE_SUITE, "run", "cmd", "/c", "C:\\kit\\run-tests.cmd", *arguments],
                         capture_output=True, cwd=kit, timeout=1200,
                         env=dict(os.environ, QUENLOW_KIT_DRIVE="R:"))
    lines = ran.stdout.decode("utf-8", "replace").replace("\r", "").splitlines()
    return ran.returncode, [line for line in lines if line.strip()]


class Kit(unittest.TestCase):
    def test_the_kit_passes_without_z_with_only_the_windows_checks_skipped(self):
        drives = subprocess.run([WINE_SUITE, "run", "cmd", "/c", "if exist Z:\\ (echo Z: is there)"],
                                capture_output=True, text=True)
        self.assertNotIn("Z: is there", drives.stdout)
        status, lines = run_kit()
        output = "\n".join(lines)
        self.assertEqual(status, 0, output)
        self.assertTrue(lines and SUMMARY.match(lines[-1]), lines[-1:])
        passed, failed, skipped = map(int, SUMMARY.match(lines[-1]).groups())
        self.assertEqual(failed, 0, output)
        self.assertGreater(passed, 40, output)
        reasons = dict(line[len("skipped: "):].split(": ", 1) for line in lines
                       if line.startswith("skipped: "))
        self.assertEqual(set(reasons), WINDOWS_ONLY)
        self.assertEqual(skipped, len(WINDOWS_ONLY))
        for name, reason in reasons.items():
            self.assertIn("only Windows answers this", reason, name)
            self.assertIn("wine_get_version", reason, name)
        self.assertIn("platform: Wine", output)
        self.assertIn("run-tests: the launcher under test is C:\\kit\\Quenlow.exe", output)

    def test_a_faulty_launcher_fails_and_is_named(self):
        status, lines = run_kit("C:\\mutant\\Quenlow.exe")
        output = "\n".join(lines)
        self.assertNotEqual(status, 0, output)
        self.assertIn("run-tests: the launcher under test is C:\\mutant\\Quenlow.exe", output)
        passed, failed, skipped = map(int, SUMMARY.match(lines[-1]).groups())
        self.assertGreater(failed, 0)
        named = [line for line in lines if line.startswith("failed: ")]
        self.assertEqual(len(named), failed, output)
        # The mutant changed the "layout incomplete" text.
        self.assertTrue(any("Ending" in line or "LongPath" in line for line in named), named)

    def test_a_launcher_that_is_not_there_is_refused(self):
        status, lines = run_kit("C:\\nowhere\\Quenlow.exe")
        self.assertEqual(status, 2)
        self.assertEqual(lines, ["run-tests: no launcher at C:\\nowhere\\Quenlow.exe"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
