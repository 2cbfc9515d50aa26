#!/usr/bin/python3
"""The tooling as its users install it: the wheel and sdist that
scripts/build makes, the one `quenlow` command, and what it asks of the
machine.

  - Two clones of one commit build the same wheel and sdist, byte for
    byte; the wheel holds the quenlow package, the Windows programs built
    from that commit with their record, and nothing of a release/ package.
  - An ordinary user, made for the test and removed after it, installs the
    wheel with `uv tool install` into a folder of its home, then runs
    `quenlow init`, `quenlow test-key`, `quenlow release` (the ZIP and the
    MSI, signed, started and verified) and `quenlow run --headless
    --screenshot`; it owns no file outside its home and the temporary
    folders afterwards. Needs root, and the real parts and the registry
    (skipped, saying why, without them).
  - Every program a release runs, taken off the PATH in turn, is refused
    in one line that names it and its package, before any work and with
    no traceback; `quenlow doctor` on this machine and on one without Wine.

    distribution_test.py
"""
import hashlib
import json
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile

from harness import ROOT
import real_parts
import work_tree

WORK = tempfile.mkdtemp(prefix="quenlow-distribution-")
SKIP = 77
VERSION = re.search(r'(?m)^version = "(.+)"$',
                    open(os.path.join(ROOT, "pyproject.toml")).read()).group(1)
WHEEL = f"quenlow-{VERSION}-py3-none-any.whl"
SDIST = f"quenlow-{VERSION}.tar.gz"
SHIPPED = ("quenlow/programs/Quenlow.exe", "quenlow/programs/window_watch.exe",
           "quenlow/programs/msi_text.exe", "quenlow/programs/BUILT.json")
COMMANDS = ("init", "release", "run", "test", "test-key", "runtime", "package", "verify",
            "doctor")
# The folders where an ordinary user can write, each its own file system
# or not below / at all: a file it owns there is a file the tool left.
WRITABLE_ROOTS = ("/", "/run", "/dev/shm", "/var/tmp")
# What a user of the wheel need not have.
COMPILERS = {"cmake", "make", "gcc", "cc", "g++", "c++", "x86_64-w64-mingw32-gcc",
             "x86_64-w64-mingw32-g++", "x86_64-w64-mingw32-gcc-posix",
             "x86_64-w64-mingw32-gcc-win32", "x86_64-w64-mingw32-g++-posix",
             "x86_64-w64-mingw32-g++-win32"}
# Built once for the whole module: a clone's scripts/build takes a minute.
BUILT = {}


def clone_and_build(name):
    """(the clone's folder, its dist/) of a clone of the snapshot's one
    commit at WORK/NAME, built by its own scripts/build."""
    source = BUILT.get("snapshot")
    if source is None:
        source = BUILT["snapshot"] = work_tree.snapshot(os.path.join(WORK, "snapshot"))
    folder = os.path.join(WORK, name)
    subprocess.run(["git", "clone", "--quiet", source, folder], check=True)
    # The tooling's environment as the checkout has it: the same pins.
    os.makedirs(os.path.join(folder, "build"))
    os.symlink(os.path.join(ROOT, "build", "tool-env"), os.path.join(folder, "build", "tool-env"))
    built = subprocess.run([os.path.join(folder, "scripts", "build")], cwd=folder,
                           capture_output=True, text=True, timeout=1200)
    if built.returncode != 0:
        raise AssertionError(f"scripts/build in {name}: {built.stdout}{built.stderr}")
    return folder, os.path.join(folder, "dist")


def built_once():
    if "a" not in BUILT:
        BUILT["a"] = clone_and_build("a")
    return BUILT["a"]


def read(path):
    with open(path, "rb") as source:
        return source.read()


def quenlow(*arguments, env=None, cwd=None):
    """The checkout's `python -m quenlow ARGUMENTS`."""
    return subprocess.run([sys.executable, "-P", "-m", "quenlow", *arguments],
                          env=dict(env or os.environ, PYTHONPATH=ROOT), cwd=cwd or WORK,
                          capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=300)


def path_without(names):
    """A folder of links to every program on PATH but `names`, to be the
    whole PATH of a run."""
    folder = tempfile.mkdtemp(prefix="path-", dir=WORK)
    for directory in os.environ["PATH"].split(os.pathsep):
        if not os.path.isdir(directory):
            continue
        for name in os.listdir(directory):
            target = os.path.join(folder, name)
            path = os.path.join(directory, name)
            if name in names or os.path.lexists(target) or not os.access(path, os.X_OK):
                continue
            os.symlink(path, target)
    return folder


