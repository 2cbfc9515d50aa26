#!/usr/bin/python3
"""A real CPython for Windows, packaged, unpacked or installed, and started
through Quenlow.exe under Wine:

    real_runtime_test.py QUENLOW_EXE E2E_DRIVER

The runtime is the folder QUENLOW_TEST_RUNTIME names, else the shared
cpython-3.8.20-win64 beside the project when it is there. Without either
the test says why and exits with 77, which ctest shows as skipped.

studio/app.py is real_runtime_app.py: it records its arguments, its
command line, sys.flags, the Tcl/Tk variables, where its modules came from
and the patch level of a Tk root it starts, as JSON outside the install.
The end-to-end driver starts the launcher with an exact command line, or
opens a project file through the shell, and checks the box and the status.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import tomllib
import unittest
import zipfile
from unittest import mock

import harness
import runtime_fixture
import wine_prefix
from harness import EPOCH, HERE, ROOT, snapshot
from quenlow import installer, sbom
from quenlow.assembly import requirements
from quenlow.project import start, test_key
from quenlow.refusal import Refusal
from quenlow.runtime import components
from quenlow.runtime.cpython_names import INTERPRETER_DLL
from quenlow.runtime.pe import read_pe, version_of
from wine_prefix import windows_path

# The start stage's refusals and scripts/release test prove the release's
# tooling, not the runtime: they run once, on the shared runtime, and are
# left out when real_parts_test.py runs this file again on each runtime of
# its own, where they would add minutes each and prove nothing more.
ONCE = unittest.skipIf(os.environ.get("QUENLOW_TEST_RUNTIME"),
                       "proven once, on the shared runtime")

LAUNCHER, DRIVER = (os.path.abspath(path) for path in sys.argv[1:3])
APP = os.path.join(HERE, "real_runtime_app.py")
SKIPPED = 77
ASSOCIATION = ".qlproj=Quenlow project"
# A blank and letters outside ASCII, where users put their installs.
INSTALL_NAME = "Quenlow Ünïcødé 1"
# Quoted with a blank, an option, a quoted word and one outside ASCII: what
# the script must see, one argument each, as given.
TAIL = '"D:\\My Projects\\a project.qlproj" --open "two words" naïve'
TAIL_ARGUMENTS = ["D:\\My Projects\\a project.qlproj", "--open", "two words", "naïve"]
work = None


RUNTIME, WHY_NOT = runtime_fixture.real_runtime()
# The shared CPython 3.8.20 carries makers' signatures whose chains end at
# retired roots (Thawte's time-stamping root, StartCom's): the packager
# warns of them by design, and --sign-runtime signs those files instead.
RETIRED_WARNING = "a root that the trust stores of today no longer hold"


def carries_retired_signatures():
    return RUNTIME is not None and os.path.samefile(RUNTIME, runtime_fixture.SHARED_RUNTIME)
SIBLING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "real_runtime_sibling.py")
EXAMPLE = os.path.join(ROOT, "examples", "studio")
E_NOTIMPL = 0x80004001
PROBE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "example_probe.py")


def runtime_traits(runtime):
    """(CPython X.Y.Z, python3XY stem, has a ._pth, its library is zipped
    already) of the runtime under test."""
    if runtime is None:
        return None, None, False, False
    names = os.listdir(runtime)
    stem = next(name[:-4] for name in names if INTERPRETER_DLL.fullmatch(name))
    pe, _ = read_pe(os.path.join(runtime, stem + ".dll"))
    version = ".".join(version_of(pe).split(".")[:3])
    return (version, stem, any(name.endswith("._pth") for name in names),
            os.path.isfile(os.path.join(runtime, stem + ".zip")))


VERSION, STEM, HAS_PTH, ZIPPED = runtime_traits(RUNTIME)


def setUpModule():
    global work
    work = tempfile.mkdtemp(prefix="quenlow-real-runtime-test-")
    wine_prefix.start(work)


def tearDownModule():
    wine_prefix.stop()
    shutil.rmtree(work, ignore_errors=True)


def studio():
    folder = os.path.join(work, "studio")
    if not os.path.isdir(folder):
        os.makedirs(folder)
        shutil.copy(APP, os.path.join(folder, "app.py"))
        # Imported by app.py: studio\ must be on sys.path, ._pth or not.
        shutil.copy(SIBLING, os.path.join(folder, "quenlow_sibling.py"))
    return folder


def package(out, *options, studio_folder=None):
    """scripts/package's own pass on the real runtime, compiled with its
    own interpreter in a compiler prefix shared by this test's runs."""
    return harness.package("--runtime", RUNTIME, "--studio", studio_folder or studio(),
                           "--out", out, "--compile-with-runtime", *options,
                           launcher=LAUNCHER, project=ROOT, cwd=work,
                           environment={"WINEPREFIX": os.path.join(work, "compiler-prefix")})


