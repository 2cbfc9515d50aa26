#!/usr/bin/python3
"""The installer that scripts/package --msi writes, installed, upgraded and
removed by Wine's msiexec in a prefix of this test's own:

    installer_test.py QUENLOW_EXE STANDIN_INTERPRETER E2E_DRIVER

Where Wine does not do what Windows does (the shortcut's property store,
the Installed apps entry), the package's tables are read instead.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

import harness
import wine_prefix
from harness import ROOT, snapshot
from quenlow import installer
from wine_prefix import (WINE_USER, archive_tree, drive_c, key_exists, machine_install_folder,
                         registry_value, user_install_folder, wine, windows_path)

LAUNCHER, STANDIN, DRIVER = (os.path.abspath(path) for path in sys.argv[1:4])
ASSOCIATION = (".qlproj", "Quenlow project")
# Quenlow's own release: publisher and product are both Quenlow.
PROG_ID = "Quenlow.Quenlow.qlproj"
work = None


def setUpModule():
    global work
    work = tempfile.mkdtemp(prefix="quenlow-installer-test-")
    wine_prefix.start(work)


def tearDownModule():
    wine_prefix.stop()
    shutil.rmtree(work, ignore_errors=True)


def project_at(version):
    """A project folder that names `version`, for the packager to read."""
    folder = os.path.join(work, f"project-{version}")
    if not os.path.isdir(folder):
        os.makedirs(os.path.join(folder, "resources"))
        shutil.copy(os.path.join(ROOT, "resources", "quenlow.rc.in"),
                    os.path.join(folder, "resources"))
        with open(os.path.join(folder, "CMakeLists.txt"), "w") as cmake:
            cmake.write(f"project(Quenlow VERSION {version} LANGUAGES CXX)\n")
    return folder


def lay_out(name, modules):
    """Inputs with the stand-in interpreter, an empty folder and `modules`."""
    folder = os.path.join(work, "in-" + name)
    for library in ("tcl8.6", "tk8.6"):
        os.makedirs(os.path.join(folder, "runtime", "tcl", library))
    os.makedirs(os.path.join(folder, "runtime", "Lib", "site-packages"))  # stays empty
    os.makedirs(os.path.join(folder, "studio", "quenlow"))
    shutil.copy(STANDIN, os.path.join(folder, "runtime", "pythonw.exe"))
    with open(os.path.join(folder, "studio", "app.py"), "w") as app:
        app.write("print('hello')\n")
    # An empty file, as every package's __init__.py can be.
    open(os.path.join(folder, "studio", "quenlow", "__init__.py"), "w").close()
    for module in modules:
        with open(os.path.join(folder, "studio", "quenlow", module), "w") as source:
            source.write(f"NAME = {module!r}\n")
    return folder


def package(out, inputs, version, *options):
    """The packager's own pass on `inputs`, for a project of `version`."""
    return harness.package("--runtime", os.path.join(inputs, "runtime"),
                           "--studio", os.path.join(inputs, "studio"), "--out", out, *options,
                           launcher=LAUNCHER, project=project_at(version), cwd=work)


def msi_table(msi, table):
    exported = subprocess.run(["msiinfo", "export", msi, table], capture_output=True,
                              text=True, check=True)
    return [line.split("\t") for line in exported.stdout.splitlines()[3:]]


def forced_codepage(msi):
    """The package's code page, as msiinfo exports its _ForceCodepage
    table: two blank lines, then the number and the table's name."""
    exported = subprocess.run(["msiinfo", "export", msi, "_ForceCodepage"],
                              capture_output=True, text=True, check=True).stdout
    return exported.replace("\x00", "").split()[0]


def described_app_user_model_id(archive):
    """The AppUserModelID the release tells its application, in the
    studio's quenlow-release.json, which the example reads at its start."""
    with zipfile.ZipFile(archive) as opened:
        return json.loads(opened.read("studio/quenlow-release.json"))["app_user_model_id"]