class Distribution(unittest.TestCase):
    def test_two_clones_of_one_commit_build_the_same_wheel_and_sdist(self):
        folder_a, dist_a = built_once()
        _, dist_b = clone_and_build("b")
        for name in (WHEEL, SDIST):
            with self.subTest(name):
                self.assertEqual(read(os.path.join(dist_a, name)), read(os.path.join(dist_b, name)))
        with zipfile.ZipFile(os.path.join(dist_a, WHEEL)) as wheel:
            names = wheel.namelist()
            record = json.loads(wheel.read("quenlow/programs/BUILT.json"))
            programs = {name: wheel.read(name) for name in SHIPPED[:3]}
            entry_points = wheel.read(f"quenlow-{VERSION}.dist-info/entry_points.txt").decode()
        self.assertEqual([name for name in names if not name.startswith(
            ("quenlow/", f"quenlow-{VERSION}.dist-info/"))], [])
        self.assertEqual([name for name in names if name.startswith("release/")], [])
        for name in (*SHIPPED, "quenlow/cli.py", "quenlow/__main__.py",
                     "quenlow/wine/prefix.py", "quenlow/example/studio/app.py"):
            self.assertIn(name, names)
        self.assertNotIn("quenlow/packager/wine.py", names)
        self.assertRegex(entry_points, r"(?m)^quenlow ?= ?quenlow.cli:main$")
        # The record names the clone's commit and each program's digest.
        head = subprocess.run(["git", "-C", folder_a, "rev-parse", "HEAD"], capture_output=True,
                              text=True, check=True).stdout.strip()
        self.assertEqual((record["commit"], record["uncommitted-changes"], record["version"]),
                         (head, False, VERSION))
        for name, data in programs.items():
            self.assertEqual(record["programs"][os.path.basename(name)],
                             hashlib.sha256(data).hexdigest(), name)
        self.assertEqual(programs["quenlow/programs/Quenlow.exe"],
                         read(os.path.join(dist_a, "Quenlow.exe")))
        with tarfile.open(os.path.join(dist_a, SDIST)) as sdist:
            members = sdist.getnames()
        self.assertIn(f"quenlow-{VERSION}/pyproject.toml", members)
        self.assertIn(f"quenlow-{VERSION}/quenlow/programs/Quenlow.exe", members)


class Checkout(unittest.TestCase):
    def test_a_launcher_built_at_another_commit_is_refused_before_any_work(self):
        folder, _ = built_once()
        fresh = os.path.join(WORK, "moved-on")
        shutil.copytree(folder, fresh, symlinks=True)
        subprocess.run(["git", "-C", fresh, "commit", "--quiet", "--allow-empty", "-m", "on",
                        "--author", "Test <test@example.invalid>"], check=True,
                       env=dict(os.environ, GIT_COMMITTER_NAME="Test",
                                GIT_COMMITTER_EMAIL="test@example.invalid"))
        ran = subprocess.run([sys.executable, "-P", "-m", "quenlow", "release",
                              os.path.join(WORK, "nothing-yet")],
                             env=dict(os.environ, PYTHONPATH=fresh), capture_output=True,
                             text=True, cwd=WORK)
        self.assertEqual(ran.returncode, 1, ran.stdout + ran.stderr)
        self.assertRegex(ran.stderr, r"^quenlow release: the Quenlow\.exe that scripts/build "
                                     r"made is of commit [0-9a-f]{12}, and the checkout is at "
                                     r"[0-9a-f]{12}: run scripts/build again")
        self.assertEqual(len(ran.stderr.splitlines()), 1, ran.stderr)