def unpack(archive, name):
    folder = os.path.join(work, name, INSTALL_NAME)
    with zipfile.ZipFile(archive) as opened:
        opened.extractall(folder)
    return folder


def dll_level(runtime, pattern):
    """The version block of the runtime's Tcl or Tk DLL (DLLs/tcl86t.dll)."""
    name = next(name for name in os.listdir(os.path.join(runtime, "DLLs"))
                if pattern.fullmatch(name.lower()))
    pe, problem = read_pe(os.path.join(runtime, "DLLs", name))
    assert problem is None, problem
    return version_of(pe)


def read_record(path):
    with open(path, encoding="utf-8") as record:
        return json.load(record)


class RealRuntime(unittest.TestCase):
    """Shared by the three ways a user gets the runtime."""

    def launch(self, install, tail, ending=""):
        """The launcher at `install` started with `tail`; the driver checks
        the box and the status. Returns the script's record."""
        record = os.path.join(work, f"record-{self.id()}-{ending}.json")
        ran = wine_prefix.wine(DRIVER, "--gtest_filter=RealRuntime.LaunchEndsAsTheScriptDoes",
                               QUENLOW_E2E_PACKAGED=windows_path(install), QUENLOW_E2E_TAIL=tail,
                               QUENLOW_E2E_RECORD=windows_path(record),
                               QUENLOW_E2E_ENDING=ending)
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        self.assertIn("[  PASSED  ] 1 test", ran.stdout)
        self.assertTrue(os.path.isfile(record), "the script recorded nothing")
        return read_record(record)

    def assertRanAsTold(self, record, install, arguments, windows_root=None):
        """The record of a launch from `install` (its Windows path
        `windows_root`) with `arguments` after the script path."""
        root = windows_root or windows_path(install)
        self.assertEqual(record["argv"], [root + "\\studio\\app.py", *arguments])
        self.assertEqual(record["executable"], root + "\\runtime\\pythonw.exe")
        # A ._pth turns isolated mode on.
        self.assertEqual(record["flags"], {"ignore_environment": 1, "no_user_site": 1,
                                           "dont_write_bytecode": 1, "isolated": int(HAS_PTH)})
        self.assertEqual(record["sibling"], root + "\\studio\\quenlow_sibling.py")
        self.assertEqual(record["TCL_LIBRARY"], root + "\\runtime\\tcl\\tcl8.6")
        self.assertEqual(record["TK_LIBRARY"], root + "\\runtime\\tcl\\tk8.6")
        self.assertTrue(record["tk_window"])
        self.assertEqual(record["tcl_patchlevel"], dll_level(RUNTIME, components.TCL_DLL))
        self.assertEqual(record["tk_patchlevel"], dll_level(RUNTIME, components.TK_DLL))
        if record["tcl_patchlevel"].startswith("9."):
            # Tcl/Tk 9 passes over the launcher's folders to the libraries
            # inside its DLLs.
            self.assertEqual((record["tcl_library"], record["tk_library"]),
                             ("//zipfs:/lib/tcl/tcl_library", "//zipfs:/lib/tk/tk_library"))
        else:
            self.assertEqual(record["tcl_library"].replace("/", "\\").lower(),
                             record["TCL_LIBRARY"].lower())
            self.assertEqual(record["tk_library"].replace("/", "\\").lower(),
                             record["TK_LIBRARY"].lower())


