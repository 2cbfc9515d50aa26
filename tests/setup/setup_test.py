#!/usr/bin/python3
"""The set-up that scripts/test does before any test, and the installs
every script does through ensure_packages (scripts/lib/common.sh):

  - every package that the release tooling names for a missing program
    (quenlow/tools.py's table), and every package that a script a test
    runs asks for, is one that `scripts/test setup` installs;
  - two installs started at once, through a stand-in apt-get that holds a
    lock as the real one holds dpkg's, both end with 0, one after the other;
  - a failed install, or a lock held too long, ends the script with one
    line naming the packages and apt's own last line.

    setup_test.py
"""
import fcntl
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, ROOT)
from quenlow import tools  # noqa: E402

COMMON = os.path.join(ROOT, "scripts", "lib", "common.sh")
# The scripts that tests run; the demo, the benchmarks and the icon's
# renderer install for themselves and run under no test.
SCRIPTS_TESTS_RUN = ("build", "package", "release", "runtime", "verify-release", "image-size",
                     "test")

# dpkg-query as the stand-ins' machine sees it: a package is installed once
# the stand-in apt-get has put its name in STATE/installed.
DPKG_QUERY = """#!/bin/bash
package="${@: -1}"
if grep -qx "$package" "$QUENLOW_TEST_STATE/installed" 2>/dev/null; then
  printf 'install ok installed'
  exit 0
fi
echo "dpkg-query: no packages found matching $package" >&2
exit 1
"""
# apt-get that takes dpkg's lock as the real one does: a second install
# while one runs fails as the real one does without a lock timeout.
APT_GET = """#!/bin/bash
echo "$*" >>"$QUENLOW_TEST_STATE/calls"
[[ " $* " == *" install "* ]] || exit 0
if ! mkdir "$QUENLOW_TEST_STATE/dpkg-lock" 2>/dev/null; then
  echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 1 (apt-get)" >&2
  exit 100
fi
sleep "${QUENLOW_TEST_APT_SECONDS:-0}"
for word in "$@"; do
  case "$word" in -* | install | DPkg::*) ;; *) echo "$word" >>"$QUENLOW_TEST_STATE/installed" ;; esac
done
rmdir "$QUENLOW_TEST_STATE/dpkg-lock"
"""
FAILING_APT_GET = """#!/bin/bash
[[ " $* " == *" install "* ]] || exit 0
echo "Reading package lists..."
echo "Building dependency tree..."
echo "E: Unable to locate package no-such-package" >&2
echo "" >&2
exit 100
"""
ID = """#!/bin/bash
[ "$1" = -u ] && { echo 0; exit 0; }
exec /usr/bin/id "$@"
"""


def write_program(folder, name, text):
    path = os.path.join(folder, name)
    with open(path, "w", encoding="utf-8") as program:
        program.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


def bash_with_common(script, **environment):
    """`script` run by bash after sourcing common.sh."""
    return subprocess.run(["bash", "-c", f'set -euo pipefail; source "{COMMON}"; {script}'],
                          capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, **environment))


def lists_of_common():
    """Every *_PACKAGES list that common.sh defines, by name."""
    ran = bash_with_common('for name in $(compgen -A arrayvar | grep "_PACKAGES$"); do '
                           'declare -n list="$name"; echo "$name ${list[*]}"; done')
    assert ran.returncode == 0, ran.stderr
    return {line.split()[0]: line.split()[1:] for line in ran.stdout.splitlines()}


def ensure_packages_statements(script):
    """The ensure_packages calls in a script, continuation lines joined."""
    with open(os.path.join(ROOT, "scripts", script), encoding="utf-8") as source:
        text = source.read().replace("\\\n", " ")
    return [match.group(0) for match in re.finditer(r"\bensure_packages\b[^;\n]*", text)
            if not match.group(0).startswith("ensure_packages()")]


