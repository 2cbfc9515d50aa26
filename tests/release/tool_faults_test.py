#!/usr/bin/python3
"""Every tool the release runs, made to fail: a table of tools, faults and
the scripts that run them. A stand-in takes each tool's place where the
release finds it (first on PATH, or through QUENLOW_UV, QUENLOW_JSIGN or
WINELOADER), and for each fault the script must end with exit status 1, a
refusal that names the tool, no traceback, and its output as it was. Then a
SIGTERM in the middle of each script's longest step, a full disk and an
--out folder that cannot be written.

    tool_faults_test.py QUENLOW_EXE STANDIN_INTERPRETER
"""
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

from harness import sha256_of, snapshot
import work_tree
from quenlow.project import test_key

LAUNCHER, STANDIN = (os.path.abspath(path) for path in sys.argv[1:3])

# The scripts run from a committed snapshot of the tree, so that
# verify-release can rebuild its launcher however the work tree stands.
WORK = tempfile.mkdtemp(prefix="quenlow-tool-faults-")
ROOT = work_tree.snapshot(os.path.join(WORK, "repository"), with_packages=True)

# What each stand-in does. A hang outlasts QUENLOW_TOOL_TIMEOUT; the words
# of a failure do not name the tool, so the refusal must.
FAULTS = {
    "exits 1": 'echo "something went wrong here" >&2\nexit 1\n',
    "hangs": "exec sleep 60\n",
    "prints bytes that are not UTF-8": "printf 'bad \\377\\376 bytes\\n'\nprintf 'more \\377\\n' >&2\n",
    "kills itself": "kill -KILL $$\n",
}
MISSING = "is missing"
TOOL_TIMEOUT = "3"
EPOCH = "1700000000"


def write_program(path, body):
    with open(path, "w") as out:
        out.write("#!/bin/bash\n" + body)
    os.chmod(path, 0o755)