class FromTheArchive(RealRuntime):
    @classmethod
    def setUpClass(cls):
        cls.before = snapshot(RUNTIME, times=True)
        cls.archives = [os.path.join(work, f"run-{n}", "Quenlow.zip") for n in (1, 2)]
        cls.made = []
        for archive in cls.archives:
            os.makedirs(os.path.dirname(archive))
            cls.made.append(package(archive))
        cls.install = unpack(cls.archives[0], "unpacked")

    def test_every_module_has_a_cache_and_two_packagings_are_identical(self):
        for made in self.made:
            self.assertEqual(made.returncode, 0, made.stdout + made.stderr)
            self.assertIn("bytecode: every module has a cache the runtime loads without its "
                          "source", made.stdout)
            self.assertRegex(made.stdout, r"bytecode: \d+ module\(s\) as unchecked hash-based "
                                          r"caches, \d+ compiled now with --compile-with-runtime")
        for suffix in ("", ".cdx.json", ".buildinfo"):
            with open(self.archives[0] + suffix, "rb") as first, \
                    open(self.archives[1] + suffix, "rb") as second:
                self.assertTrue(first.read() == second.read(), f"the {suffix or 'ZIP'}s differ")
        self.assertEqual(snapshot(RUNTIME, times=True), self.before,
                         "packaging changed the runtime")

    def test_a_good_runtime_packages_without_a_warning(self):
        """So that a check cannot bring back noise on a runtime that is
        fine: distutils' installer stubs are named once, as data."""
        made = self.made[0]
        warned = [line for line in made.stderr.splitlines() if line.strip()]
        retired = [line for line in warned if RETIRED_WARNING in line]
        self.assertEqual([line for line in warned if line not in retired], [], made.stderr)
        if carries_retired_signatures():
            self.assertEqual(len(retired), 2, made.stderr)
            self.assertIn("Thawte Timestamping CA", retired[0] + retired[1])
            self.assertIn("StartCom Certification Authority", retired[0] + retired[1])
        else:
            self.assertEqual(retired, [])
        if os.path.isdir(os.path.join(RUNTIME, "Lib", "distutils")):
            self.assertRegex(made.stdout, r"runtime: \d+ program\(s\) below its top folder "
                             r"are data the interpreter never loads .*wininst-9\.0\.exe")

    def test_the_bill_of_materials_names_every_library_the_runtime_carries(self):
        path = self.archives[0] + ".cdx.json"
        self.assertIsNone(sbom.validate(path))
        with open(path) as source:
            bom = json.load(source)
        components = {component["name"]: component for component in bom["components"]}
        if not os.path.samefile(RUNTIME, runtime_fixture.SHARED_RUNTIME):
            # Another runtime: its products, from OpenSSL 3 and SQLite up.
            self.assertEqual(components["CPython"]["version"], VERSION)
            self.assertTrue(components["OpenSSL"]["version"].startswith("3."), components)
            self.assertIn("libcrypto-3.dll", str(components["OpenSSL"]["evidence"]))
            self.assertRegex(components["SQLite"]["version"], r"^3\.\d+\.\d+$")
            for name in ("Tcl", "Tk", "libffi", "Visual C++ runtime"):
                self.assertIn(name, components)
            return
        # name: (version, NVD's CPE vendor:product, a file that carries it)
        expected = {
            "CPython": ("3.8.20", "python:python", "runtime/python38.dll"),
            "Tcl": ("8.6.9", "tcl:tcl", "runtime/DLLs/tcl86t.dll"),
            "Tk": ("8.6.9", "tcl:tk", "runtime/DLLs/tk86t.dll"),
            "OpenSSL": ("1.1.1w", "openssl:openssl", "runtime/DLLs/libssl-1_1.dll"),
            "SQLite": ("3.35.5", "sqlite:sqlite", "runtime/DLLs/sqlite3.dll"),
            "zlib": ("1.3.1", "zlib:zlib", "runtime/python38.dll"),
            "expat": ("2.6.3", "libexpat_project:libexpat", "runtime/DLLs/pyexpat.pyd"),
            "bzip2": ("1.0.8", "bzip:bzip2", "runtime/DLLs/_bz2.pyd"),
            "xz": ("5.2.2", "tukaani:xz", "runtime/DLLs/_lzma.pyd"),
            "mpdecimal": ("2.4.2", None, "runtime/DLLs/_decimal.pyd"),
            "libffi": (None, None, "runtime/DLLs/libffi-7.dll"),
        }
        for name, (version, cpe, carrier) in expected.items():
            with self.subTest(component=name):
                component = components[name]
                self.assertEqual(component.get("version"), version)
                self.assertEqual(component.get("cpe"),
                                 f"cpe:2.3:a:{cpe}:{version}:*:*:*:*:*:*:*" if cpe else None)
                locations = [item["location"] for item in component["evidence"]["occurrences"]]
                self.assertIn(carrier, locations)
                method = component["evidence"]["identity"][0]["methods"][0]
                self.assertEqual(method["technique"], "binary-analysis" if version else "filename")
                if version:
                    self.assertIn(version, method["value"])
        needs = {entry["ref"]: set(entry["dependsOn"]) for entry in bom["dependencies"]}
        self.assertEqual(needs["quenlow"], {"launcher", "cpython", "studio"})
        self.assertLessEqual({"openssl", "sqlite", "libffi", "tcl", "tk", "zlib", "expat",
                              "bzip2", "xz", "mpdecimal", "vcruntime"}, needs["cpython"])
        self.assertEqual(needs["tk"], {"tcl", "vcruntime"})

    def test_the_launcher_starts_the_real_interpreter_and_its_tk(self):
        before = snapshot(self.install, times=True)
        record = self.launch(self.install, TAIL)
        root = windows_path(self.install)
        self.assertEqual(record["command_line"],
                         f'"{root}\\runtime\\pythonw.exe" -E -s -B "{root}\\studio\\app.py" {TAIL}')
        self.assertRanAsTold(record, self.install, TAIL_ARGUMENTS)
        self.assertTrue(record["version"].startswith(VERSION + " "), record["version"])
        # Modules come from the install's folders, or from the library's
        # archive that the embeddable ZIP ships. CPython names its library
        # folder "lib", and Windows' names ignore case.
        for name, module in record["modules"].items():
            if ZIPPED and name != "tkinter":
                self.assertEqual(module["loader"], "zipimporter", name)
                self.assertTrue(module["file"].startswith(
                    f"{root}\\runtime\\{STEM}.zip\\"), module)
                continue
            self.assertEqual(module["loader"], "SourceFileLoader", name)
            self.assertTrue(module["file"].lower().startswith(
                (root + "\\runtime\\Lib\\").lower()), module)
        self.assertEqual(snapshot(self.install, times=True), before,
                         "the launch wrote into the install")

    def test_a_script_that_exits_with_3_brings_the_box_and_status_1(self):
        before = snapshot(self.install, times=True)
        record = self.launch(self.install, "", ending="3")
        self.assertRanAsTold(record, self.install, [])
        self.assertEqual(snapshot(self.install, times=True), before,
                         "the launch wrote into the install")