class Stand_ins(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="quenlow-setup-test-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.bin = os.path.join(self.work, "bin")
        self.state = os.path.join(self.work, "state")
        os.makedirs(self.bin)
        os.makedirs(self.state)
        write_program(self.bin, "dpkg-query", DPKG_QUERY)
        write_program(self.bin, "id", ID)
        self.environment = {"PATH": self.bin + os.pathsep + os.environ["PATH"],
                            "QUENLOW_TEST_STATE": self.state,
                            "QUENLOW_APT_LOCK": os.path.join(self.work, "apt.lock")}

    def installed(self):
        try:
            with open(os.path.join(self.state, "installed"), encoding="utf-8") as listed:
                return listed.read().split()
        except FileNotFoundError:
            return []


class SetupInstallsEverything(Stand_ins):
    @classmethod
    def setUpClass(cls):
        cls.lists = lists_of_common()

    def setup_installs(self):
        write_program(self.bin, "apt-get", APT_GET)
        ran = subprocess.run([os.path.join(ROOT, "scripts", "test"), "setup"], capture_output=True,
                             text=True, timeout=600, env=dict(os.environ, **self.environment))
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        return set(self.installed())

    def test_every_package_the_tooling_names_is_installed_by_setup(self):
        installed = self.setup_installs()
        self.assertIn("wine64", installed)
        named = set(tools.PACKAGES.values())
        self.assertFalse(named - installed,
                         f"quenlow/tools.py names packages that scripts/test setup does not "
                         f"install: {sorted(named - installed)}")
        for name, packages in self.lists.items():
            with self.subTest(list=name):
                self.assertFalse(set(packages) - installed,
                                 f"{name} holds packages that scripts/test setup does not "
                                 f"install: {sorted(set(packages) - installed)}")

    def test_every_package_a_script_asks_for_is_installed_by_setup(self):
        installed = self.setup_installs()
        for script in SCRIPTS_TESTS_RUN:
            for statement in ensure_packages_statements(script):
                with self.subTest(script=script, statement=statement):
                    asked = bash_with_common(f'ensure_packages() {{ printf "%s\\n" "$@"; }}; '
                                             f'{statement}')
                    self.assertEqual(asked.returncode, 0, asked.stderr)
                    self.assertTrue(asked.stdout.split())
                    self.assertFalse(set(asked.stdout.split()) - installed,
                                     f"scripts/{script} asks for packages that scripts/test setup "
                                     f"does not install: "
                                     f"{sorted(set(asked.stdout.split()) - installed)}")


class InstallsAtOnce(Stand_ins):
    def ensure(self, packages, **environment):
        return subprocess.Popen(["bash", "-c", f'set -euo pipefail; source "{COMMON}"; '
                                 f'ensure_packages {packages}'],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=dict(os.environ, **self.environment, **environment))

    def test_two_installs_at_once_run_one_after_the_other(self):
        write_program(self.bin, "apt-get", APT_GET)
        started = time.monotonic()
        first, second = (self.ensure("quenlow-test-package", QUENLOW_TEST_APT_SECONDS="3")
                         for _ in range(2))
        said = [process.communicate(timeout=60) for process in (first, second)]
        self.assertEqual([first.returncode, second.returncode], [0, 0], said)
        self.assertGreaterEqual(time.monotonic() - started, 3)
        # The one that waited looked again and found it installed.
        self.assertEqual(self.installed(), ["quenlow-test-package"])
        self.assertEqual(sum("installing: quenlow-test-package" in out for out, _ in said), 1, said)

    def test_dpkg_lock_is_waited_for(self):
        write_program(self.bin, "apt-get", APT_GET)
        process = self.ensure("quenlow-test-package")
        process.communicate(timeout=60)
        with open(os.path.join(self.state, "calls"), encoding="utf-8") as calls:
            installs = [line for line in calls if " install " in f" {line} "]
        self.assertEqual(len(installs), 1)
        self.assertRegex(installs[0], r"-o DPkg::Lock::Timeout=[1-9][0-9]* ")

    def test_a_failed_install_is_one_line(self):
        write_program(self.bin, "apt-get", FAILING_APT_GET)
        process = self.ensure("no-such-package wine64-for-nobody")
        out, err = process.communicate(timeout=60)
        self.assertEqual(process.returncode, 1, out + err)
        self.assertEqual(err.splitlines(), ["error: installing no-such-package wine64-for-nobody "
                                            "failed: E: Unable to locate package no-such-package"])

    def test_a_lock_held_too_long_is_one_line(self):
        write_program(self.bin, "apt-get", APT_GET)
        with open(self.environment["QUENLOW_APT_LOCK"], "w") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            process = self.ensure("quenlow-test-package", QUENLOW_APT_WAIT_SECONDS="1")
            out, err = process.communicate(timeout=60)
        self.assertEqual(process.returncode, 1, out + err)
        self.assertEqual(err.splitlines(), [f"error: installing quenlow-test-package: another "
                                            f"install held {self.environment['QUENLOW_APT_LOCK']} "
                                            f"for over 1 s"])
        self.assertEqual(self.installed(), [])

    def test_nothing_missing_runs_no_apt(self):
        write_program(self.bin, "apt-get", APT_GET)
        with open(os.path.join(self.state, "installed"), "w") as installed:
            installed.write("quenlow-test-package\n")
        process = self.ensure("quenlow-test-package")
        out, err = process.communicate(timeout=60)
        self.assertEqual((process.returncode, out, err), (0, "", ""))
        self.assertFalse(os.path.exists(os.path.join(self.state, "calls")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
