#!/usr/bin/python3
"""scripts/release before any work: the project file's refusals, each by
its table path with nothing written; init and test-key; and the options'
table, which both scripts' parsers and the project file's keys come from.

    project_test.py QUENLOW_EXE
"""
import argparse
import contextlib
import datetime
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import tomllib
import unittest
import uuid

from harness import ROOT, snapshot
import work_tree
from quenlow import options, signing, stage_result
from quenlow.refusal import Refusal
from quenlow.project import app_tests, config, init, lock, start, test_key
from quenlow.project import main as release_main
from quenlow.runtime import end_of_life

LAUNCHER = os.path.abspath(sys.argv[1])

UPGRADE_CODE = "0f8fad5b-d9cb-469f-a165-70867728950e"
GOOD = """\
[project]
name = "probe"
version = "1.0"
dependencies = {dependencies}

[tool.quenlow]
upgrade-code = "0f8fad5b-d9cb-469f-a165-70867728950e"
python = "3.13"
{keys}
"""


def release(*arguments, root=ROOT, **variables):
    return subprocess.run([sys.executable, "-P", "-m", "quenlow.project", *arguments],
                          env=dict(os.environ, PYTHONPATH=root, **variables),
                          capture_output=True, text=True, stdin=subprocess.DEVNULL,
                          timeout=300)