class WithTheStandardLibraryZipped(RealRuntime):
    @classmethod
    def setUpClass(cls):
        cls.archive = os.path.join(work, "zipped", "Quenlow.zip")
        os.makedirs(os.path.dirname(cls.archive))
        cls.made = package(cls.archive, "--stdlib-zip")
        assert cls.made.returncode == 0, cls.made.stdout + cls.made.stderr
        cls.install = unpack(cls.archive, "unpacked-zipped")

    def test_modules_come_from_the_archive_and_tk_still_starts(self):
        before = snapshot(self.install, times=True)
        record = self.launch(self.install, TAIL)
        root = windows_path(self.install)
        self.assertRanAsTold(record, self.install, TAIL_ARGUMENTS)
        library = f"{root}\\runtime\\{STEM}.zip"
        self.assertEqual(record["path"][:2], [root + "\\studio", library])
        # tkinter comes with Tcl/Tk, not with the embeddable ZIP's archive,
        # which --stdlib-zip leaves as it is: it stays in runtime\Lib.
        for name in ("json", "asyncio", "sqlite3") + (() if ZIPPED else ("tkinter",)):
            module = record["modules"][name]
            self.assertEqual(module["loader"], "zipimporter", name)
            self.assertTrue(module["file"].startswith(library + "\\"), module)
        if ZIPPED:
            self.assertIn("already holds the standard library", self.made.stdout)
        # email's one other file is a design note, which no module reads: it
        # goes into the archive with its package.
        self.assertEqual(record["modules"]["email.message"]["loader"], "zipimporter")
        self.assertTrue(record["modules"]["email.message"]["file"].startswith(library + "\\"),
                        record["modules"]["email.message"])
        self.assertEqual(snapshot(self.install, times=True), before,
                         "the launch wrote into the install")


