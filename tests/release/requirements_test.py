#!/usr/bin/python3
"""Tests scripts/runtime --requirements on a local index of small wheels
built here, resolved for the runtime's CPython on Windows x64 by the
pinned uv, offline (--wheels):

    requirements_test.py QUENLOW_EXE STANDIN_INTERPRETER

The index holds a dependency with a Windows-only marker, which must be
installed, one with a Linux-only marker, which must not, a native wheel
built only for Linux, a project with only a source distribution,
requirements that conflict, and two projects with more than one wheel for
the runtime (abi3 beside version-specific, pure beside binary), of which
the lock must record the one installed. Without PyPI and without uv in the cache the
test says why and exits with 77, which ctest shows as skipped.
"""
import io
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile

import runtime_fixture as fixture
from harness import package, run_runtime, sha256_of, snapshot
from release.assembly import requirements
from release.runtime import lock

LAUNCHER, STANDIN = (os.path.abspath(path) for path in sys.argv[1:3])

SKIPPED = 77
VERSION = fixture.PYTHON_VERSION
TAG = "cp%d%d" % sys.version_info[:2]
UV = None
scratch = wheels = runtime = None


def build_wheel(name, version, requires=(), tag="py3-none-any", module=None):
    """A wheel packed by `wheel pack` from a folder laid out here."""
    folder = os.path.join(scratch, "wheel-sources", f"{name}-{version}-{tag}")
    info = os.path.join(folder, f"{name}-{version}.dist-info")
    os.makedirs(info)
    package = os.path.join(folder, module or name)
    os.makedirs(package)
    with open(os.path.join(package, "__init__.py"), "w") as out:
        out.write(f"VERSION = {version!r}\nWHEEL_TAG = {tag!r}\n")
    with open(os.path.join(info, "METADATA"), "w") as out:
        out.write(f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\nLicense: MIT\n"
                  + "".join(f"Requires-Dist: {requirement}\n" for requirement in requires))
    with open(os.path.join(info, "WHEEL"), "w") as out:
        out.write(f"Wheel-Version: 1.0\nGenerator: quenlow-tests\n"
                  f"Root-Is-Purelib: {'true' if tag.endswith('-any') else 'false'}\nTag: {tag}\n")
    subprocess.run(["/usr/bin/python3", "-m", "wheel", "pack", "-d", wheels, folder],
                   check=True, capture_output=True)


def build_sdist(name, version):
    """A source distribution only: nothing uv may use with wheels only."""
    data = f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n".encode()
    with tarfile.open(os.path.join(wheels, f"{name}-{version}.tar.gz"), "w:gz") as archive:
        member = tarfile.TarInfo(f"{name}-{version}/PKG-INFO")
        member.size = len(data)
        member.mtime = 1700000000
        archive.addfile(member, io.BytesIO(data))


def setUpModule():
    global scratch, wheels, runtime, UV
    scratch = tempfile.mkdtemp(prefix="quenlow-requirements-test-")
    wheels = os.path.join(scratch, "wheels")
    os.makedirs(wheels)
    build_wheel("appmain", "1.0", ["shared>=1.0", 'winonly; sys_platform == "win32"',
                                   'linuxonly; sys_platform == "linux"'])
    for name in ("shared", "winonly", "linuxonly"):
        build_wheel(name, "1.0")
    build_wheel("wantsnewer", "1.0", ["shared>=2.0"])
    build_wheel("native", "1.0", tag=f"{TAG}-{TAG}-manylinux_2_17_x86_64")
    build_sdist("sourceonly", "1.0")
    # What a user asks for, two steps above a distribution with no wheel.
    build_wheel("needssource", "1.0", ["middle>=1.0"])
    build_wheel("middle", "1.0", ["sourceonly"])
    for tag in ("cp39-abi3-win_amd64", f"{TAG}-{TAG}-win_amd64"):
        build_wheel("dual", "1.0", tag=tag)
    for tag in ("py3-none-any", f"{TAG}-{TAG}-win_amd64"):
        build_wheel("mixed", "1.0", tag=tag)
    runtime = os.path.join(scratch, "runtime")
    os.makedirs(runtime)
    shutil.copy(STANDIN, os.path.join(runtime, "pythonw.exe"))
    fixture.coherent_runtime(runtime)
    shutil.rmtree(os.path.join(runtime, "Lib", "site-packages"))


def tearDownModule():
    shutil.rmtree(scratch, ignore_errors=True)


def pin(names, out):
    """The manual's one command: a plain list of names compiled, for the
    runtime's CPython on Windows x64, into a list pinned with hashes."""
    plain = out + ".in"
    with open(plain, "w") as source:
        source.write("\n".join(names) + "\n")
    ran = subprocess.run([UV, "pip", "compile", plain, "--python-platform",
                          requirements.WINDOWS_X64, "--python-version", VERSION,
                          "--only-binary", ":all:", "--generate-hashes", "--no-index",
                          "--find-links", wheels, "--offline", "--no-header", "-o", out,
                          "--cache-dir", os.path.join(scratch, "uv-cache")],
                         capture_output=True, text=True)
    assert ran.returncode == 0, ran.stderr
    return out