class ProjectFile(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="quenlow-project-")
        self.addCleanup(shutil.rmtree, self.folder)
        os.makedirs(os.path.join(self.folder, "studio"))
        with open(os.path.join(self.folder, "studio", "app.py"), "w") as app:
            app.write("print('hello')\n")
        self.key_folder = os.path.join(self.folder, "key")
        os.makedirs(self.key_folder)
        self.pkcs12, self.password, self.root = test_key.make(self.key_folder)

    def write(self, text):
        with open(os.path.join(self.folder, "pyproject.toml"), "w", encoding="utf-8") as out:
            out.write(text)

    def assertRefused(self, text, phrases, *arguments, root=ROOT, **variables):
        self.write(text)
        before = snapshot(self.folder)
        ran = release("--launcher", LAUNCHER, self.folder, *arguments, root=root, **variables)
        shown = ran.stdout + ran.stderr
        self.assertEqual(ran.returncode, 1, shown)
        self.assertNotIn("Traceback", shown)
        for phrase in phrases:
            self.assertIn(phrase, ran.stderr)
        self.assertTrue(all(line.startswith("scripts/release: ")
                            for line in ran.stderr.splitlines()), ran.stderr)
        self.assertEqual(snapshot(self.folder), before, "a refused run wrote something")

    def test_bad_project_files_are_refused_by_name_before_any_work(self):
        os.makedirs(os.path.join(self.folder, "embed-3.12"))
        open(os.path.join(self.folder, "embed-3.12", "python312.dll"), "wb").close()
        wrong_password = os.path.join(self.folder, "wrong.password")
        with open(wrong_password, "w") as out:
            out.write("not-the-password\n")
        cases = [
            ("an unknown key, with the nearest",
             GOOD.format(dependencies="[]", keys='sign-pkcs21 = "x.p12"'),
             ["[tool.quenlow] sign-pkcs21: no such key; did you mean sign-pkcs12?"]),
            ("a secret in the file",
             GOOD.format(dependencies="[]", keys='sign-password = "hunter2"'),
             ["[tool.quenlow] sign-password: a secret never goes in the project file"]),
            ("a flag that is a string",
             GOOD.format(dependencies="[]", keys='msi = "yes"'),
             ["[tool.quenlow] msi: a boolean (true or false) is needed, not the string 'yes'"]),
            ("a repeatable option that is not a list",
             GOOD.format(dependencies="[]", keys='associate = ".qlw=Project"'),
             ["[tool.quenlow] associate: a list of strings is needed"]),
            ("a path that is not there",
             GOOD.format(dependencies="[]", keys='sign-ca = "keys/root.pem"'),
             [f"[tool.quenlow] sign-ca: {self.folder}/keys/root.pem: no such file or folder"]),
            ("every finding at once",
             GOOD.format(dependencies="[]", keys='msi = 1\nwheel = "w"'),
             ["msi: a boolean (true or false) is needed, not the int 1",
              "wheel: no such key; did you mean wheels?"]),
            ("no CPython line",
             '[tool.quenlow]\nmsi = true\n', ["[tool.quenlow] python: missing"]),
            ("a CPython line that is none",
             GOOD.replace('"3.13"', '"3"').format(dependencies="[]", keys=""),
             ["[tool.quenlow] python: '3': a CPython line X.Y, or a release X.Y.Z, is needed"]),
            ("no [tool.quenlow] table",
             '[project]\nname = "x"\n', ["[tool.quenlow]: no such table"]),
            ("not TOML", "[tool.quenlow\n", ["not valid TOML"]),
            ("a project name that is none",
             GOOD.replace('"probe"', '"My App"').format(dependencies="[]", keys=""),
             ["[project] name: 'My App' is not a distribution's name"]),
            ("no version",
             GOOD.replace('version = "1.0"\n', "").format(dependencies="[]", keys=""),
             ['[project] version: the release needs its version written in the file, e.g. '
              'version = "1.0" (not dynamic: the release must know it before it locks)']),
            ("a version left to a build backend",
             GOOD.replace('version = "1.0"\n', 'dynamic = ["version"]\n').format(
                 dependencies="[]", keys=""),
             ['[project] version: the release needs its version written in the file, e.g. '
              'version = "1.0" (not dynamic: the release must know it before it locks)']),
            ("a version the installer cannot hold",
             GOOD.replace('"1.0"', '"1.0rc1"').format(dependencies="[]", keys=""),
             ["[project] version 1.0rc1: a pre-release has no place in the installer"]),
            ("a version that is none",
             GOOD.replace('"1.0"', '"one"').format(dependencies="[]", keys=""),
             ["[project] version one: not a version as PEP 440 writes one"]),
            ("no name",
             GOOD.replace('name = "probe"\n', "").format(dependencies="[]", keys=""),
             ["[project] name: missing; the release's files and its installer are named by "
              "it"]),
            ("no upgrade code",
             GOOD.replace('upgrade-code = "0f8fad5b-d9cb-469f-a165-70867728950e"\n', "").format(
                 dependencies="[]", keys=""),
             ["[tool.quenlow] upgrade-code: missing; it is the installer's identity, the same "
              "for every release of the application: add upgrade-code = \""]),
            ("an upgrade code that is none",
             GOOD.replace("0f8fad5b-d9cb-469f-a165-70867728950e", "not-a-uuid").format(
                 dependencies="[]", keys=""),
             ["[tool.quenlow] upgrade-code: 'not-a-uuid' is not a UUID"]),
            ("a product name the installer cannot show",
             GOOD.format(dependencies="[]", keys='product-name = "Shell [beta]"'),
             ["[tool.quenlow] product-name 'Shell [beta]': Windows Installer reads brackets"]),
            ("the version in the tool's table",
             GOOD.format(dependencies="[]", keys='version = "2.0"'),
             ["[tool.quenlow] version: no such key"]),
            ("a dependency that is not a requirement",
             GOOD.format(dependencies='["pillow>>1"]', keys=""),
             ["[project] dependencies: 'pillow>>1' is not a requirement"]),
            ("a dependency of the project's own name",
             GOOD.replace('"probe"', '"Thonny"').format(dependencies='["thonny>=4"]', keys=""),
             ["[project] dependencies: 'thonny>=4' has the project's own name ('Thonny'), so "
              "a lock would take it for the project and leave it out; rename the project, "
              'e.g. name = "Thonny-release"']),
            ("one part without the other",
             GOOD.format(dependencies="[]", keys='embeddable = "embed-3.12"'),
             ["[tool.quenlow] embeddable and tcltk: give both CPython parts"]),
            ("parts of another line",
             GOOD.format(dependencies="[]",
                         keys='embeddable = "embed-3.12"\ntcltk = "embed-3.12"'),
             ["is CPython 3.12, not the python 3.13 the lock is made for"]),
            ("a studio without app.py",
             GOOD.format(dependencies="[]", keys='studio = "key"'),
             ["[tool.quenlow] studio:", "holds no app.py"]),
            ("a key that does not open",
             GOOD.format(dependencies="[]",
                         keys=f'sign-pkcs12 = "{self.pkcs12}"\n'
                              f'sign-password-file = "{wrong_password}"'),
             [f"--sign-pkcs12 {self.pkcs12}"]),
        ]
        for label, text, phrases in cases:
            with self.subTest(label):
                self.assertRefused(text, phrases)

    def test_a_password_variable_that_is_not_set_is_refused(self):
        text = GOOD.format(dependencies="[]", keys=f'sign-pkcs12 = "{self.pkcs12}"\n'
                                                   'sign-password-env = "PROBE_PASSWORD"')
        os.environ.pop("PROBE_PASSWORD", None)
        self.assertRefused(text, ["names the environment variable PROBE_PASSWORD for a secret, "
                                  "and it is not set"])

    def test_a_key_store_file_is_relative_to_the_project_and_a_region_is_a_name(self):
        os.makedirs(os.path.join(self.folder, "keys"), exist_ok=True)
        shutil.copy(self.pkcs12, os.path.join(self.folder, "keys", "release.p12"))
        self.write(GOOD.format(dependencies="[]", keys='sign-store = "pkcs12"\n'
                                                       'sign-keystore = "keys/release.p12"\n'
                                                       'sign-credential-env = "PROBE_SECRET"'))
        project = config.read(self.folder)
        self.assertEqual(project.values["sign-keystore"],
                         os.path.join(self.folder, "keys", "release.p12"))
        self.assertEqual(project.variables, {"QUENLOW_SIGN_CREDENTIAL": "PROBE_SECRET"})
        self.write(GOOD.format(dependencies="[]", keys='sign-store = "aws-kms"\n'
                                                       'sign-keystore = "eu-west-3"'))
        self.assertEqual(config.read(self.folder).values["sign-keystore"], "eu-west-3")
        self.assertRefused(GOOD.format(dependencies="[]", keys='sign-store = "pkcs12"\n'
                                                                'sign-keystore = "gone.p12"'),
                           ["[tool.quenlow] sign-keystore:", "gone.p12: no such file"])

    def test_locked_without_a_lock_is_refused(self):
        self.assertRefused(GOOD.format(dependencies='["click"]', keys=""),
                           ["--locked:", "pylock.toml is missing"], "--locked")

    def test_locked_after_a_changed_dependency_or_name_is_refused(self):
        text = GOOD.format(dependencies='["click"]', keys="")
        self.write(text)
        recorded = '[tool.quenlow]\npython = "3.13"\ndependencies = ["click"]\n'
        with open(os.path.join(self.folder, "pylock.toml"), "w") as out:
            out.write('lock-version = "1.0"\n' + recorded + 'name = "probe"\n')
        project = config.read(self.folder)
        self.assertFalse(lock.check(project, True, False), "a matching lock is used as it is")
        self.assertRefused(GOOD.format(dependencies='["click", "pillow"]', keys=""),
                           ["no longer matches", "dependencies changed"], "--locked")
        self.assertRefused(GOOD.replace('"3.13"', '"3.14"').format(
            dependencies='["click"]', keys=""), ["it is for python 3.13, the project's is 3.14"],
            "--locked")
        # A rename changes what uv takes for the project itself.
        self.assertRefused(GOOD.replace('"probe"', '"renamed"').format(
            dependencies='["click"]', keys=""),
            ["it was made for the project 'probe', this one is 'renamed'"], "--locked")
        with open(os.path.join(self.folder, "pylock.toml"), "w") as out:
            out.write('lock-version = "1.0"\n' + recorded)
        self.assertRefused(text, ["it does not record the project's name"], "--locked")

    def stand_ins_for_a_lock(self, uv_script):
        """(the project file's keys for stand-in CPython 3.13 parts, a
        stand-in uv running `uv_script`, a committed snapshot of the tree
        for the release's launcher to be rebuilt from)."""
        embeddable = os.path.join(self.folder, "embed-3.13")
        os.makedirs(embeddable)
        open(os.path.join(embeddable, "python313.dll"), "wb").close()
        fake_uv = os.path.join(self.folder, "uv")
        with open(fake_uv, "w") as out:
            out.write("#!/usr/bin/python3\n" + uv_script)
        os.chmod(fake_uv, 0o755)
        repository = work_tree.snapshot(tempfile.mkdtemp(prefix="quenlow-project-tree-"))
        self.addCleanup(shutil.rmtree, repository)
        return f'embeddable = "{embeddable}"\ntcltk = "{embeddable}"', fake_uv, repository

    def test_a_lock_that_lost_a_package_is_refused_and_nothing_is_written(self):
        # uv as the real one ends such a resolution: a lock written, with
        # what it found, and a warning on stderr.
        parts, fake_uv, repository = self.stand_ins_for_a_lock(
            "import os, sys\n"
            "lock = sys.argv[sys.argv.index('-o') + 1]\n"
            "open(lock, 'w').write(os.environ['FAKE_LOCK'])\n"
            "sys.stderr.write(os.environ.get('FAKE_WARNING', ''))\n")
        package = ('lock-version = "1.0"\n[[packages]]\nname = "{}"\nversion = "{}"\n')
        cases = [
            ("a dependency missing", '["click", "colorama"]', package.format("colorama", "0.4.6"),
             "", ["the lock lacks click, a dependency ('click') for CPython 3.13 on Windows "
                  "x64: the release would ship without it"]),
            ("an extra the locked version lacks", '["pygubu-designer[all]"]',
             package.format("pygubu-designer", "0.28"),
             "warning: The package pygubu-designer==0.28 does not have an extra named all\n",
             ["the lock took pygubu-designer 0.28, which has no extra 'all'"]),
        ]
        for label, dependencies, written, warning, phrases in cases:
            with self.subTest(label):
                self.assertRefused(GOOD.format(dependencies=dependencies, keys=parts), phrases,
                                   root=repository, QUENLOW_UV=fake_uv, FAKE_LOCK=written,
                                   FAKE_WARNING=warning)

    def test_a_dependency_locked_older_than_its_newest_is_told_with_why(self):
        # uv as it answers for a lock that backtracks: it takes 0.28; alone,
        # the newest for the target is 0.46.2; pinned there, uv says why not.
        parts, fake_uv, repository = self.stand_ins_for_a_lock(
            "import os, sys\n"
            "out = sys.argv[sys.argv.index('-o') + 1]\n"
            "asked = open(sys.argv[3]).read()\n"
            "if '--no-deps' in sys.argv:\n"
            "    open(out, 'w').write('pygubu-designer==0.46.2\\n')\n"
            "elif '==0.46.2' in asked:\n"
            "    sys.stderr.write(os.environ['FAKE_WHY'])\n"
            "    sys.exit(int(os.environ['FAKE_STATUS']))\n"
            "else:\n"
            "    open(out, 'w').write('lock-version = \"1.0\"\\n[[packages]]\\n'\n"
            "        'name = \"pygubu-designer\"\\nversion = \"0.28\"\\n')\n")
        self.write(GOOD.format(dependencies='["pygubu-designer"]', keys=parts))
        told = "  warning: pygubu-designer is locked at 0.28, not the newest 0.46.2: "
        cases = [("0", "", "the project's other dependencies hold it back"),
                 ("1", "error: Failed to build `pyicu==2.15`\n  cause: icu-config not found\n",
                  "pygubu-designer 0.46.2: uv: Failed to build `pyicu==2.15` cause: icu-config "
                  "not found")]
        for status, why, expected in cases:
            with self.subTest(expected):
                ran = release("--launcher", LAUNCHER, self.folder, root=repository,
                              QUENLOW_UV=fake_uv, FAKE_STATUS=status, FAKE_WHY=why)
                # The lock is made and told; the fake parts then fail the
                # runtime, and the failed release leaves no lock behind.
                self.assertIn(f"{told}{expected}\n", ran.stdout)
                self.assertIn("the runtime stage failed", ran.stderr)
                self.assertNotIn("Traceback", ran.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.folder, "pylock.toml")))

    def test_a_new_lock_names_each_dependency_for_windows_it_lacks(self):
        self.write(GOOD.format(dependencies=json.dumps([
            "click", 'colorama; sys_platform == "win32"', 'uvloop; sys_platform != "win32"',
            'tomli; python_version < "3.11"', "Pillow[jpeg]"]), keys=""))
        project = config.read(self.folder)
        cases = [
            # (the lock's packages, uv's warnings, what is wrong)
            ([("click", "8.1.8"), ("colorama", "0.4.6"), ("pillow", "11.3.0")], [], []),
            ([("Click", "8.1.8"), ("colorama", "0.4.6"), ("PILLOW", "11.3.0")], [], []),
            ([("click", "8.1.8"), ("pillow", "11.3.0")], [], ["lacks colorama"]),
            ([], [], ["lacks click", "lacks colorama", "lacks Pillow"]),
            ([("click", "8.1.8"), ("colorama", "0.4.6"), ("pillow", "11.3.0")],
             ["The package pillow==11.3.0 does not have an extra named jpeg",
              "Some other warning"], ["the lock took pillow 11.3.0, which has no extra 'jpeg'"]),
        ]
        for packages, warnings, expected in cases:
            with self.subTest(packages=packages, warnings=warnings):
                document = {"packages": [{"name": name, "version": version}
                                         for name, version in packages]}
                found = lock.problems_of(project, document, warnings)
                self.assertEqual(len(found), len(expected), found)
                for problem, phrase in zip(found, expected):
                    self.assertIn(phrase, problem)

    def test_paths_are_relative_to_the_project_file(self):
        self.write(GOOD.format(dependencies='["pillow"]',
                               keys='sign-ca = "key/test-root.pem"\nneeded-module = ["PIL"]\n'
                                    'sign-runtime = true'))
        project = config.read(os.path.join(self.folder, "pyproject.toml"))
        self.assertEqual(project.values["sign-ca"], self.root)
        self.assertEqual(project.values["needed-module"], ["PIL"])
        self.assertEqual(project.studio, os.path.join(self.folder, "studio"))
        self.assertEqual(options.command_line(options.PACKAGE, project.values),
                         ["--needed-module", "PIL", "--compile-with-runtime",
                          "--product-name", "probe", "--upgrade-code", UPGRADE_CODE,
                          "--sign-ca", self.root, "--sign-runtime"])

    def test_a_release_compiles_its_modules_unless_the_file_says_otherwise(self):
        cases = [
            ("", {"compile-with-runtime": True}),
            ("compile-with-runtime = false", {"compile-with-runtime": False}),
            ('compile-with = "/usr/bin/python3"', {"compile-with": "/usr/bin/python3"}),
        ]
        for keys, expected in cases:
            with self.subTest(keys=keys):
                self.write(GOOD.format(dependencies="[]", keys=keys))
                project = config.read(self.folder)
                # The identity: the file's UpgradeCode, and [project] name as the product's.
                self.assertEqual(project.values, dict(expected, **{
                    "upgrade-code": UPGRADE_CODE, "product-name": "probe"}))