class Installer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Names outside ASCII, as far as the installer's code page holds them.
        cls.v1_in = lay_out("v1", ["kept.py", "dropped.py", "données_ñ.py"])
        cls.v2_in = lay_out("v2", ["kept.py", "added.py", "données_ñ.py"])
        cls.out = os.path.join(work, "out")
        os.makedirs(cls.out)
        cls.v1 = os.path.join(cls.out, "Quenlow-1.zip")
        cls.v2 = os.path.join(cls.out, "Quenlow-2.zip")
        for archive, inputs, version in ((cls.v1, cls.v1_in, "0.10.2"),
                                         (cls.v2, cls.v2_in, "0.11.0")):
            made = package(archive, inputs, version, "--msi", "--associate", "=".join(ASSOCIATION))
            assert made.returncode == 0, made.stderr

    def msiexec(self, *arguments):
        return wine_prefix.msiexec(*arguments)

    def assertInstalledAs(self, folder, archive):
        installed, packaged = snapshot(folder), archive_tree(archive)
        self.assertEqual(sorted(installed), sorted(packaged))
        for name, data in packaged.items():
            self.assertEqual(installed[name], data, name)

    def assertNothingOfOurs(self):
        for folder in (user_install_folder(), machine_install_folder()):
            self.assertFalse(os.path.exists(folder), f"{folder} is left behind")
        shortcuts = [os.path.join(parent, name) for parent, _, files in os.walk(drive_c())
                     for name in files if name.lower() == "quenlow.lnk"]
        self.assertEqual(shortcuts, [])
        for root in ("HKCU", "HKLM"):
            for key in ("Software\\Quenlow\\Quenlow",
                        "Software\\Classes\\" + ASSOCIATION[0],
                        "Software\\Classes\\" + PROG_ID):
                self.assertFalse(key_exists(f"{root}\\{key}"), f"{root}\\{key} is left behind")

    def test_1_per_user_install_places_everything_and_launches(self):
        installed = self.msiexec("/i", windows_path(installer.path_beside(self.v1)))
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        folder = user_install_folder()
        self.assertInstalledAs(folder, self.v1)
        self.assertTrue(os.path.isdir(os.path.join(folder, "runtime", "Lib", "site-packages")))
        with open(os.path.join(folder, "Quenlow.exe"), "rb") as image, \
                open(LAUNCHER, "rb") as built:
            self.assertEqual(image.read(), built.read())
        start_menu = os.path.join(drive_c(), "users", WINE_USER, "AppData",
                                  "Roaming", "Microsoft", "Windows", "Start Menu", "Programs")
        self.assertTrue(os.path.isfile(os.path.join(start_menu, "Quenlow.lnk")))
        install = f"C:\\users\\{WINE_USER}\\AppData\\Local\\Programs\\Quenlow"
        command = f'"{install}\\Quenlow.exe" "%1"'
        classes = "HKCU\\Software\\Classes\\"
        prog_id = PROG_ID
        self.assertEqual(registry_value(classes + ASSOCIATION[0]).lower(), prog_id.lower())
        self.assertEqual(registry_value(classes + ASSOCIATION[0] + "\\OpenWithProgids", prog_id),
                         "")
        self.assertEqual(registry_value(classes + prog_id), ASSOCIATION[1])
        self.assertEqual(registry_value(classes + prog_id, "AppUserModelID"), "Quenlow.Quenlow")
        self.assertEqual(registry_value(classes + prog_id + "\\DefaultIcon").lower(),
                         f"{install}\\Quenlow.exe,0".lower())
        self.assertEqual(registry_value(classes + prog_id + "\\shell\\open\\command").lower(),
                         command.lower())
        self.assertEqual(registry_value(classes + prog_id + "\\Application", "ApplicationName"),
                         "Quenlow")
        # No key named by the launcher's file name, which every application has.
        self.assertFalse(key_exists(classes + "Applications\\Quenlow.exe"))
        self.assertEqual(registry_value("HKCU\\Software\\Quenlow\\Quenlow", "InstallFolder")
                         .rstrip("\\").lower(), install.lower())
        # Per user, nothing goes to the machine.
        self.assertFalse(key_exists("HKLM\\Software\\Classes\\" + ASSOCIATION[0]))
        launched = wine(DRIVER, "--gtest_filter=Packaged.*",
                        QUENLOW_E2E_PACKAGED=windows_path(folder))
        self.assertEqual(launched.returncode, 0, launched.stdout + launched.stderr)
        self.assertIn("[  PASSED  ] 1 test", launched.stdout)

    def test_2_upgrade_replaces_in_place_and_downgrade_is_refused(self):
        upgraded = self.msiexec("/i", windows_path(installer.path_beside(self.v2)))
        self.assertEqual(upgraded.returncode, 0, upgraded.stdout + upgraded.stderr)
        folder = user_install_folder()
        self.assertInstalledAs(folder, self.v2)
        self.assertFalse(os.path.exists(os.path.join(folder, "studio", "quenlow", "dropped.py")))
        downgraded = self.msiexec("/i", windows_path(installer.path_beside(self.v1)))
        self.assertNotEqual(downgraded.returncode, 0, "the older version was installed")
        self.assertInstalledAs(folder, self.v2)

    def test_3_removal_leaves_nothing(self):
        removed = self.msiexec("/x", windows_path(installer.path_beside(self.v2)))
        self.assertEqual(removed.returncode, 0, removed.stdout + removed.stderr)
        self.assertNothingOfOurs()

    def test_4_per_machine_install_opens_a_project_from_the_shell(self):
        msi = windows_path(installer.path_beside(self.v2))
        installed = self.msiexec("/i", msi, "ALLUSERS=1")
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        try:
            self.assertInstalledAs(machine_install_folder(), self.v2)
            self.assertFalse(os.path.exists(user_install_folder()))
            self.assertTrue(key_exists("HKLM\\Software\\Classes\\" + ASSOCIATION[0]))
            self.assertFalse(key_exists("HKCU\\Software\\Classes\\" + ASSOCIATION[0]))
            project = os.path.join(work, "my project" + ASSOCIATION[0])
            with open(project, "w") as out:
                out.write("a project\n")
            # Wine's ShellExecute reads file types from HKLM only, which is
            # why the per-machine install drives this.
            opened = wine(DRIVER, "--gtest_filter=Installed.*",
                          QUENLOW_E2E_INSTALLED="C:\\Program Files\\Quenlow",
                          QUENLOW_E2E_PROJECT_FILE=windows_path(project))
            self.assertEqual(opened.returncode, 0, opened.stdout + opened.stderr)
            self.assertIn("[  PASSED  ] 1 test", opened.stdout)
        finally:
            removed = self.msiexec("/x", msi, "ALLUSERS=1")
        self.assertEqual(removed.returncode, 0, removed.stdout + removed.stderr)
        self.assertNothingOfOurs()