class Requirements(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(dir=scratch)

    def add(self, requirements_file, out_name="runtime", wheel_folder=None):
        out = os.path.join(self.work, out_name)
        return out, run_runtime("--runtime", runtime, "--requirements", requirements_file,
                                "--wheels", wheel_folder or wheels, "--out", out)

    def test_markers_are_evaluated_for_windows_and_the_wheels_are_recorded(self):
        pinned = pin(["appmain"], os.path.join(self.work, "requirements.txt"))
        out, ran = self.add(pinned)
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        self.assertIn("requirements: 3 distribution(s) for CPython", ran.stdout)
        site = os.path.join(out, "Lib", "site-packages")
        installed = sorted(name for name in os.listdir(site) if name.endswith(".dist-info"))
        # winonly is Windows-only: installed; linuxonly is Linux-only: not.
        self.assertEqual(installed, ["appmain-1.0.dist-info", "shared-1.0.dist-info",
                                     "winonly-1.0.dist-info"])
        wheels_found, digest = lock.read(os.path.join(out, "pylock.toml"))
        self.assertEqual(digest, sha256_of(pinned))
        self.assertEqual(wheels_found, {
            (name, "1.0"): sha256_of(os.path.join(wheels, f"{name}-1.0-py3-none-any.whl"))
            for name in ("appmain", "shared", "winonly")})
        # The runtime it was given is unchanged: a copy got the packages.
        self.assertFalse(os.path.exists(os.path.join(runtime, "Lib", "site-packages")))

        again, ran = self.add(pinned, "again")
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        self.assertEqual(snapshot(again), snapshot(out), "two runs from the same inputs differ")

        # The packager takes it without a warning, and records the wheels.
        studio = os.path.join(self.work, "studio")
        os.makedirs(studio)
        with open(os.path.join(studio, "app.py"), "w") as app:
            app.write("import appmain\n")
        archive = os.path.join(self.work, "Quenlow.zip")
        # Compiled, as a release is by default: the runtime's CPython is
        # this machine's.
        packaged = package("--runtime", out, "--studio", studio, "--out", archive,
                           "--compile-with", sys.executable, launcher=LAUNCHER)
        self.assertEqual(packaged.returncode, 0, packaged.stdout + packaged.stderr)
        self.assertNotIn("warning:", packaged.stderr)
        with open(archive + ".buildinfo") as record:
            self.assertIn(f"Requirements-SHA256: {sha256_of(pinned)}\n", record.read())
        with open(archive + ".cdx.json") as source:
            bom = json.load(source)
        listed = {component["purl"]: component.get("hashes") for component in bom["components"]
                  if component.get("purl", "").startswith("pkg:pypi/")}
        for name in ("appmain", "shared", "winonly"):
            self.assertEqual(listed[f"pkg:pypi/{name}@1.0"], [{"alg": "SHA-256", "content": (
                wheels_found[(name, "1.0")])}])
        with zipfile.ZipFile(archive) as opened:
            self.assertIn("runtime/pylock.toml", opened.namelist())

    def test_of_several_wheels_for_the_runtime_the_installed_one_is_recorded(self):
        # The installer prefers the version-specific wheel to abi3 and the
        # binary one to the pure one; a list pinned from an index holds the
        # hashes of both, and so the lock lists both.
        pinned = os.path.join(self.work, "requirements.txt")
        with open(pinned, "w") as out:
            for name, tags in (("dual", ("cp39-abi3-win_amd64", f"{TAG}-{TAG}-win_amd64")),
                               ("mixed", ("py3-none-any", f"{TAG}-{TAG}-win_amd64"))):
                out.write(f"{name}==1.0" + "".join(
                    f" --hash=sha256:{sha256_of(os.path.join(wheels, f'{name}-1.0-{tag}.whl'))}"
                    for tag in tags) + "\n")
        out, ran = self.add(pinned)
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        site = os.path.join(out, "Lib", "site-packages")
        recorded, _ = lock.read(os.path.join(out, "pylock.toml"))
        for name in ("dual", "mixed"):
            with self.subTest(name):
                with open(os.path.join(site, name, "__init__.py")) as source:
                    installed_tag = source.read().split("WHEEL_TAG = ")[1].strip().strip("'")
                self.assertEqual(installed_tag, f"{TAG}-{TAG}-win_amd64")
                self.assertEqual(recorded[(name, "1.0")], sha256_of(os.path.join(
                    wheels, f"{name}-1.0-{installed_tag}.whl")))
        with open(os.path.join(out, "pylock.toml"), "rb") as source:
            names = [wheel["name"] for package in requirements.tomllib.load(source)["packages"]
                     for wheel in package["wheels"]]
        self.assertEqual(names, [f"dual-1.0-{TAG}-{TAG}-win_amd64.whl",
                                 f"mixed-1.0-{TAG}-{TAG}-win_amd64.whl"])

    def test_bad_requirements_are_refused_by_name_and_nothing_is_written(self):
        good = pin(["appmain"], os.path.join(self.work, "good.txt"))
        with open(good) as source:
            text = source.read()
        shared_hash = sha256_of(os.path.join(wheels, "shared-1.0-py3-none-any.whl"))
        native = os.path.join(wheels, f"native-1.0-{TAG}-{TAG}-manylinux_2_17_x86_64.whl")

        def written(name, content):
            path = os.path.join(self.work, name)
            with open(path, "w") as out:
                out.write(content)
            return path

        cases = [
            ("a hash that does not match", text.replace(shared_hash, "0" * 64), "shared"),
            ("a requirement without a hash", text + "linuxonly==1.0\n", "linuxonly"),
            ("a file with no hashes at all", "appmain==1.0\nshared==1.0\nwinonly==1.0\n",
             "all requirements must have a hash"),
            ("no wheel for the runtime's tags",
             f"native==1.0 --hash=sha256:{sha256_of(native)}\n", "native"),
            ("only a source distribution", "sourceonly==1.0 --hash=sha256:"
             f"{sha256_of(os.path.join(wheels, 'sourceonly-1.0.tar.gz'))}\n",
             "sourceonly cannot be installed: sourceonly 1.0 is published as a source "
             "distribution only"),
            ("requirements that conflict", f"shared==1.0 --hash=sha256:{shared_hash}\n"
             "wantsnewer==1.0 --hash=sha256:"
             f"{sha256_of(os.path.join(wheels, 'wantsnewer-1.0-py3-none-any.whl'))}\n",
             "wantsnewer"),
        ]
        for number, (name, content, named) in enumerate(cases):
            with self.subTest(name):
                out, ran = self.add(written(f"case-{number}.txt", content), f"out-{number}")
                self.assertEqual(ran.returncode, 1, ran.stdout + ran.stderr)
                self.assertNotIn("Traceback", ran.stderr)
                self.assertIn("scripts/runtime: --requirements", ran.stderr)
                self.assertIn(named, ran.stderr)
                self.assertFalse(os.path.exists(out))
                self.assertEqual([entry for entry in os.listdir(self.work)
                                  if ".partial" in entry], [])

    def test_a_source_only_distribution_is_refused_by_the_name_asked_for(self):
        """Locking a project's dependencies: uv's words name the first
        distribution it met with no wheel; the refusal names the one the
        user asked for, the chain down to it and the way round."""
        asked = os.path.join(self.work, "asked.in")
        with open(asked, "w") as out:
            out.write("needssource\n")
        ran = subprocess.run(
            [UV, "pip", "compile", asked, "--format", "pylock.toml", "--quiet", "-o",
             os.path.join(self.work, "pylock.toml"),
             *requirements.target_options(VERSION, wheels, os.path.join(self.work, "cache"))],
            capture_output=True, text=True, timeout=300)
        self.assertNotEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        refusal = requirements.uv_refusal("locking the dependencies", ran)
        self.assertTrue(refusal.startswith(
            "locking the dependencies: needssource cannot be installed: needssource needs "
            "middle, middle needs sourceonly, and sourceonly 1.0 is published as a source "
            "distribution only"), refusal)
        self.assertIn("pip wheel sourceonly==1.0", refusal)
        self.assertIn("with --wheels", refusal)

    def test_options_that_cannot_go_together_are_refused(self):
        good = pin(["shared"], os.path.join(self.work, "shared.txt"))
        out = os.path.join(self.work, "out")
        cases = [
            (["--runtime", runtime, "--out", out], "give --requirements too"),
            (["--runtime", runtime, "--requirements", good, "--download", "3.13.9",
              "--out", out], "--runtime takes a runtime folder as it is"),
            (["--runtime", runtime, "--requirements", self.work + "/none.txt", "--out", out],
             "none.txt: no such file"),
            (["--runtime", self.work, "--requirements", good, "--out", out],
             "no pythonw.exe: not a runtime"),
            (["--runtime", runtime, "--requirements", good, "--wheels", self.work + "/none",
              "--out", out], "none: no such folder"),
        ]
        for arguments, expected in cases:
            with self.subTest(expected):
                ran = run_runtime(*arguments)
                self.assertEqual(ran.returncode, 1, ran.stdout + ran.stderr)
                self.assertIn(expected, ran.stderr)
                self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    UV, why_not = requirements.ensure_uv()
    if UV is None:
        print(f"skipped: {why_not}")
        sys.exit(SKIPPED)
    unittest.main(argv=sys.argv[:1], verbosity=2)