class Init(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="quenlow-init-")
        self.addCleanup(shutil.rmtree, self.folder)

    def test_init_makes_a_project_that_reads_and_shows_every_key(self):
        project_folder = os.path.join(self.folder, "My App")
        ran = release("init", project_folder)
        self.assertEqual(ran.returncode, 0, ran.stderr)
        with open(os.path.join(project_folder, "pyproject.toml"), "rb") as source:
            text = source.read().decode()
        project = config.read(project_folder)
        self.assertEqual(project.python, end_of_life.newest_line_with_binaries())
        self.assertIn(f"# {project.python} is the newest line that still ships Windows "
                      "binaries", text)
        code = project.values.pop("upgrade-code")
        self.assertEqual(str(uuid.UUID(code)), code)
        self.assertIn("Never\n# change it", text)
        self.assertEqual(project.values, {"msi": True, "compile-with-runtime": True,
                                          "product-name": "My-App"})
        self.assertEqual((project.version, project.release_base), ("1.0", "My-App-1.0-win64"))
        # Each project its own: a second init writes another code.
        other = os.path.join(self.folder, "Other")
        self.assertEqual(release("init", other).returncode, 0)
        self.assertNotEqual(config.read(other).values["upgrade-code"], code)
        self.assertEqual(sorted(os.listdir(os.path.join(project_folder, "studio"))),
                         sorted(name for name in os.listdir(os.path.join(ROOT, "examples",
                                                                         "studio"))
                                if name != "__pycache__"))
        # The example's tests and their packages, for scripts/release test.
        self.assertEqual(sorted(os.listdir(os.path.join(project_folder, "tests"))),
                         ["test_app.py"])
        self.assertEqual(tomllib.loads(text)["dependency-groups"], {"test": ["pytest"]})
        self.assertEqual(app_tests.test_group(project), ["pytest"])
        for key in options.keys():
            self.assertRegex(text, rf"(?m)^(# )?{key} = ", f"{key} is not shown")
        # Every commented key is valid once uncommented, with its type's sample.
        for line in text.splitlines():
            if line.startswith("# ") and " = " in line and not line.startswith("# The"):
                key = line[2:].split(" = ")[0]
                self.assertIn(key, options.keys())
                tomllib.loads(line[2:])

    def test_the_line_written_is_the_tables_newest_with_binaries_on_the_day(self):
        day = datetime.date
        for today, expected in (
                (day(2026, 12, 1), "3.14"),  # 3.13's binaries ended on 2026-10-06
                (day(2025, 10, 6), "3.13"),  # the day before 3.14.0
                (day(2025, 10, 7), "3.14"),
                (day(2027, 10, 5), "3.14"),  # its last binary release's day
        ):
            with self.subTest(today=today):
                self.assertEqual(end_of_life.newest_line_with_binaries(today), expected)
                folder = os.path.join(self.folder, today.isoformat())
                os.makedirs(folder)
                with open(os.path.join(folder, "pyproject.toml"), "w") as out:
                    out.write(init.template("app", today))
                shutil.copytree(os.path.join(ROOT, "examples", "studio"),
                                os.path.join(folder, "studio"))
                self.assertEqual(config.read(folder).python, expected)
        # Past every line the table knows: none is named, never a guess.
        self.assertIsNone(end_of_life.newest_line_with_binaries(day(2027, 10, 6)))

    def test_init_refuses_what_it_would_change_and_changes_nothing(self):
        cases = [
            ("a studio with no project file", [("studio/app.py", b"print(1)\n")],
             "already there"),
            ("a project file with the table", [("pyproject.toml", b"[project]\nname = 'mine'\n"
                                                b"[tool.quenlow]\npython = '3.13'\n")],
             "has [tool.quenlow] already"),
            ("a project file that is not TOML", [("pyproject.toml", b"[project\n")],
             "not valid TOML"),
        ]
        for label, files, phrase in cases:
            with self.subTest(label):
                folder = tempfile.mkdtemp(dir=self.folder)
                for name, data in files:
                    os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
                    with open(os.path.join(folder, name), "wb") as out:
                        out.write(data)
                before = snapshot(folder)
                ran = release("init", folder)
                self.assertEqual(ran.returncode, 1, ran.stdout)
                self.assertIn(phrase, ran.stderr)
                self.assertEqual(len(ran.stderr.splitlines()), 1, ran.stderr)
                self.assertEqual(snapshot(folder), before)

    def test_init_in_a_project_adds_its_table_and_keeps_every_other_byte(self):
        start = '[project.gui-scripts]\nmine = "mine.app:main"\n'
        cases = [
            ("comments, order and spacing", "# Mine.\n[build-system]\nrequires = ['flit_core']"
             "\nbuild-backend = 'flit_core.buildapi'\n\n[project]\nname   = 'mine'  # spaced\n"
             "version = '1.0'\n" + start, "\n", "the release starts mine.app:main"),
            ("CRLF line ends and no last newline", ("[build-system]\nrequires = []\n[project]\n"
             "name = 'mine'\nversion = '1.0'\n" + start).replace("\n", "\r\n").rstrip(),
             "\r\n", "the release starts mine.app:main"),
            ("an app.py of its own", "[project]\nname = 'mine'\nversion = '1.0'\n", "\n",
             "the release starts studio/app.py"),
            ("scripts of two functions", "[build-system]\nrequires = []\n[project]\n"
             "name = 'mine'\nversion = '1.0'\n[project.scripts]\na = 'm:one'\nb = 'm:two'\n",
             "\n", "scripts start m:one, m:two"),
        ]
        for label, text, newline, said in cases:
            with self.subTest(label):
                folder = tempfile.mkdtemp(dir=self.folder)
                path = os.path.join(folder, "pyproject.toml")
                with open(path, "wb") as out:
                    out.write(text.encode())
                if label == "an app.py of its own":
                    os.makedirs(os.path.join(folder, "studio"))
                    open(os.path.join(folder, "studio", "app.py"), "w").close()
                ran = release("init", folder)
                self.assertEqual(ran.returncode, 0, ran.stderr)
                self.assertIn(said, ran.stdout)
                with open(path, "rb") as source:
                    after = source.read()
                self.assertEqual(after[:len(text.encode())], text.encode())
                added = after[len(text.encode()):].decode()
                self.assertTrue(added.startswith(newline + "[tool.quenlow]" + newline)
                                or added.startswith(newline * 2 + "[tool.quenlow]"), added[:40])
                # The file's own line ends throughout.
                if newline == "\r\n":
                    self.assertNotIn("\n", added.replace("\r\n", ""))
                else:
                    self.assertNotIn("\r", added)
                table = tomllib.loads(after.decode())["tool"]["quenlow"]
                self.assertRegex(table["upgrade-code"], r"^[0-9a-f-]{36}$")
                self.assertEqual(sorted(os.listdir(folder)),
                                 ["pyproject.toml"] + (["studio"] if "app.py" in label else []))