class FromTheInstaller(RealRuntime):
    def test_per_machine_install_opens_a_project_through_the_shell_and_removes_cleanly(self):
        archive = os.path.join(work, "installer", "Quenlow.zip")
        os.makedirs(os.path.dirname(archive))
        made = package(archive, "--stdlib-zip", "--msi", "--associate", ASSOCIATION)
        self.assertEqual(made.returncode, 0, made.stdout + made.stderr)
        msi = windows_path(archive[:-len(".zip")] + ".msi")
        installed = wine_prefix.msiexec("/i", msi, "ALLUSERS=1")
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        folder = wine_prefix.machine_install_folder()
        try:
            packaged = wine_prefix.archive_tree(archive)
            self.assertEqual(snapshot(folder), packaged)
            project = os.path.join(work, "My Projects", "naïve project.qlproj")
            os.makedirs(os.path.dirname(project))
            with open(project, "w") as out:
                out.write("a project\n")
            record = os.path.join(work, "record-installed.json")
            # Wine's ShellExecute reads file types from HKLM only, which is
            # why the per-machine install is the one opened here.
            opened = wine_prefix.wine(DRIVER, "--gtest_filter=RealRuntime.ShellOpensAProjectFile",
                                      QUENLOW_E2E_PROJECT_FILE=windows_path(project),
                                      QUENLOW_E2E_RECORD=windows_path(record))
            self.assertEqual(opened.returncode, 0, opened.stdout + opened.stderr)
            self.assertIn("[  PASSED  ] 1 test", opened.stdout)
            got = read_record(record)
            install = "C:\\Program Files\\Quenlow"
            self.assertEqual(got["argv"][1:], [windows_path(project)])
            self.assertEqual(got["command_line"],
                             f'"{install}\\runtime\\pythonw.exe" -E -s -B '
                             f'"{install}\\studio\\app.py" "{windows_path(project)}"')
            self.assertRanAsTold(got, folder, [windows_path(project)], install)
            self.assertEqual(snapshot(folder), packaged, "the launch changed the install")
        finally:
            removed = wine_prefix.msiexec("/x", msi, "ALLUSERS=1")
        self.assertEqual(removed.returncode, 0, removed.stdout + removed.stderr)
        self.assertFalse(os.path.exists(folder), f"{folder} is left behind")
        for key in ("Software\\Classes\\Applications\\Quenlow.exe", "Software\\Classes\\.qlproj",
                    "Software\\Classes\\Quenlow.qlproj"):
            self.assertFalse(wine_prefix.key_exists("HKLM\\" + key), f"HKLM\\{key} is left behind")