class Command(unittest.TestCase):
    def test_every_command_says_what_it_takes(self):
        shown = quenlow("--help")
        self.assertEqual(shown.returncode, 0, shown.stderr)
        for command in COMMANDS:
            with self.subTest(command):
                self.assertIn(f"quenlow {command}", shown.stdout)
                helped = quenlow(command, "--help")
                self.assertEqual(helped.returncode, 0, helped.stderr)
                self.assertIn(f"quenlow {command}", helped.stdout)
                self.assertNotIn("Traceback", helped.stderr)

    def test_an_unknown_command_is_refused_naming_the_commands(self):
        ran = quenlow("relase")
        self.assertEqual(ran.returncode, 2)
        self.assertIn("no command 'relase'", ran.stderr)
        self.assertIn("release", ran.stderr)

    def test_each_program_of_a_release_missing_is_refused_in_one_line_before_any_work(self):
        project = os.path.join(WORK, "refused")
        packages = {"wine": "wine64", "Xvfb": "xvfb", "wixl": "wixl", "msiinfo": "msitools",
                    "msibuild": "msitools", "msiextract": "msitools", "faketime": "faketime",
                    "osslsigncode": "osslsigncode", "import": "imagemagick",
                    "convert": "imagemagick"}
        for program, package in packages.items():
            with self.subTest(program):
                # Wine's loader is found outside PATH too: WINELOADER, naming
                # nothing, hides it.
                env = dict(os.environ, PATH=path_without({program, "wine", "wine64"}
                                                         if program == "wine" else {program}))
                if program == "wine":
                    env["WINELOADER"] = os.path.join(WORK, "no-wine")
                ran = quenlow("release", project, env=env)
                self.assertEqual(ran.returncode, 1, ran.stdout + ran.stderr)
                self.assertEqual(len(ran.stderr.splitlines()), 1, ran.stderr)
                self.assertNotIn("Traceback", ran.stderr)
                self.assertRegex(ran.stderr, rf"^quenlow release: {program}( \(\w+\))? is needed, "
                                             "and this machine does not have it")
                if program in ("wixl", "msiinfo", "msibuild", "msiextract"):
                    self.assertIn(f"{program} (msitools)", ran.stderr)
                self.assertIn(f"sudo apt-get install {package}", ran.stderr)
                self.assertEqual(ran.stdout, "")
                self.assertFalse(os.path.exists(project))

    def test_doctor_names_each_program_and_what_is_missing(self):
        here = quenlow("doctor")
        self.assertEqual(here.returncode, 0, here.stdout + here.stderr)
        for program in ("wine", "Xvfb", "wixl", "msiinfo", "osslsigncode", "import", "java"):
            self.assertRegex(here.stdout, rf"(?m)^found +{program} ")
        self.assertRegex(here.stdout, r"(?m)^found +wine +\S+ +\(wine-\d+")
        self.assertIn("everything the tooling runs is here", here.stdout)
        env = dict(os.environ, PATH=path_without({"wine", "wine64"}),
                   WINELOADER=os.path.join(WORK, "no-wine"))
        without = quenlow("doctor", env=env)
        self.assertEqual(without.returncode, 1, without.stdout + without.stderr)
        self.assertRegex(without.stdout, r"(?m)^missing +wine .*wine64")
        self.assertRegex(without.stdout, r"(?m)^found +wixl ")
        self.assertNotIn("Traceback", without.stderr)
        # Without mingw-w64 nothing is missing, and the gaps it would fill are told open.
        env = dict(os.environ, PATH=path_without({"x86_64-w64-mingw32-gcc"}))
        no_compiler = quenlow("doctor", env=env)
        self.assertEqual(no_compiler.returncode, 0, no_compiler.stdout)
        self.assertRegex(no_compiler.stdout, r"(?m)^optional x86_64-w64-mingw32-gcc .*the gaps "
                                             r"they mend stay open$")