UNINSTALL = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
TOPOLOGY = ("Topology Shell", "Topo Works", "0f8fad5b-d9cb-469f-a165-70867728950e")
MIDI = ("MIDI Editor", "Midi Folk", "7c9e6679-7425-40de-944b-e07fc1f90ae7")
# Each application's file types: one of its own, and one both open.
FILE_TYPES = {TOPOLOGY: [".topo=Topology", ".notes=Notes"],
              MIDI: [".midisong=MIDI song", ".notes=Notes"]}


def application_release(name, inputs, version, identity):
    """An application's release of `inputs` at `version`, as the packager
    makes it for scripts/release: (ZIP, MSI, ProductCode)."""
    product_name, publisher, upgrade_code = identity
    out = os.path.join(work, "out", f"{name}-{version}-win64.zip")
    made = package(out, inputs, "0.10.2", "--msi", "--version", version, "--product-name",
                   product_name, "--publisher", publisher, "--upgrade-code", upgrade_code,
                   *[f"--associate={association}" for association in FILE_TYPES[identity]])
    assert made.returncode == 0, made.stderr
    properties = dict(row[:2] for row in msi_table(installer.path_beside(out), "Property"))
    return out, installer.path_beside(out), properties["ProductCode"]


def uninstall_entry(code):
    """The root under which Installed apps lists the product `code`, or None."""
    return next((root for root in ("HKCU", "HKLM")
                 if key_exists(f"{root}\\{UNINSTALL}{code}")), None)