class ToolFaults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = WORK
        cls.runtime = os.path.join(cls.work, "runtime")
        cls.studio = os.path.join(cls.work, "studio")
        for library in ("tcl8.6", "tk8.6"):
            os.makedirs(os.path.join(cls.runtime, "tcl", library))
        os.makedirs(os.path.join(cls.runtime, "Lib", "site-packages"))
        shutil.copy(STANDIN, os.path.join(cls.runtime, "pythonw.exe"))
        shutil.copy(STANDIN, os.path.join(cls.runtime, "python.exe"))
        os.makedirs(cls.studio)
        with open(os.path.join(cls.studio, "app.py"), "w") as app:
            app.write("print('hello')\n")
        key = os.path.join(cls.work, "key")
        os.makedirs(key)
        cls.pkcs12, cls.password, cls.root = test_key.make(key)
        # A release to verify, made with the real tools.
        cls.release_folder = os.path.join(cls.work, "release")
        os.makedirs(cls.release_folder)
        cls.release = os.path.join(cls.release_folder, "Quenlow.zip")
        made = cls.module("quenlow.packager", *cls.package_arguments(cls.release), "--msi")
        assert made.returncode == 0, made.stdout + made.stderr
        # Tcl/Tk's MSI for scripts/runtime's msiextract, pinned with the ZIP.
        cls.parts = os.path.join(cls.work, "parts")
        os.makedirs(cls.parts)
        with open(os.path.join(cls.parts, "tcltk.msi"), "wb") as out:
            out.write(b"not read by a stand-in")
        with zipfile.ZipFile(os.path.join(cls.parts, "embed.zip"), "w") as opened:
            opened.writestr("python.exe", b"MZ")
            opened.writestr("python313.dll", b"MZ")
        cls.farms = {}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def package_arguments(cls, out):
        return ["--runtime", cls.runtime, "--studio", cls.studio, "--out", out,
                "--launcher", LAUNCHER, "--project", ROOT]

    @classmethod
    def module(cls, module, *arguments, **variables):
        environment = dict(os.environ, PYTHONPATH=ROOT, SOURCE_DATE_EPOCH=EPOCH, **variables)
        return subprocess.run([sys.executable, "-P", "-m", module, *arguments],
                              env=environment, capture_output=True, text=True,
                              errors="backslashreplace", stdin=subprocess.DEVNULL, timeout=600)

    def farm_without(self, tool):
        """A folder that holds every program of PATH but `tool`: the PATH on
        which it is missing."""
        if tool not in self.farms:
            farm = os.path.join(self.work, f"path-without-{tool}")
            os.makedirs(farm)
            for folder in os.environ["PATH"].split(os.pathsep):
                if not os.path.isdir(folder):
                    continue
                for name in os.listdir(folder):
                    path = os.path.join(folder, name)
                    if name != tool and not os.path.lexists(os.path.join(farm, name)) and \
                            os.access(path, os.X_OK) and not os.path.isdir(path):
                        os.symlink(path, os.path.join(farm, name))
            self.farms[tool] = farm
        return self.farms[tool]

    def where(self, tool, fault, case):
        """The variables that put the stand-in for `tool` in place."""
        if tool == "uv":
            program = os.path.join(case, "uv")
            if fault == MISSING:
                return {"QUENLOW_UV": program}
            write_program(program, FAULTS[fault])
            return {"QUENLOW_UV": program}
        if tool == "jsign":
            program = os.path.join(case, "jsign")
            if fault != MISSING:
                write_program(program, FAULTS[fault])
            return {"QUENLOW_JSIGN": program}
        if tool == "wine":
            program = os.path.join(case, "wine64")
            if fault != MISSING:
                write_program(program, FAULTS[fault])
            return {"WINELOADER": program, "WINEPREFIX": os.path.join(case, "prefix")}
        if fault == MISSING:
            return {"PATH": self.farm_without(tool)}
        shims = os.path.join(case, "shims")
        os.makedirs(shims)
        write_program(os.path.join(shims, tool), FAULTS[fault])
        return {"PATH": shims + os.pathsep + os.environ["PATH"]}

    def runs(self):
        """(tool, script, how to set it up for a case folder): the setup
        gives (module, its arguments, the output to watch)."""
        def package(*extra):
            def setup(case):
                out = os.path.join(case, "out", "Quenlow.zip")
                os.makedirs(os.path.dirname(out))
                return "quenlow.packager", [*self.package_arguments(out), *extra], \
                    os.path.dirname(out)
            return setup

        signed = ("--sign-pkcs12", self.pkcs12, "--sign-password-file", self.password,
                  "--sign-ca", self.root)
        through_jsign = ("--sign-store", "pkcs12", "--sign-keystore", self.pkcs12,
                         "--sign-credential-file", self.password, "--sign-ca", self.root)

        def runtime_from_parts(case):
            embed, msi = (os.path.join(self.parts, name) for name in ("embed.zip", "tcltk.msi"))
            pins = [argument for path in (embed, msi) for argument in ("--sha256", sha256_of(path))]
            out = os.path.join(case, "runtime-out")
            return "quenlow.assembly", ["--embeddable", embed, "--tcltk", msi, *pins,
                                        "--out", out], out

        def verify(case):
            return "quenlow.verification", [self.release, "--project", ROOT], \
                self.release_folder

        def release_project(case):
            project = os.path.join(case, "project")
            shutil.copytree(self.studio, os.path.join(project, "studio"))
            with open(os.path.join(project, "pyproject.toml"), "w") as out:
                out.write('[project]\nname = "probe"\nversion = "1.0"\n'
                          'dependencies = ["click"]\n[tool.quenlow]\npython = "3.13"\n'
                          'upgrade-code = "0f8fad5b-d9cb-469f-a165-70867728950e"\n'
                          f'embeddable = "{self.parts}/embed.zip"\n'
                          f'tcltk = "{self.parts}/tcltk.msi"\n')
            return "quenlow.project", ["--launcher", LAUNCHER, project], project

        return {
            ("osslsigncode", "scripts/package"): package(*signed),
            ("openssl", "scripts/package"): package(*signed, "--timestamp-url",
                                                    "http://127.0.0.1:9/"),
            ("jsign", "scripts/package"): package(*through_jsign),
            ("wixl", "scripts/package"): package("--msi"),
            ("msibuild", "scripts/package"): package("--msi"),
            ("msiinfo", "scripts/package"): package("--msi"),
            ("git", "scripts/package"): package(),
            ("wine", "scripts/package"): package("--compile-with-runtime"),
            ("msiextract", "scripts/runtime"): runtime_from_parts,
            ("uv", "scripts/release"): release_project,
            ("git", "scripts/verify-release"): verify,
            ("msiextract", "scripts/verify-release"): verify,
            # The launcher's rebuild, verify-release's longest step: cmake
            # runs inside the build, which is the tool a refusal names.
            ("cmake", "scripts/verify-release"): verify,
        }

    def start(self, module, arguments, variables):
        return subprocess.Popen([sys.executable, "-P", "-m", module, *arguments],
                                env=dict(os.environ, PYTHONPATH=ROOT, SOURCE_DATE_EPOCH=EPOCH,
                                         **variables),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                stdin=subprocess.DEVNULL)

    def assertAsItWas(self, before, watched):
        after = snapshot(watched) if os.path.exists(watched) else None
        self.assertEqual(after, before, f"{watched} changed")

    def test_every_tool_fault_is_one_refusal_that_names_the_tool(self):
        counted = 0
        for (tool, script), setup in self.runs().items():
            if tool == "cmake":
                continue  # inside the launcher's build, which is refused by name
            for fault in [MISSING, *FAULTS]:
                if tool == "wine" and fault == "prints bytes that are not UTF-8":
                    continue  # Wine prints in the Windows code page: read, not refused
                with self.subTest(tool=tool, script=script, fault=fault):
                    case = tempfile.mkdtemp(dir=self.work)
                    variables = dict(self.where(tool, fault, case),
                                     QUENLOW_TOOL_TIMEOUT=TOOL_TIMEOUT)
                    module, arguments, watched = setup(case)
                    before = snapshot(watched) if os.path.exists(watched) else None
                    started = time.monotonic()
                    ran = self.start(module, arguments, variables)
                    stdout, stderr = (text.decode("utf-8", "backslashreplace")
                                      for text in ran.communicate(timeout=600))
                    took = time.monotonic() - started
                    shown = stdout + stderr
                    self.assertEqual(ran.returncode, 1, shown)
                    self.assertNotIn("Traceback", shown)
                    named = [line for line in shown.splitlines()
                             if tool in line or (tool == "wine" and "Wine" in line)]
                    self.assertTrue(named, f"no line names {tool}:\n{shown}")
                    if script == "scripts/verify-release":
                        self.assertIn("FAIL", stdout)
                    self.assertAsItWas(before, watched)
                    if fault == "hangs":
                        self.assertLess(took, 60, "the hung tool was not stopped in time")
                    counted += 1
        print(f"\n{counted} tool faults, each refused cleanly", file=sys.stderr)

    def test_a_script_stopped_in_its_longest_step_leaves_nothing(self):
        # Each script's longest step runs a tool; its stand-in waits there
        # until the script is stopped.
        longest = [("wixl", "scripts/package", signal.SIGTERM),
                   ("wixl", "scripts/package", signal.SIGINT),
                   ("wixl", "scripts/package", signal.SIGHUP),
                   ("msiextract", "scripts/runtime", signal.SIGTERM),
                   ("uv", "scripts/release", signal.SIGTERM),
                   ("cmake", "scripts/verify-release", signal.SIGTERM)]
        runs = self.runs()
        for tool, script, signum in longest:
            with self.subTest(script=script, signal=signal.Signals(signum).name):
                case = tempfile.mkdtemp(dir=self.work)
                started = os.path.join(case, "started")
                FAULTS["waits"] = f"touch {started}\nexec sleep 60\n"
                try:
                    variables = self.where(tool, "waits", case)
                finally:
                    del FAULTS["waits"]
                temporary = os.path.join(case, "tmp")
                os.makedirs(temporary)
                module, arguments, watched = runs[(tool, script)](case)
                before = snapshot(watched) if os.path.exists(watched) else None
                running = self.start(module, arguments, dict(variables, TMPDIR=temporary))
                for _ in range(1200):
                    if os.path.exists(started) or running.poll() is not None:
                        break
                    time.sleep(0.1)
                if not os.path.exists(started):
                    said = running.communicate()[1].decode(errors="replace")
                    self.fail(f"{script} never reached {tool}: {said}")
                running.send_signal(signum)
                _, said = running.communicate(timeout=120)
                self.assertEqual(running.returncode, 128 + signum, said.decode(errors="replace"))
                self.assertAsItWas(before, watched)
                self.assertEqual(os.listdir(temporary), [], "a scratch folder was left")

    def test_a_full_disk_and_a_folder_that_cannot_be_written_are_refused(self):
        case = tempfile.mkdtemp(dir=self.work)
        # A file size limit stands for a full disk: writing past it fails
        # with EFBIG, as a full disk fails with ENOSPC.
        out = os.path.join(case, "full", "Quenlow.zip")
        os.makedirs(os.path.dirname(out))
        limited = subprocess.run(
            ["bash", "-c", 'ulimit -f 100 && exec "$@"', "limited", sys.executable, "-P",
             "-m", "quenlow.packager", *self.package_arguments(out)],
            env=dict(os.environ, PYTHONPATH=ROOT, SOURCE_DATE_EPOCH=EPOCH, TMPDIR=case),
            capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=600)
        self.assertEqual(limited.returncode, 1, limited.stdout + limited.stderr)
        self.assertIn("scripts/package: ", limited.stderr)
        self.assertIn("File too large", limited.stderr)
        self.assertNotIn("Traceback", limited.stderr)
        self.assertEqual(os.listdir(os.path.dirname(out)), [])
        read_only = os.path.join(case, "read-only")
        os.makedirs(read_only)
        unmount = self.make_read_only(read_only)
        try:
            refused = self.module("quenlow.packager", *self.package_arguments(
                os.path.join(read_only, "Quenlow.zip")), TMPDIR=case)
            self.assertEqual(refused.returncode, 1, refused.stdout + refused.stderr)
            self.assertRegex(refused.stderr, "Read-only file system|Permission denied")
            self.assertNotIn("Traceback", refused.stderr)
            self.assertEqual(os.listdir(read_only), [])
        finally:
            unmount()

    def make_read_only(self, folder):
        """Makes `folder` one that cannot be written, and returns how to undo
        it: a mode without write for a user; for root, whom no mode stops,
        a read-only file system mounted on it."""
        if os.geteuid() != 0:
            os.chmod(folder, stat.S_IRUSR | stat.S_IXUSR)
            return lambda: os.chmod(folder, 0o755)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "ro,size=1m", "tmpfs", folder],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            self.skipTest(f"root, and no read-only file system can be mounted here "
                          f"({mounted.stderr.strip()})")
        return lambda: subprocess.run(["umount", folder], capture_output=True)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