def newer_interpreters():
    """{"3.N": path} of the CPythons newer than 3.11 that this machine has,
    on PATH or where pyenv keeps them (its shims run nothing themselves)."""
    found = {}
    candidates = [shutil.which(f"python3.{minor}") for minor in range(12, 16)]
    pyenv = os.path.expanduser("~/.pyenv/versions")
    if os.path.isdir(pyenv):
        candidates += [os.path.join(pyenv, version, "bin", "python3")
                       for version in sorted(os.listdir(pyenv))]
    for path in [path for path in candidates if path and os.access(path, os.X_OK)]:
        ran = subprocess.run([path, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                             capture_output=True, text=True)
        version = ran.stdout.strip()
        if ran.returncode == 0 and re.fullmatch(r"3\.\d+", version) and \
                int(version.split(".")[1]) > 11:
            found.setdefault(version, path)
    return found


class NewerPython(unittest.TestCase):
    def test_the_wheel_installs_and_runs_on_each_newer_cpython_here(self):
        interpreters = newer_interpreters()
        if not interpreters:
            self.skipTest("no CPython newer than 3.11 on this machine, and the registries it "
                          "reaches carry none")
        _, dist = built_once()
        uv = os.path.join(ROOT, "build", "tool-env", "bin", "uv")
        for version, interpreter in sorted(interpreters.items()):
            with self.subTest(version):
                environment = os.path.join(WORK, f"python-{version}")
                made = subprocess.run([uv, "venv", "--quiet", "--python", interpreter,
                                       environment], capture_output=True, text=True)
                self.assertEqual(made.returncode, 0, made.stderr)
                python = os.path.join(environment, "bin", "python")
                installed = subprocess.run(
                    [uv, "pip", "install", "--quiet", "--python", python, "--constraints",
                     os.path.join(ROOT, "scripts", "lib", "tool-requirements.txt"),
                     os.path.join(dist, WHEEL)], capture_output=True, text=True, timeout=900)
                if installed.returncode != 0 and re.search(
                        r"(?i)failed to fetch|dns error|connect|network", installed.stderr):
                    self.skipTest(f"the registry cannot be reached: {installed.stderr[-300:]}")
                self.assertEqual(installed.returncode, 0, installed.stderr)
                # Every module imports on it, and the command answers.
                imported = subprocess.run(
                    [python, "-c", "import pkgutil, importlib, quenlow\n"
                     "for module in pkgutil.walk_packages(quenlow.__path__, 'quenlow.'):\n"
                     "    if not module.name.endswith('__main__'):\n"
                     "        importlib.import_module(module.name)\n"],
                    capture_output=True, text=True, cwd=WORK)
                self.assertEqual(imported.returncode, 0, imported.stderr)
                command = os.path.join(environment, "bin", "quenlow")
                doctor = subprocess.run([command, "doctor"], capture_output=True, text=True)
                self.assertIn("found    wine", doctor.stdout, doctor.stderr)
                project = os.path.join(WORK, f"project-{version}")
                made = subprocess.run([command, "init", project], capture_output=True, text=True)
                self.assertEqual(made.returncode, 0, made.stderr)
                self.assertTrue(os.path.isfile(os.path.join(project, "studio", "app.py")))


def make_user(home):
    """An unprivileged user with `home`; (name, uid, gid)."""
    name = f"quenlow-test-{os.getpid()}"
    subprocess.run(["useradd", "--home-dir", home, "--create-home", "--shell", "/bin/bash",
                    "--user-group", name], check=True, capture_output=True)
    entry = pwd.getpwnam(name)
    return name, entry.pw_uid, entry.pw_gid


def processes_of(uid):
    """The ids of the processes that run as `uid`, read from /proc."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and os.stat(f"/proc/{entry}").st_uid == uid:
                found.append(int(entry))
        except OSError:
            pass
    return found


def remove_user(name, uid):
    # A wineserver the user's runs left lingers for a few seconds.
    for pid in processes_of(uid):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    subprocess.run(["userdel", name], capture_output=True)
    # Wine's server folder, which Wine keeps in /tmp whatever TMPDIR says.
    shutil.rmtree(f"/tmp/.wine-{uid}", ignore_errors=True)


def owned_outside(uid, allowed):
    """The files and folders that `uid` owns outside the `allowed` folders."""
    found = []
    for top in WRITABLE_ROOTS:
        ran = subprocess.run(["find", top, "-xdev", "-uid", str(uid)], capture_output=True,
                             text=True)
        found += [path for path in ran.stdout.splitlines()
                  if not any(path == folder or path.startswith(folder + "/")
                             for folder in allowed)]
    return sorted(set(found))


class OrdinaryUser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0 or shutil.which("useradd") is None:
            raise unittest.SkipTest("making an ordinary user needs root and useradd")
        cache, why_not = real_parts.fetch()
        if cache is None:
            raise unittest.SkipTest(f"the real parts cannot be had: {why_not}")
        cls.shared = os.path.join(WORK, "shared")
        os.makedirs(cls.shared)
        real_parts.files_of(cache, "python-embed", "3.13", os.path.join(cls.shared, "embed"))
        real_parts.installed_tcltk(cache, os.path.join(cls.shared, "tk"))
        _, dist = built_once()
        shutil.copy(os.path.join(dist, WHEEL), cls.shared)
        shutil.copy(os.path.join(ROOT, "scripts", "lib", "tool-requirements.txt"), cls.shared)
        shutil.copy(os.path.join(ROOT, "build", "tool-env", "bin", "uv"), cls.shared)
        # The user has no compiler at all: nothing of the tool is built here.
        cls.programs = path_without(COMPILERS)
        for parent, folders, files in os.walk(WORK):
            for name in folders + files:
                path = os.path.join(parent, name)
                if not os.path.islink(path):
                    os.chmod(path, os.stat(path).st_mode | 0o055)
        os.chmod(WORK, 0o755)
        cls.home = os.path.join(WORK, "home")
        cls.user, cls.uid, cls.gid = make_user(cls.home)
        cls.temporary = os.path.join(cls.home, "tmp")

    @classmethod
    def tearDownClass(cls):
        remove_user(cls.user, cls.uid)

    def as_user(self, *command, timeout=1800):
        env = {name: value for name, value in os.environ.items()
               if not name.startswith(("XDG_", "UV_", "QUENLOW_", "WINE", "PYTHON", "SUDO_"))
               and name not in ("HOME", "USER", "LOGNAME", "MAIL", "TMPDIR", "OLDPWD", "PWD")}
        env.update(HOME=self.home, USER=self.user, LOGNAME=self.user, TMPDIR=self.temporary,
                   PATH=os.pathsep.join([os.path.join(self.home, "bin"), self.programs]),
                   UV_TOOL_DIR=os.path.join(self.home, "tools"),
                   UV_TOOL_BIN_DIR=os.path.join(self.home, "bin"))
        return subprocess.run(list(command), user=self.uid, group=self.gid, extra_groups=[],
                              env=env, cwd=self.home, capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=timeout)

    def test_an_ordinary_user_installs_the_tool_and_releases_with_it(self):
        os.makedirs(self.temporary)
        os.chown(self.temporary, self.uid, self.gid)
        installed = self.as_user(os.path.join(self.shared, "uv"), "tool", "install",
                                 "--python", "/usr/bin/python3", "--constraints",
                                 os.path.join(self.shared, "tool-requirements.txt"),
                                 os.path.join(self.shared, WHEEL), timeout=900)
        if installed.returncode != 0 and re.search(
                r"(?i)failed to fetch|dns error|connect|network", installed.stderr):
            self.skipTest(f"the registry cannot be reached: {installed.stderr.strip()[-300:]}")
        self.assertEqual(installed.returncode, 0, installed.stderr)
        command = os.path.join(self.home, "bin", "quenlow")
        project = os.path.join(self.home, "Probe")
        made = self.as_user(command, "init", project)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertIn("quenlow release", made.stdout)
        key = self.as_user(command, "test-key", os.path.join(self.home, "key"))
        self.assertEqual(key.returncode, 0, key.stderr)
        key_lines = [line.strip() for line in key.stdout.splitlines()
                     if re.match(r"\s*sign-[a-z0-9-]+ = ", line)]
        self.assertTrue(key_lines, key.stdout)
        file = os.path.join(project, "pyproject.toml")
        with open(file) as source:
            text = source.read()
        embed, tk = (os.path.join(self.shared, name) for name in ("embed", "tk"))
        text = re.sub(r'(?m)^python = ".*"$', 'python = "3.13"', text)
        text = text.replace("msi = true\n", f'msi = true\nembeddable = "{embed}"\n'
                                            f'tcltk = "{tk}"\n' + "".join(
                                                line + "\n" for line in key_lines))
        with open(file, "w") as out:
            out.write(text)
        released = self.as_user(command, "release", project)
        self.assertEqual(released.returncode, 0, released.stdout + released.stderr)
        for line in ("ok   rebuild: Quenlow.exe without its signature is the launcher this tool "
                     "ships", "ok   signature: verifies", "ok   installer:",
                     "painted and settled",
                     # No compiler: Wine's gaps stay open, and are told.
                     "aborts when called; Windows has it"):
            self.assertIn(line, released.stdout)
        dist = os.path.join(project, "dist")
        archive = [name for name in os.listdir(dist) if name.endswith("-win64.zip")]
        self.assertEqual(len(archive), 1, os.listdir(dist))
        self.assertTrue(any(name.endswith("-win64.msi") for name in os.listdir(dist)))
        shot = os.path.join(self.home, "shot.png")
        ran = self.as_user(command, "run", "--headless", "--screenshot", shot,
                           os.path.join(dist, archive[0]))
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        self.assertEqual(read(shot)[:8], b"\x89PNG\r\n\x1a\n")
        # Wine keeps its server's folder in /tmp whatever TMPDIR says.
        self.assertEqual(owned_outside(self.uid, (self.home, f"/tmp/.wine-{self.uid}")), [])


def tearDownModule():
    shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
