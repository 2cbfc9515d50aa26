#!/usr/bin/python3
"""scripts/release on a real project: examples/studio made a project by
init, its app.py a probe that imports Pillow and click, the parts pinned
in real-parts.txt (CPython 3.13.2 and Tcl/Tk 8.6.15) and a test key. The
lock is written; the ZIP and the MSI start with scripts/release run and
the probe proves the packages ran; a second run gives the same bytes;
--locked after a changed dependency, a wrong pin and a run stopped
halfway leave the project as it was. Skipped, saying why, without the
parts.

    project_real_test.py QUENLOW_EXE
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import tomllib
import unittest

import harness
from harness import HERE, sha256_of, snapshot
import real_parts
import work_tree

LAUNCHER = os.path.abspath(sys.argv[1])

SKIP = 77
DEPENDENCIES = '    "pillow==11.3.0",\n    "click==8.1.8",\n'
WORK = tempfile.mkdtemp(prefix="quenlow-project-real-")
# scripts/release runs from a committed snapshot of the tree: verify-release
# rebuilds the launcher from its commit, however the work tree stands.
RELEASE_ROOT = None


def scripts_release(*arguments, timeout=900, **keywords):
    return harness.scripts_release(RELEASE_ROOT, LAUNCHER, *arguments, timeout=timeout,
                                   **keywords)


def make_project(folder, cache):
    """A project at `folder` from init, with the probe as its app.py, the
    real parts and a test key; returns the key's lines."""
    embeddable = os.path.join(WORK, "embed")
    tcltk = os.path.join(WORK, "tk")
    if not os.path.isdir(embeddable):
        real_parts.files_of(cache, "python-embed", "3.13", embeddable)
        real_parts.installed_tcltk(cache, tcltk)
    made = scripts_release("init", folder)
    assert made.returncode == 0, made.stderr
    shutil.copy(os.path.join(HERE, "pillow_app.py"), os.path.join(folder, "studio", "app.py"))
    key = scripts_release("test-key", os.path.join(WORK, "key")) \
        if not os.path.isdir(os.path.join(WORK, "key")) else None
    if key is not None:
        assert key.returncode == 0, key.stderr
        with open(os.path.join(WORK, "key-lines"), "w") as out:
            out.write("".join(line + "\n" for line in key.stdout.splitlines() if " = " in line))
    with open(os.path.join(WORK, "key-lines")) as source:
        key_lines = source.read()
    path = os.path.join(folder, "pyproject.toml")
    with open(path) as source:
        text = source.read()
    text = text.replace('    # "pillow",\n', DEPENDENCIES)
    # The pinned parts are CPython 3.13's; init writes the newest line.
    text = re.sub(r'(?m)^python = "[0-9.]+"$', 'python = "3.13"', text)
    text = text.replace("msi = true\n", f'msi = true\nembeddable = "{embeddable}"\n'
                                        f'tcltk = "{tcltk}"\n{key_lines}')
    with open(path, "w") as out:
        out.write(text)


def set_dependencies(folder, dependencies):
    path = os.path.join(folder, "pyproject.toml")
    with open(path) as source:
        text = source.read()
    with open(path, "w") as out:
        out.write(text.replace(DEPENDENCIES, dependencies))


def setUpModule():
    global CACHE, RELEASE_ROOT
    CACHE, why_not = real_parts.fetch()
    if CACHE is None:
        print(f"skipped: the real parts cannot be had: {why_not}")
        sys.exit(SKIP)
    RELEASE_ROOT = work_tree.snapshot(os.path.join(WORK, "repository"), with_packages=True)


def tearDownModule():
    shutil.rmtree(WORK, ignore_errors=True)