class ReleaseUpdates(unittest.TestCase):
    """Each release its own version, each application its own identity:
    1.1 of an application installs over 1.0 of it, and two applications
    install side by side. The launcher is the same Quenlow.exe, 0.10.2, in
    every one of them."""

    @classmethod
    def setUpClass(cls):
        one = lay_out("topology-1.0", ["kept.py", "dropped.py"])
        eleven = lay_out("topology-1.1", ["kept.py", "added.py"])
        with open(os.path.join(eleven, "studio", "app.py"), "w") as app:
            app.write("print('hello from 1.1')\n")
        # The runtime's program changed, its version resource not: Windows
        # Installer would keep the older file over a schedule that installs
        # first and removes after.
        with open(os.path.join(eleven, "runtime", "pythonw.exe"), "ab") as program:
            program.write(b"an overlay that changes the file, not its version")
        midi = lay_out("midi-1.0", ["kept.py", "notes.py"])
        cls.v1, cls.v1_msi, cls.v1_code = application_release("topology", one, "1.0", TOPOLOGY)
        cls.v11, cls.v11_msi, cls.v11_code = application_release("topology", eleven, "1.1",
                                                                 TOPOLOGY)
        cls.midi, cls.midi_msi, cls.midi_code = application_release("midi", midi, "1.0", MIDI)

    msiexec = Installer.msiexec
    assertInstalledAs = Installer.assertInstalledAs

    def test_1_the_next_release_installs_over_the_one_before(self):
        self.assertNotEqual(self.v1_code, self.v11_code)
        folder = user_install_folder(TOPOLOGY[0])
        installed = self.msiexec("/i", windows_path(self.v1_msi))
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        self.assertInstalledAs(folder, self.v1)
        # Wine's msiexec lists a per-user product under HKLM, where Windows
        # lists it under HKCU: either root is read.
        self.assertIsNotNone(uninstall_entry(self.v1_code))
        updated = self.msiexec("/i", windows_path(self.v11_msi))
        self.assertEqual(updated.returncode, 0, updated.stdout + updated.stderr)
        self.assertInstalledAs(folder, self.v11)
        self.assertFalse(os.path.exists(os.path.join(folder, "studio", "quenlow", "dropped.py")))
        with open(os.path.join(folder, "studio", "app.py")) as app:
            self.assertEqual(app.read(), "print('hello from 1.1')\n")
        # One Installed-apps entry is left, 1.1's.
        self.assertIsNone(uninstall_entry(self.v1_code))
        root = uninstall_entry(self.v11_code)
        self.assertIsNotNone(root)
        self.assertEqual(registry_value(f"{root}\\{UNINSTALL}{self.v11_code}", "DisplayVersion"),
                         "1.1.0")
        self.assertEqual(registry_value(f"{root}\\{UNINSTALL}{self.v11_code}", "DisplayName"),
                         TOPOLOGY[0])
        launched = wine(DRIVER, "--gtest_filter=Packaged.*",
                        QUENLOW_E2E_PACKAGED=windows_path(folder))
        self.assertEqual(launched.returncode, 0, launched.stdout + launched.stderr)
        downgraded = self.msiexec("/i", windows_path(self.v1_msi))
        self.assertNotEqual(downgraded.returncode, 0, "1.0 was installed over 1.1")
        self.assertInstalledAs(folder, self.v11)

    def assertOpensIn(self, extension, identity):
        """The file type `extension` opens in the application `identity`,
        as the registry Windows reads says: its ProgID, its command, the
        name "Open with" shows, and the type's OpenWithProgids entry."""
        classes = "HKCU\\Software\\Classes\\"
        prog_id = registry_value(classes + extension)
        self.assertIsNotNone(prog_id, extension)
        install = f"C:\\users\\{WINE_USER}\\AppData\\Local\\Programs\\{identity[0]}"
        self.assertEqual(registry_value(f"{classes}{prog_id}\\shell\\open\\command").lower(),
                         f'"{install}\\Quenlow.exe" "%1"'.lower())
        self.assertEqual(registry_value(f"{classes}{prog_id}\\Application", "ApplicationName"),
                         identity[0])
        self.assertEqual(registry_value(f"{classes}{extension}\\OpenWithProgids", prog_id), "")

    def test_2_two_applications_install_side_by_side(self):
        topology, midi = user_install_folder(TOPOLOGY[0]), user_install_folder(MIDI[0])
        installed = self.msiexec("/i", windows_path(self.midi_msi))
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        self.assertInstalledAs(midi, self.midi)
        self.assertInstalledAs(topology, self.v11)
        self.assertIsNotNone(uninstall_entry(self.midi_code))
        self.assertIsNotNone(uninstall_entry(self.v11_code))
        for folder in (topology, midi):
            launched = wine(DRIVER, "--gtest_filter=Packaged.*",
                            QUENLOW_E2E_PACKAGED=windows_path(folder))
            self.assertEqual(launched.returncode, 0, launched.stdout + launched.stderr)
        self.assertOpensIn(".topo", TOPOLOGY)
        self.assertOpensIn(".midisong", MIDI)
        # The type both take: the later install names its ProgID, and both
        # stay in "Open with".
        self.assertOpensIn(".notes", MIDI)
        open_with = "HKCU\\Software\\Classes\\.notes\\OpenWithProgids"
        self.assertEqual(registry_value(open_with, "TopoWorks.TopologyShell.notes"), "")
        removed = self.msiexec("/x", windows_path(self.midi_msi))
        self.assertEqual(removed.returncode, 0, removed.stdout + removed.stderr)
        self.assertFalse(os.path.exists(midi))
        self.assertIsNone(uninstall_entry(self.midi_code))
        self.assertInstalledAs(topology, self.v11)
        # The other application's own type, its shortcut and its entry in
        # "Open with" for the shared one are whole.
        self.assertOpensIn(".topo", TOPOLOGY)
        self.assertFalse(key_exists("HKCU\\Software\\Classes\\.midisong"))
        self.assertEqual(registry_value(open_with, "TopoWorks.TopologyShell.notes"), "")
        start_menu = os.path.join(drive_c(), "users", WINE_USER, "AppData", "Roaming",
                                  "Microsoft", "Windows", "Start Menu", "Programs")
        self.assertTrue(os.path.isfile(os.path.join(start_menu, f"{TOPOLOGY[0]}.lnk")))
        self.assertFalse(os.path.exists(os.path.join(start_menu, f"{MIDI[0]}.lnk")))
        removed = self.msiexec("/x", windows_path(self.v11_msi))
        self.assertEqual(removed.returncode, 0, removed.stdout + removed.stderr)
        self.assertFalse(os.path.exists(topology))

    def test_the_old_product_is_removed_before_anything_is_installed(self):
        sequence = {row[0]: int(row[2]) for row in msi_table(self.v11_msi,
                                                             "InstallExecuteSequence")}
        self.assertLess(sequence["InstallValidate"], sequence["RemoveExistingProducts"])
        self.assertLess(sequence["RemoveExistingProducts"], sequence["InstallInitialize"])
        properties = dict(row[:2] for row in msi_table(self.v11_msi, "Property"))
        self.assertEqual((properties["ProductName"], properties["Manufacturer"],
                          properties["ProductVersion"], properties["UpgradeCode"]),
                         (TOPOLOGY[0], TOPOLOGY[1], "1.1.0", "{" + TOPOLOGY[2].upper() + "}"))
        midi_components = {row[1] for row in msi_table(self.midi_msi, "Component")}
        topology_components = {row[1] for row in msi_table(self.v11_msi, "Component")}
        self.assertEqual(midi_components & topology_components, set(),
                         "two applications share a component")

    def test_two_applications_share_no_registry_value_and_no_taskbar_identity(self):
        def values(msi):
            return {(row[2].lower(), row[3].lower()) for row in msi_table(msi, "Registry")}

        shared = values(self.midi_msi) & values(self.v11_msi)
        # Only the default value of the type both open names a ProgID for
        # both: the type's, which Windows keeps under the extension itself.
        self.assertEqual(shared, {("software\\classes\\.notes", "")})
        model_ids = [msi_table(msi, "MsiShortcutProperty")[0][3]
                     for msi in (self.midi_msi, self.v11_msi)]
        self.assertEqual(model_ids, ["MidiFolk.MIDIEditor", "TopoWorks.TopologyShell"])
        for archive, model_id in zip((self.midi, self.v11), model_ids):
            self.assertEqual(described_app_user_model_id(archive), model_id)
            with open(archive + ".buildinfo") as record:
                self.assertIn(f"Release-App-User-Model-ID: {model_id}\n", record.read())

    def test_the_same_inputs_give_the_same_bytes(self):
        again, again_msi, code = application_release(
            "topology-again", lay_out("topology-again", ["kept.py", "dropped.py"]), "1.0",
            TOPOLOGY)
        self.assertEqual(code, self.v1_code)
        self.assertEqual(harness.sha256_of(again_msi), harness.sha256_of(self.v1_msi))
        self.assertEqual(harness.sha256_of(again), harness.sha256_of(self.v1))