class TestKey(unittest.TestCase):
    def test_the_test_key_signs_and_its_lines_point_at_its_files(self):
        folder = tempfile.mkdtemp(prefix="quenlow-test-key-")
        self.addCleanup(shutil.rmtree, folder)
        key_folder = os.path.join(folder, "key")
        ran = release("test-key", key_folder)
        self.assertEqual(ran.returncode, 0, ran.stderr)
        pasted = tomllib.loads("\n".join(line for line in ran.stdout.splitlines() if " = " in line))
        self.assertEqual(sorted(pasted), ["sign-ca", "sign-password-file", "sign-pkcs12"])
        namespace = argparse.Namespace(
            **{option.attribute: None for option in options.signing_options()})
        namespace.sign_pkcs12 = pasted["sign-pkcs12"]
        namespace.sign_password_file = pasted["sign-password-file"]
        namespace.sign_ca = pasted["sign-ca"]
        plan, refusals = signing.prepare(namespace, folder)
        self.assertEqual(refusals, [])
        self.assertIsNotNone(plan)
        for path in pasted.values():
            self.assertEqual(os.stat(path).st_mode & 0o077, 0, f"{path} is readable by others")
        again = release("test-key", key_folder)
        self.assertEqual(again.returncode, 1)
        self.assertIn("not a new or empty folder", again.stderr)