class WithTheExampleApplication(RealRuntime):
    """examples/studio, started through Quenlow.exe by the real interpreter,
    with example_probe.py as app.py around it. What Wine shows: the
    process's AppUserModelID read back, the window's icon against
    Quenlow.exe's, the DPI awareness, the relaunch properties taken by the
    window's property store, and a crash report. Wine's store keeps nothing
    that another process can read (window_properties_check.exe reads every
    property empty there), so what the shell reads is proven by the Windows
    workflow."""

    @classmethod
    def setUpClass(cls):
        studio_folder = os.path.join(work, "example-studio")
        shutil.copytree(EXAMPLE, studio_folder)
        os.rename(os.path.join(studio_folder, "app.py"),
                  os.path.join(studio_folder, "example_app.py"))
        shutil.copy(PROBE, os.path.join(studio_folder, "app.py"))
        cls.archive = os.path.join(work, "example", "Quenlow.zip")
        os.makedirs(os.path.dirname(cls.archive))
        cls.made = package(cls.archive, studio_folder=studio_folder)
        assert cls.made.returncode == 0, cls.made.stdout + cls.made.stderr
        cls.install = unpack(cls.archive, "unpacked-example")

    def test_the_window_carries_quenlows_identity_and_icon(self):
        project = os.path.join(work, "example projects", "a project.qlproj")
        os.makedirs(os.path.dirname(project))
        with open(project, "w", encoding="utf-8") as out:
            out.write("the project's text\n")
        record = self.launch(self.install, f'"{windows_path(project)}"')
        self.assertEqual(record["argv"][1:], [windows_path(project)])
        self.assertEqual(record["title"], "a project.qlproj - Quenlow")
        # Set, as Wine's answer says; read back where Windows can. Wine's
        # shell32 stores the ID but answers the read-back with E_NOTIMPL.
        read_back, why_not = record["app_user_model_id"]
        if why_not != f"GetCurrentProcessExplicitAppUserModelID: {E_NOTIMPL:#010x}":
            self.assertEqual((read_back, why_not), (installer.APP_USER_MODEL_ID, None))
        self.assertEqual(record["launcher"], windows_path(self.install) + "\\Quenlow.exe")
        self.assertIsNone(record["notes"]["app_user_model_id"])
        self.assertIsNone(record["notes"]["icon"])
        self.assertIn(record["notes"]["dpi"], ("per-monitor v2", "per-monitor"))
        self.assertIsNotNone(record["launcher_icon"])
        self.assertEqual(record["window_icon"], record["launcher_icon"])
        self.assertNotEqual(record["launcher_icon"], record["interpreter_icon"],
                            "the digests cannot tell Quenlow's icon from Python's")
        # The window's property store takes the relaunch properties; what
        # the shell then reads from it, only Windows shows.
        self.assertIsNone(record["notes"]["relaunch"])

    def test_a_crash_is_reported_to_the_user_and_the_launcher_still_says_so(self):
        before = snapshot(self.install, times=True)
        record = os.path.join(work, "record-example-crash.json")
        ran = wine_prefix.wine(
            DRIVER, "--gtest_filter=RealRuntime.ApplicationReportsItsCrashThenTheLauncherSaysSo",
            QUENLOW_E2E_PACKAGED=windows_path(self.install),
            QUENLOW_E2E_RECORD=windows_path(record), QUENLOW_TEST_PLANT_CRASH="a planted fault")
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        # Shown for the record: whatever Wine printed besides, in the ANSI
        # code page, comes out with replacement characters.
        print("".join(line + "\n" for line in (ran.stdout + ran.stderr).splitlines()
                      if "\ufffd" in line), end="", file=sys.stderr)
        text = ran.stdout.split("application box <<<", 1)[1].split(">>>", 1)[0]
        self.assertIn("A report was written to:", text)
        report = text.split("A report was written to:", 1)[1].strip().splitlines()[0].strip()
        self.assertRegex(report, r"^C:\\users\\[^\\]+\\AppData\\Local\\Quenlow\\"
                                 r"Crash Reports\\crash-\d{8}-\d{6}-\d+\.txt$")
        local = os.path.join(wine_prefix.drive_c(), *report[3:].split("\\"))
        with open(local, encoding="utf-8") as source:
            written = source.read()
        self.assertIn("RuntimeError: planted by the test: a planted fault", written)
        self.assertIn("Traceback (most recent call last):", written)
        self.assertEqual(snapshot(self.install, times=True), before,
                         "the crash wrote into the install")


    @ONCE
    def test_the_start_stage_refuses_a_crash_with_the_applications_own_report(self):
        scratch = tempfile.mkdtemp(dir=work)
        with mock.patch.dict(os.environ, {
                "QUENLOW_TEST_PLANT_CRASH": "a planted fault",
                "QUENLOW_TEST_RECORD": windows_path(os.path.join(work, "start-crash.json"))}):
            with self.assertRaises(Refusal) as refused:
                start.stage(start.check_tools(), self.archive, os.path.join(scratch, "s.png"),
                            120, scratch, os.path.join(work, "start-crash.last-capture.png"))
        lines = str(refused.exception).splitlines()
        self.assertIn("the start stage: Quenlow.exe ended with exit status 1", lines)
        self.assertTrue(any(line.startswith('the start stage: pythonw.exe showed a message '
                                            'box, "Quenlow": ') and "A report was written to"
                            in line for line in lines), lines)
        # The report the box named, read from the run's prefix before it went.
        self.assertRegex(str(refused.exception), r"the start stage: C:\\users\\[^\\]+\\"
                         r"AppData\\Local\\Quenlow\\Crash Reports\\crash-[^,]+\.txt, which a "
                         r"message box named, ends:")
        self.assertIn("the start stage:   RuntimeError: planted by the test: a planted fault",
                      lines)
        # The window showed before the fault. Whether it was painted and
        # settled before the process ended is a race the test does not
        # decide: the crash comes right after the window maps, and two
        # captures alike half a second apart may or may not fit before it
        # (both seen here). Either way the release is refused, the box
        # named, and at most the screenshot is left, never the prefix.
        self.assertTrue("but the application ended before it was painted and settled" in
                        str(refused.exception) or "a message box showed before the window was "
                        "painted and settled" in str(refused.exception), str(refused.exception))
        self.assertIn(os.listdir(scratch), ([], ["s.png"]), "the run's prefix was left")