class Release(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.project = os.path.join(WORK, "Probe App")
        make_project(cls.project, CACHE)
        cls.first = scripts_release(cwd=cls.project)
        assert cls.first.returncode == 0, cls.first.stdout + cls.first.stderr
        cls.dist = os.path.join(cls.project, "dist")
        cls.written = snapshot(cls.dist)

    def test_the_lock_is_written_for_the_target_with_hashes(self):
        with open(os.path.join(self.project, "pylock.toml"), "rb") as source:
            lock = tomllib.load(source)
        names = {package["name"]: package for package in lock["packages"]}
        # colorama is click's dependency on Windows alone: locked for the target.
        self.assertEqual(sorted(names), ["click", "colorama", "pillow"])
        wheel, = names["pillow"]["wheels"]
        self.assertTrue(wheel["url"].endswith("-cp313-cp313-win_amd64.whl"), wheel)
        self.assertRegex(wheel["hashes"]["sha256"], "^[0-9a-f]{64}$")
        self.assertEqual(lock["tool"]["quenlow"]["python"], "3.13")

    def test_the_release_is_whole_and_summed_up(self):
        names = sorted(self.written)
        self.assertEqual(names, sorted(["Probe-App-1.0-win64.zip", "Probe-App-1.0-win64.msi",
                                        "Probe-App-1.0-win64.zip.sha256",
                                        "Probe-App-1.0-win64.msi.sha256",
                                        "Probe-App-1.0-win64.zip.buildinfo",
                                        "Probe-App-1.0-win64.zip.cdx.json"]), names)
        shown = self.first.stdout
        for stage in ("lock", "runtime", "package", "verify"):
            self.assertRegex(shown, rf"(?m)^== {stage}: done in \d+\.\d s$")
        for name in names:
            digest = sha256_of(os.path.join(self.dist, name))
            self.assertIn(f"{os.path.join(self.dist, name)}  "
                          f"{os.path.getsize(os.path.join(self.dist, name))} bytes  SHA-256 "
                          f"{digest}", shown)
        signatures = shown.split("signatures:", 1)[1].split("warnings:", 1)[0]
        self.assertRegex(signatures, r"(signed Quenlow\.exe|Quenlow\.exe: its signature) for "
                                     r"O=Quenlow test key,CN=Quenlow Test Signing")
        self.assertIn("signed and verified", signatures)
        self.assertNotIn(".quenlow-release-", "".join(os.listdir(self.project)))

    def test_a_second_run_writes_the_same_bytes(self):
        again = scripts_release(cwd=self.project)
        self.assertEqual(again.returncode, 0, again.stdout + again.stderr)
        self.assertNotIn("== lock\n", again.stdout, "a matching lock was made again")
        self.assertIn("== lock: pylock.toml is current: 3 distribution(s)\n", again.stdout)
        self.assertEqual(snapshot(self.dist), self.written)

    def test_the_zip_and_the_msi_run_as_a_user_would(self):
        for release in ("Probe-App-1.0-win64.zip", "Probe-App-1.0-win64.msi"):
            with self.subTest(release):
                temporary = tempfile.mkdtemp(dir=WORK)
                record = os.path.join(WORK, f"{release}.json")
                screenshot = os.path.join(WORK, f"{release}.png")
                # The ZIP's window stays until the run closes it after the
                # screenshot, long before its minute is up; the MSI's
                # application closes itself.
                shown = ["--screenshot", screenshot] if release.endswith(".zip") else []
                held = {"QUENLOW_TEST_HOLD_SECONDS": "60" if shown else "1"}
                ran = scripts_release("run", "--headless", *shown,
                                      os.path.join(self.dist, release),
                                      "C:\\a project.qlw", cwd=self.project,
                                      TMPDIR=temporary,
                                      QUENLOW_TEST_RECORD="Z:" + record.replace("/", "\\"),
                                      **held)
                self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
                if shown:
                    with open(screenshot, "rb") as picture:
                        self.assertEqual(picture.read(8), b"\x89PNG\r\n\x1a\n")
                with open(record, encoding="utf-8") as source:
                    found = json.load(source)
                self.assertEqual((found["pillow"], found["click"]), ("11.3.0", "8.1.8"))
                # The red Pillow drew, read back from Tk.
                self.assertEqual(found["pixel"], [230, 57, 70])
                folder = "\\users\\Public\\Quenlow\\" if release.endswith(".zip") \
                    else "\\AppData\\Local\\Programs\\Probe-App\\"
                self.assertIn(folder, found["executable"])
                self.assertEqual(os.listdir(temporary), [], "the display or prefix was left")

    def test_locked_after_a_changed_dependency_is_refused(self):
        project = os.path.join(WORK, "changed")
        shutil.copytree(self.project, project)
        set_dependencies(project, DEPENDENCIES + '    "colorama",\n')
        before = snapshot(project)
        refused = scripts_release("--locked", cwd=project)
        self.assertEqual(refused.returncode, 1, refused.stdout)
        self.assertIn("no longer matches", refused.stderr)
        self.assertEqual(snapshot(project), before)

    def test_a_wrong_pin_is_refused_and_nothing_is_written(self):
        project = os.path.join(WORK, "pinned")
        shutil.copytree(self.project, project, ignore=shutil.ignore_patterns("dist"))
        with open(os.path.join(project, "pyproject.toml"), "a") as out:
            out.write(f'sha256 = ["{"0" * 64}"]\n')
        before = snapshot(project)
        refused = scripts_release(cwd=project)
        self.assertEqual(refused.returncode, 1, refused.stdout)
        self.assertIn("the runtime stage failed", refused.stderr)
        self.assertNotIn("== package", refused.stdout)
        self.assertEqual(snapshot(project), before)

    def test_a_release_refused_at_its_start_stage_leaves_the_project_as_it_was(self):
        project = os.path.join(WORK, "ends-at-once")
        shutil.copytree(self.project, project, ignore=shutil.ignore_patterns("dist"))
        # A new lock is to be made: a refused release must not leave it.
        os.remove(os.path.join(project, "pylock.toml"))
        said = "the builder runs from the source tree"
        with open(os.path.join(project, "studio", "app.py"), "w") as app:
            app.write(f"print({said!r})\n")
        before = snapshot(project)
        ran = scripts_release(cwd=project)
        self.assertEqual(ran.returncode, 1, ran.stdout + ran.stderr)
        self.assertIn("== lock: done in", ran.stdout)
        self.assertRegex(ran.stdout, r"(?m)^== start: failed after \d+\.\d s$")
        self.assertIn("the start stage: the application ended before any window of it showed",
                      ran.stderr)
        self.assertIn("the start stage: an entry point that ends at once is the likely cause",
                      ran.stderr)
        self.assertIn(f"the start stage:   {said}", ran.stderr)
        self.assertNotIn("skip-start", ran.stderr)
        self.assertEqual(snapshot(project), before)

    def test_a_run_stopped_halfway_leaves_nothing(self):
        project = os.path.join(WORK, "stopped")
        shutil.copytree(self.project, project, ignore=shutil.ignore_patterns("dist"))
        before = snapshot(project)
        running = subprocess.Popen([os.path.join(RELEASE_ROOT, "scripts", "release")], cwd=project,
                                   env=dict(os.environ, QUENLOW_EXE=LAUNCHER),
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL, text=True)
        for line in running.stdout:
            if line.startswith("== package"):
                running.send_signal(signal.SIGTERM)
                break
        running.stdout.read()
        self.assertEqual(running.wait(timeout=120), 128 + signal.SIGTERM)
        self.assertEqual(snapshot(project), before)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