class Progress(unittest.TestCase):
    def test_progress_shows_on_a_terminal_and_never_in_a_log(self):
        show = ("from quenlow import progress\n"
                "for done in range(3):\n"
                "    progress.show('downloading x: MiB', done, 2)\n"
                "progress.end()\n"
                "print('done')\n")
        for variables, expected in (({}, "done\n"),
                                    ({"QUENLOW_PROGRESS": "terminal"},
                                     "\rdownloading x: MiB 2/2\x1b[K\r\x1b[Kdone\n")):
            with self.subTest(variables=variables):
                # Bytes: text mode would turn each carriage return into a newline.
                ran = subprocess.run([sys.executable, "-P", "-c", show],
                                     env=dict(os.environ, PYTHONPATH=ROOT, **variables),
                                     capture_output=True)
                shown = ran.stdout.decode()
                self.assertEqual(ran.returncode, 0, ran.stderr)
                self.assertTrue(shown.endswith(expected), repr(shown))
                self.assertEqual("\r" in shown, bool(variables), repr(shown))


class StageResults(unittest.TestCase):
    """The summary comes from what each stage hands over, never from what
    its output happens to say: a package's own output can say anything."""

    def stage(self, code):
        staging = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, staging)
        os.makedirs(os.path.join(staging, "tmp"))
        command = [sys.executable, "-P", "-c",
                   "from quenlow import stage_result\n" + code]
        # run_stage writes the stage's bytes through to sys.stdout's buffer.
        shown = io.TextIOWrapper(io.BytesIO(), encoding="utf-8")
        with contextlib.redirect_stdout(shown):
            try:
                result = release_main.run_stage("probe", command, staging, {"process": None})
            except Refusal as refusal:
                result = refusal
        shown.flush()
        return result, shown.buffer.getvalue().decode()

    def test_what_a_stage_hands_over_is_its_result_whatever_it_prints(self):
        result, shown = self.stage(
            "print('warning: from a package, not the stage')\n"
            "print('signed by nobody')\n"
            "stage_result.hand_over(stage_result.StageResult(\n"
            "    warnings=('the stage\\'s own',), signatures=('signed x.exe',),\n"
            "    checks=(('digest', True), ('rebuild', False))))\n")
        self.assertIn("warning: from a package", shown)
        self.assertEqual(result, stage_result.StageResult(
            warnings=("the stage's own",), signatures=("signed x.exe",),
            checks=(("digest", True), ("rebuild", False))))
        lines = release_main.summary_lines([result], None)
        self.assertEqual(lines, ["signatures:\n  signed x.exe", "warnings:\n  the stage's own",
                                 "start: left out (skip-start = true)"])

    def test_a_stage_that_hands_over_nothing_or_garbage_is_refused(self):
        for code, expected in (
                ("print('warning: all is well')", "the probe stage ended with 0 but handed "
                                                  "over no result"),
                ("import os\nopen(os.environ[stage_result.VARIABLE], 'w').write('{}')",
                 "the probe stage's result .* cannot be read"),
                ("raise SystemExit(3)", r"the probe stage failed after .* \(exit status 3\)")):
            with self.subTest(expected):
                refusal, shown = self.stage(code)
                self.assertIsInstance(refusal, Refusal)
                self.assertRegex(str(refusal), expected)
                # A log read from its end names the stage that failed.
                self.assertRegex(shown.splitlines()[-1], r"^== probe: failed after \d+\.\d s$")
                self.assertNotIn("== probe: done", shown)

    def test_the_summary_tells_each_warning_once_and_the_wine_gaps_the_start_named(self):
        doubled = "runtime/DLLs/_ssl.pyd imports libcrypto-3.dll, which is not in the runtime"
        gap = ("under Wine, kernel32.FindNextVolumeMountPointA (imported by "
               "runtime/Lib/site-packages/psutil/_psutil_windows.pyd) aborts when called; "
               "Windows has it")
        results = [stage_result.StageResult(warnings=(doubled, "the runtime's own")),
                   stage_result.StageResult(warnings=(doubled,))]
        proven = start.StartResult("Demo", "pythonw.exe", 1.0, "start/demo.png", "wine-8.0",
                                   2.0, closing_boxes=(), wine_gaps=(gap,))
        lines = release_main.summary_lines(results, proven)
        self.assertEqual(lines[1], f"warnings:\n  {doubled}\n  the runtime's own\n  {gap}")


class OptionTable(unittest.TestCase):
    def test_every_key_is_an_option_of_a_script_or_a_secret_variable(self):
        for key, option in options.keys().items():
            with self.subTest(key):
                self.assertTrue(option.scripts or key in config.SECRET_VARIABLES, key)
                for script in option.scripts:
                    if script == options.RELEASE:
                        # scripts/release's own key: one of its commands reads it.
                        folder = os.path.join(ROOT, "quenlow", "project")
                        sources = ""
                        for name in sorted(os.listdir(folder)):
                            if name.endswith(".py"):
                                with open(os.path.join(folder, name)) as source:
                                    sources += source.read()
                        self.assertIn(f'values.get("{key}"', sources)
                        continue
                    module = "quenlow.assembly" if script == options.RUNTIME \
                        else "quenlow.packager"
                    shown = subprocess.run([sys.executable, "-P", "-m", module, "--help"],
                                           env=dict(os.environ, PYTHONPATH=ROOT),
                                           capture_output=True, text=True).stdout
                    self.assertIn(option.flag, shown)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