@ONCE
class AStartThatFailsWithoutAReport(unittest.TestCase):
    """An application that shows its window, then fails on an import its
    packages forgot, and writes nothing of its own: what pythonw.exe loses
    is read by running it once more by runtime\\python.exe."""

    def test_the_start_stage_names_the_traceback_that_pythonw_lost(self):
        studio_folder = os.path.join(work, "forgetful-studio")
        os.makedirs(studio_folder)
        # The import fails 30 calls deep: the traceback is longer than the
        # last lines a start kept before, and is shown whole.
        calls = "".join(f"def step_{depth}():\n    return step_{depth + 1}()\n\n\n"
                        for depth in range(30))
        with open(os.path.join(studio_folder, "app.py"), "w", encoding="utf-8") as out:
            out.write("import tkinter\n\n\n" + calls + "def step_30():\n"
                      "    import a_module_nobody_shipped\n\n\n"
                      "root = tkinter.Tk()\nroot.update()\nstep_0()\n")
        archive = os.path.join(work, "forgetful", "Quenlow.zip")
        os.makedirs(os.path.dirname(archive))
        packaged = package(archive, studio_folder=studio_folder)
        self.assertEqual(packaged.returncode, 0, packaged.stdout + packaged.stderr)
        scratch = tempfile.mkdtemp(dir=work)
        with self.assertRaises(Refusal) as refused:
            start.stage(start.check_tools(), archive, os.path.join(scratch, "s.png"), 120,
                        scratch, os.path.join(work, "forgetful.last-capture.png"))
        lines = str(refused.exception).splitlines()
        self.assertIn("the start stage: Quenlow.exe ended with exit status 1", lines)
        said = lines.index("the start stage: run once more by the release's runtime\\python.exe, "
                           "with Quenlow.exe's flags, what the application wrote ends:")
        told = lines[said + 1:]
        self.assertEqual(told[0], "the start stage:   Traceback (most recent call last):")
        self.assertIn("the start stage:   ModuleNotFoundError: No module named "
                      "'a_module_nobody_shipped'", told)
        for depth in (0, 15, 30):
            self.assertTrue(any(line.endswith(f", in step_{depth}") for line in told), told)
        # The screenshot, if its window showed in time; never the run's prefix.
        self.assertEqual([name for name in os.listdir(scratch) if name != "s.png"], [],
                         "the run's prefix was left")


@ONCE
class TheApplicationsTests(unittest.TestCase):
    """scripts/release test on a project that init made, whose release is
    the example application on the real runtime: its tests run inside the
    release by its own python.exe under Wine, with pytest from the tests'
    own lock, and the release is unchanged after."""

    @classmethod
    def setUpClass(cls):
        _, why_not = requirements.ensure_uv()
        if why_not:
            raise unittest.SkipTest(f"the tests' packages cannot be had: {why_not}")
        cls.project = os.path.join(work, "app-tests", "demo")
        os.makedirs(os.path.dirname(cls.project))
        made = subprocess.run([os.path.join(ROOT, "scripts", "release"), "init", cls.project],
                              capture_output=True, text=True, stdin=subprocess.DEVNULL)
        assert made.returncode == 0, made.stdout + made.stderr
        project_file = os.path.join(cls.project, "pyproject.toml")
        with open(project_file, encoding="utf-8") as source:
            text = source.read()
        with open(project_file, "w", encoding="utf-8") as out:
            out.write(re.sub(r'(?m)^python = "[0-9.]+"', f'python = "{VERSION}"', text))
        tests = os.path.join(cls.project, "tests")
        with open(os.path.join(tests, "test_more.py"), "w", encoding="utf-8") as out:
            out.write("import os\nfrom tkinter import messagebox\n\nimport app\n\n\n"
                      "def test_that_fails():\n    assert 'Quenlow' == 'Quenlaw'\n\n\n"
                      "def test_that_shows_a_box():\n"
                      "    assert messagebox.showinfo('Quenlow tests', 'a box in a test') == "
                      "'ok'\n\n\n"
                      "def test_that_aborts():\n    os.abort()\n\n\n"
                      "def test_that_writes_into_the_release():\n"
                      "    with open(os.path.join(os.path.dirname(app.__file__), 'left.txt'),"
                      " 'w') as out:\n        out.write('left behind')\n")
        os.makedirs(os.path.join(cls.project, "dist"))
        cls.archive = os.path.join(cls.project, "dist", "demo-1.0-win64.zip")
        packaged = package(cls.archive, studio_folder=os.path.join(cls.project, "studio"))
        assert packaged.returncode == 0, packaged.stdout + packaged.stderr
        # An older release beside it, as dist/ holds after an update: the
        # project's own version is the one tested, and named.
        shutil.copyfile(cls.archive, os.path.join(cls.project, "dist", "demo-0.9-win64.zip"))

    def release_test(self, *pytest_arguments):
        return subprocess.run([os.path.join(ROOT, "scripts", "release"), "test", self.project,
                               "--", *pytest_arguments], capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=900)

    def test_the_tests_pass_fail_and_are_refused_when_they_change_the_release(self):
        dist = snapshot(os.path.join(self.project, "dist"))
        cases = [
            # (pytest's arguments, exit status, what pytest or the run says)
            (["-k", "not writes and not aborts"], 1, [
                "1 failed, 4 passed", "assert 'Quenlow' == 'Quenlaw'",
                # A box that nobody could see and answer is told and answered.
                'python.exe showed a message box, "Quenlow tests": a box in a test; answered '
                "it with OK", "files are unchanged after the tests"]),
            (["-k", "writes"], 1, ["1 passed",
                                   "the tests changed the release's files: studio/left.txt"]),
            # abort() ends the process with 3, pytest's own internal error.
            (["-k", "aborts"], 3, ["the tests' interpreter crashed: it ended with exit status 3 "
                                   "(abort(), or a fatal error of the C runtime) before pytest "
                                   "finished its session"]),
        ]
        for arguments, status, phrases in cases:
            with self.subTest(arguments=arguments):
                ran = self.release_test(*arguments)
                self.assertEqual(ran.returncode, status, ran.stdout + ran.stderr)
                for phrase in phrases:
                    self.assertIn(phrase, ran.stdout + ran.stderr)
                if "aborts" not in arguments:
                    # pytest finished its session, failing or not: no crash.
                    self.assertNotIn("interpreter crashed", ran.stdout + ran.stderr)
                self.assertIn(f"platform win32 -- Python {VERSION}",
                              ran.stdout)
                self.assertIn(f"testing {self.archive}: demo 1.0\n", ran.stdout)
                self.assertNotIn("Traceback (most recent call last):\n  File \"/",
                                 ran.stderr)
        self.assertEqual(snapshot(os.path.join(self.project, "dist")), dist)
        with open(os.path.join(self.project, "pylock.test.toml"), "rb") as source:
            lock = tomllib.load(source)
        self.assertIn("pytest", [package["name"] for package in lock["packages"]])
        self.assertEqual(lock["tool"]["quenlow"]["group"], "test")