# py-mind-memo's templates and manual, as its wheel names them, and a folder
# and a product named in Cyrillic.
UNICODE_FILES = ["assets/documents/操作方法マニュアル.json", "assets/templates/空のマインドマップ.json",
                 "assets/templates/発想を拡げる_5W1H.json", "Данные/отчёт за год.txt",
                 # wixl reads $ as a variable's start: this goes by placeholder too.
                 "price$list.txt", "日本$(x).py"]
CYRILLIC = ("Данные Студия", "Издатель Ёж", "3f1c2f0a-54d1-4c3e-9a8e-6a1f2b3c4d5e")


class NamesOutsideWindows1252(unittest.TestCase):
    """Names and texts that Windows-1252 cannot hold: the package is made
    with code page 65001 (UTF-8) and installs every file by its name."""

    @classmethod
    def setUpClass(cls):
        cls.inputs = lay_out("unicode", ["kept.py"])
        for name in UNICODE_FILES:
            path = os.path.join(cls.inputs, "studio", *name.split("/"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as out:
                out.write(f"{{\"name\": \"{name}\"}}\n")
        cls.archives = []
        for build in ("first", "second"):
            archive = os.path.join(work, f"unicode-{build}", "Данные-1.0-win64.zip")
            os.makedirs(os.path.dirname(archive))
            made = package(archive, cls.inputs, "0.10.2", "--msi", "--version", "1.0",
                           "--product-name", CYRILLIC[0], "--publisher", CYRILLIC[1],
                           "--upgrade-code", CYRILLIC[2], "--associate", ".dan=Документ данных")
            assert made.returncode == 0, made.stdout + made.stderr
            cls.archives.append(archive)
        cls.msi = installer.path_beside(cls.archives[0])

    def test_the_package_holds_every_name_and_text_in_utf_8(self):
        self.assertEqual(forced_codepage(self.msi), "65001")
        files = {row[2] for row in msi_table(self.msi, "File")}
        for name in UNICODE_FILES:
            self.assertIn(name.rpartition("/")[2], files)
        properties = dict(row[:2] for row in msi_table(self.msi, "Property"))
        self.assertEqual((properties["ProductName"], properties["Manufacturer"]), CYRILLIC[:2])
        self.assertEqual(msi_table(self.msi, "Shortcut")[0][2], CYRILLIC[0])
        self.assertEqual(msi_table(self.msi, "MsiShortcutProperty")[0][3],
                         "ИздательЁж.ДанныеСтудия")
        summary = subprocess.run(["msiinfo", "suminfo", self.msi], capture_output=True,
                                 text=True, check=True).stdout
        self.assertIn(f"Subject: {CYRILLIC[0]}\n", summary)
        self.assertIn(f"Author: {CYRILLIC[1]}\n", summary)
        self.assertNotIn("Quenlow Unicode Text", "".join(
            subprocess.run(["msiinfo", "export", self.msi, table], capture_output=True,
                           text=True, check=True).stdout
            for table in ("File", "Directory", "Property", "Registry", "Shortcut",
                          "CustomAction", "MsiShortcutProperty")))
        # Made twice, the same bytes.
        with open(self.msi, "rb") as first, \
                open(installer.path_beside(self.archives[1]), "rb") as second:
            self.assertEqual(first.read(), second.read())

    def test_the_code_page_is_named_where_a_name_is_not_ascii(self):
        """wixl writes code page 0 (neutral) whatever it is told, and a
        neutral package is read in each machine's own ANSI code page: é
        would be another letter on a Cyrillic Windows. All ASCII stays
        neutral; Windows-1252's letters get 1252."""
        for label, modules, expected in (("ascii", ["plain.py"], "0"),
                                         ("western", ["données_ñ.py"], "1252")):
            with self.subTest(label):
                archive = os.path.join(work, label, "Quenlow.zip")
                os.makedirs(os.path.dirname(archive))
                made = package(archive, lay_out(label, modules), "0.10.2", "--msi")
                self.assertEqual(made.returncode, 0, made.stderr)
                msi = installer.path_beside(archive)
                self.assertEqual(forced_codepage(msi), expected)
                files = {row[2] for row in msi_table(msi, "File")}
                self.assertIn(modules[0], files)

    def test_it_installs_every_file_by_its_name_and_is_removed_whole(self):
        installed = wine_prefix.msiexec("/i", windows_path(self.msi))
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        folder = user_install_folder(CYRILLIC[0])
        try:
            Installer.assertInstalledAs(self, folder, self.archives[0])
            start_menu = os.path.join(drive_c(), "users", WINE_USER, "AppData", "Roaming",
                                      "Microsoft", "Windows", "Start Menu", "Programs")
            self.assertTrue(os.path.isfile(os.path.join(start_menu, f"{CYRILLIC[0]}.lnk")))
            launched = wine(DRIVER, "--gtest_filter=Packaged.*",
                            QUENLOW_E2E_PACKAGED=windows_path(folder))
            self.assertEqual(launched.returncode, 0, launched.stdout + launched.stderr)
        finally:
            removed = wine_prefix.msiexec("/x", windows_path(self.msi))
        self.assertEqual(removed.returncode, 0, removed.stdout + removed.stderr)
        self.assertFalse(os.path.exists(folder), "the install folder was left")


class Package(unittest.TestCase):
    """What the package says, for what Wine does not show."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(dir=work)
        self.inputs = lay_out(os.path.basename(self.folder), ["kept.py"])

    def out(self, name="Quenlow.zip"):
        return os.path.join(self.folder, name)

    def test_tables_hold_what_windows_reads(self):
        made = package(self.out(), self.inputs, "0.10.2", "--msi", "--associate",
                       "=".join(ASSOCIATION))
        self.assertEqual(made.returncode, 0, made.stderr)
        msi = self.out("Quenlow.msi")
        self.assertIn(["AppUserModelID", "StartMenuShortcut",
                       "{9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3} 5", "Quenlow.Quenlow"],
                      msi_table(msi, "MsiShortcutProperty"))
        # The release tells the application the same ID, which the example
        # gives its process and window, or its window would not group with
        # the shortcut nor pin as it.
        self.assertEqual(described_app_user_model_id(self.out()), "Quenlow.Quenlow")
        shortcut = msi_table(msi, "Shortcut")[0]
        self.assertEqual((shortcut[1], shortcut[2]), ("ProgramMenuFolder", "Quenlow"))
        self.assertEqual({row[1] for row in msi_table(msi, "Registry")}, {"-1"},
                         "every key is HKMU: HKCU per user, HKLM per machine")
        properties = dict(row[:2] for row in msi_table(msi, "Property"))
        self.assertEqual(properties["ARPPRODUCTICON"], "Quenlow.exe")
        self.assertEqual(properties["Manufacturer"], "Quenlow")
        self.assertEqual(properties["ProductVersion"], "0.10.2")
        self.assertNotIn("ALLUSERS", properties)
        components = msi_table(msi, "Component")
        self.assertTrue(all(int(row[3]) & 256 for row in components), "a 32-bit component")
        summary = subprocess.run(["msiinfo", "suminfo", msi], capture_output=True, text=True,
                                 check=True).stdout
        # Word count 10: compressed, and no elevation needed per user.
        self.assertRegex(summary, r"Source: 10 ")
        self.assertIn("Template: x64;1033", summary)
        with open(self.out() + ".buildinfo") as record:
            text = record.read()
        self.assertIn(f"Installer-Product-Code: {properties['ProductCode']}", text)

    def test_names_and_descriptions_with_markup_characters_reach_the_tables_unchanged(self):
        """XML's own characters in names and descriptions: the source is
        built as a tree, so each is written escaped and read back as given."""
        inputs = lay_out("markup", ["a&b.py", "it's.py", "&amp;.py", "q'&'.py"])
        # Windows holds no < > " in a name; & and ' it does.
        folder = os.path.join(inputs, "studio", "R&D's notes")
        os.makedirs(folder)
        with open(os.path.join(folder, "Tom's & Jerry's.txt"), "w") as note:
            note.write("a note\n")
        descriptions = {".qlproj": "Tom & Jerry's <\"best\"> project", ".qla": "a<b>c&d;'e'"}
        made = package(self.out(), inputs, "0.10.2", "--msi",
                       *[f"--associate={extension}={description}"
                         for extension, description in descriptions.items()])
        self.assertEqual(made.returncode, 0, made.stderr)
        msi = self.out("Quenlow.msi")
        # A long name is the part after the bar of "SHORT|long".
        files = {row[2].rpartition("|")[2] for row in msi_table(msi, "File")}
        for name in ("a&b.py", "it's.py", "&amp;.py", "q'&'.py", "Tom's & Jerry's.txt"):
            self.assertIn(name, files)
        folders = {row[2].rpartition("|")[2] for row in msi_table(msi, "Directory")}
        self.assertIn("R&D's notes", folders)
        values = {row[2]: row[4] for row in msi_table(msi, "Registry") if not row[3]}
        for extension, description in descriptions.items():
            self.assertEqual(values[f"Software\\Classes\\Quenlow.Quenlow.{extension[1:]}"],
                             description)
        extracted = os.path.join(self.folder, "extracted")
        subprocess.run(["msiextract", "-C", extracted, msi], check=True, capture_output=True)
        installed = os.path.join(extracted, "Programs", "Quenlow", "studio")
        with open(os.path.join(installed, "quenlow", "q'&'.py")) as module:
            self.assertEqual(module.read(), "NAME = \"q'&'.py\"\n")
        self.assertTrue(os.path.isfile(os.path.join(installed, "R&D's notes",
                                                    "Tom's & Jerry's.txt")))

    def test_two_builds_are_identical(self):
        for name in ("first.zip", "second.zip"):
            made = package(self.out(name), self.inputs, "0.10.2", "--msi")
            self.assertEqual(made.returncode, 0, made.stderr)
        with open(self.out("first.msi"), "rb") as first, open(self.out("second.msi"), "rb") as second:
            self.assertEqual(first.read(), second.read())

    def test_each_refusal_writes_neither_file(self):
        cases = [
            (["--msi", "--associate", "qlproj=Project"], "0.10.2", "must begin with its dot"),
            (["--msi", "--associate", ".ql*proj=Project"], "0.10.2", "an extension is a dot"),
            (["--msi", "--associate", ".EXE=Project"], "0.10.2", "Windows runs .exe"),
            (["--msi", "--associate", ".pyw=Project"], "0.10.2", "Windows runs .pyw"),
            (["--msi", "--associate", ".lnk=Project"], "0.10.2", "Windows runs .lnk"),
            (["--msi", "--associate", ".qlproj=A", "--associate", ".QLPROJ=B"], "0.10.2",
             "associated twice"),
            (["--msi", "--associate", ".qlproj=[INSTALLDIR]"], "0.10.2", "no brackets"),
            (["--associate", ".qlproj=Project"], "0.10.2", "give --msi too"),
            (["--msi"], "256.0.0", "compare this one wrongly"),
            (["--msi"], "1.2.65536", "compare this one wrongly"),
        ]
        for options, version, phrase, *module in cases:
            with self.subTest(options=options, version=version, module=module):
                planted = [os.path.join(self.inputs, "studio", name) for name in module]
                for path in planted:
                    with open(path, "w") as source:
                        source.write("X = 1\n")
                refused = package(self.out(), self.inputs, version, *options)
                for path in planted:
                    os.remove(path)
                self.assertEqual(refused.returncode, 1, refused.stdout)
                self.assertIn(phrase, refused.stderr)
                self.assertEqual(os.listdir(self.folder), [], "a refusal left something")

    def test_a_cabinet_holds_at_most_65535_files(self):
        names = ["Quenlow.exe", "studio/"] + [f"studio/m{n}.py" for n in range(65534)]
        refusals, _, _ = installer.check_limits(names)
        self.assertEqual(refusals, [])
        refusals, _, _ = installer.check_limits(names + ["studio/one-more.py"])
        self.assertEqual(len(refusals), 1)
        self.assertIn("65536 files", refusals[0])

    def test_an_install_path_too_long_for_a_long_user_name_is_warned_about(self):
        deep = os.path.join(self.inputs, "studio", *["folder-of-twenty-ch"] * 10)
        os.makedirs(deep)
        with open(os.path.join(deep, "module.py"), "w") as source:
            source.write("X = 1\n")
        made = package(self.out(), self.inputs, "0.10.2", "--msi")
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertIn("past Windows' 259", made.stderr)
        self.assertRegex(made.stdout, r"installer: the longest installed path is 2[6-9][0-9] ")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