class TheWorkflowsLinuxHalf(unittest.TestCase):
    """tests/release/package_runtime_release, which the Windows workflow runs
    on the runner's own CPython 3.12 and 3.13, run here on this one."""

    def run_script(self, runtime, out):
        # The shared 3.8.20 is packaged as the workflow's second step does,
        # signed by a throwaway key: its retired makers' signatures would
        # otherwise be warned of, and the script fails on any warning.
        signing = []
        if carries_retired_signatures():
            p12, password, root = test_key.make(tempfile.mkdtemp(dir=work))
            signing = ["--sign-runtime", "--sign-pkcs12", p12, "--sign-password-file", password,
                       "--sign-ca", root]
        return subprocess.run(
            [os.path.join(ROOT, "tests", "release", "package_runtime_release"), runtime, out,
             *signing],
            capture_output=True, text=True, timeout=1200, stdin=subprocess.DEVNULL,
            env=dict(os.environ, QUENLOW_EXE=LAUNCHER, SOURCE_DATE_EPOCH=EPOCH,
                     WINEPREFIX=os.path.join(work, "compiler-prefix")))

    def test_the_runtime_packages_as_users_will_without_a_warning(self):
        out = os.path.join(work, "workflow")
        ran = self.run_script(RUNTIME, out)
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        for name in ("Quenlow-runtime-win64.zip", "Quenlow-runtime-win64.msi",
                     "Quenlow-runtime-win64.zip.cdx.json", "report.txt"):
            self.assertTrue(os.path.isfile(os.path.join(out, name)), name)
        with open(os.path.join(out, "warnings.txt")) as warnings:
            self.assertEqual(warnings.read(), "")
        with open(os.path.join(out, "report.txt")) as report:
            text = report.read()
        self.assertIn("bytecode: every module has a cache", text)
        self.assertIn("stdlib archive:", text)
        self.assertIn("installer:", text)

    def test_a_warning_fails_the_job(self):
        runtime = os.path.join(work, "warned-runtime")
        shutil.copytree(RUNTIME, runtime)
        os.remove(os.path.join(runtime, "DLLs", "_tkinter.pyd"))
        ran = self.run_script(runtime, os.path.join(work, "workflow-warned"))
        self.assertEqual(ran.returncode, 1, ran.stdout + ran.stderr)
        self.assertIn("warning: the runtime has no _tkinter.pyd", ran.stderr)
        self.assertIn("1 warning(s) on a runtime that should have none", ran.stderr)


if __name__ == "__main__":
    if RUNTIME is None:
        print(f"skipped: {WHY_NOT}")
        sys.exit(SKIPPED)
    unittest.main(argv=sys.argv[:1], verbosity=2)
