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
import csv
import gzip
import io
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import tomllib
import unittest
import zipfile

import pki
import runtime_fixture as fixture
from harness import package, run_runtime, sha256_of, snapshot
from quenlow.assembly import requirements
from quenlow.runtime import cache_root, lock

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
    subprocess.run([sys.executable, "-m", "wheel", "pack", "-d", wheels, folder],
                   check=True, capture_output=True)


def build_schemes_wheel():
    """A wheel that carries a file in each of its schemes beside purelib,
    and a console entry point: as PyGlossary carries its resources."""
    name, version = "schemes", "1.0"
    folder = os.path.join(scratch, "wheel-sources", f"{name}-{version}")
    files = {f"{name}/__init__.py": "import sys, os\n"
                                    "DATA = os.path.join(sys.prefix, 'share', 'schemes')\n",
             f"{name}-{version}.data/data/share/{name}/words.txt": "the data\n",
             f"{name}-{version}.data/scripts/schemes-tool": "#!python\nprint('a tool')\n",
             f"{name}-{version}.data/headers/schemes.h": "#define SCHEMES 1\n",
             f"{name}-{version}.dist-info/METADATA":
                 f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n",
             f"{name}-{version}.dist-info/WHEEL":
                 "Wheel-Version: 1.0\nGenerator: quenlow-tests\nRoot-Is-Purelib: true\n"
                 "Tag: py3-none-any\n",
             f"{name}-{version}.dist-info/entry_points.txt":
                 "[console_scripts]\nschemes = schemes:main\n"}
    for relative, text in files.items():
        path = os.path.join(folder, *relative.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as out:
            out.write(text)
    subprocess.run([sys.executable, "-m", "wheel", "pack", "-d", wheels, folder],
                   check=True, capture_output=True)


def build_escaping_wheel():
    """A wheel one of whose files would be written above the runtime."""
    name, version = "escaping", "1.0"
    info = f"{name}-{version}.dist-info"
    files = {f"{name}/__init__.py": "", f"{name}-{version}.data/data/../../outside.txt": "x\n",
             f"{info}/METADATA": f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n",
             f"{info}/WHEEL": "Wheel-Version: 1.0\nGenerator: quenlow-tests\n"
                              "Root-Is-Purelib: true\nTag: py3-none-any\n"}
    record = "".join(f"{path},,\n" for path in files) + f"{info}/RECORD,,\n"
    with zipfile.ZipFile(os.path.join(wheels, f"{name}-{version}-py3-none-any.whl"), "w") as out:
        for path, text in {**files, f"{info}/RECORD": record}.items():
            out.writestr(path, text)


def build_sdist(name, version):
    """A source distribution only: nothing uv may use with wheels only."""
    data = f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n".encode()
    with tarfile.open(os.path.join(wheels, f"{name}-{version}.tar.gz"), "w:gz") as archive:
        member = tarfile.TarInfo(f"{name}-{version}/PKG-INFO")
        member.size = len(data)
        member.mtime = 1700000000
        archive.addfile(member, io.BytesIO(data))


# A PEP 517 backend of the sdist's own (backend-path), which needs no
# build dependency, so that the builds run offline: it writes one wheel
# tagged TAG, or fails as a compiled build whose compiler is missing.
BACKEND = """\
import base64, hashlib, os, zipfile
NAME, VERSION, TAG, FAIL = {name!r}, {version!r}, {tag!r}, {fail!r}


def digest(text):
    return base64.urlsafe_b64encode(hashlib.sha256(text.encode()).digest()).rstrip(b"=").decode()


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    if FAIL:
        raise SystemExit("error: command 'x86_64-linux-gnu-gcc' failed: No such file")
    info = f"{{NAME}}-{{VERSION}}.dist-info"
    files = {{f"{{NAME}}/__init__.py": "BUILT = True\\n",
             f"{{info}}/METADATA": f"Metadata-Version: 2.1\\nName: {{NAME}}\\nVersion: {{VERSION}}\\n",
             f"{{info}}/WHEEL": "Wheel-Version: 1.0\\nGenerator: fixture\\n"
                              f"Root-Is-Purelib: true\\nTag: {{TAG}}\\n"}}
    files[f"{{info}}/RECORD"] = "".join(f"{{path}},sha256={{digest(text)}},{{len(text)}}\\n"
                                      for path, text in files.items()) + f"{{info}}/RECORD,,\\n"
    wheel = f"{{NAME}}-{{VERSION}}-{{TAG}}.whl"
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel), "w") as out:
        for path, text in files.items():
            out.writestr(zipfile.ZipInfo(path, (1980, 1, 1, 0, 0, 0)), text)
    return wheel
"""


def build_buildable_sdist(name, version, tag="py3-none-any", fail=False, requires=()):
    """An sdist that uv can build into a wheel tagged `tag`, into `wheels`;
    its bytes the same on every run, so its SHA-256 is too."""
    files = {"pyproject.toml": "[build-system]\n"
                               f"requires = {json.dumps(list(requires))}\n"
                               'build-backend = "backend"\nbackend-path = ["."]\n'
                               f'[project]\nname = "{name}"\nversion = "{version}"\n',
             "PKG-INFO": f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n",
             "backend.py": BACKEND.format(name=name, version=version, tag=tag, fail=fail)}
    path = os.path.join(wheels, f"{name}-{version}.tar.gz")
    with open(path, "wb") as raw, gzip.GzipFile(fileobj=raw, mode="wb", mtime=0) as packed, \
            tarfile.open(fileobj=packed, mode="w") as archive:
        for relative, text in files.items():
            data = text.encode()
            member = tarfile.TarInfo(f"{name}-{version}/{relative}")
            member.size, member.mtime = len(data), 1700000000
            archive.addfile(member, io.BytesIO(data))
    return path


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
    build_schemes_wheel()
    build_escaping_wheel()
    build_buildable_sdist("puresource", "1.0")
    build_wheel("needspure", "1.0", ["puresource"])
    build_buildable_sdist("compiledsource", "1.0", tag=f"{TAG}-{TAG}-linux_x86_64")
    build_buildable_sdist("failingsource", "1.0", fail=True)
    build_buildable_sdist("unpinnedbackend", "1.0", requires=["pbr"])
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

    def add(self, requirements_file, out_name="runtime", wheel_folder=None, keep=()):
        out = os.path.join(self.work, out_name)
        return out, run_runtime("--runtime", runtime, "--requirements", requirements_file,
                                "--wheels", wheel_folder or wheels, "--out", out,
                                *[item for name in keep for item in ("--keep", name)])

    def packaged(self, runtime_folder, imports, *options):
        """(the archive, scripts/package's run) of `runtime_folder` with a
        studio whose app.py imports `imports`, compiled, as a release is by
        default: the runtime's CPython is this machine's."""
        studio = os.path.join(self.work, "studio")
        os.makedirs(studio)
        with open(os.path.join(studio, "app.py"), "w") as app:
            app.write(f"import {imports}\n")
        archive = os.path.join(self.work, "Quenlow.zip")
        return archive, package("--runtime", runtime_folder, "--studio", studio, "--out",
                                archive, "--compile-with", sys.executable, *options,
                                launcher=LAUNCHER)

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
        wheels_found, built, digest = lock.read(os.path.join(out, "pylock.toml"))
        self.assertEqual(built, {})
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
        archive, packaged = self.packaged(out, "appmain")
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
        recorded, _, _ = lock.read(os.path.join(out, "pylock.toml"))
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

    def source_lock(self, asked):
        """The project's lock of `asked`, as scripts/release makes it:
        source distributions allowed, their metadata built."""
        wanted = os.path.join(self.work, "wanted.in")
        with open(wanted, "w") as out:
            out.write("\n".join(asked) + "\n")
        made = os.path.join(self.work, "pylock.toml")
        ran = subprocess.run(
            [UV, "pip", "compile", wanted, "--format", "pylock.toml", "--quiet", "-o", made,
             *requirements.target_options(VERSION, wheels, os.path.join(self.work, "cache"),
                                          sources=True)],
            capture_output=True, text=True, timeout=300)
        return made, ran

    def test_a_pure_source_distribution_is_built_into_a_recorded_wheel(self):
        made, ran = self.source_lock(["needspure"])
        self.assertEqual(ran.returncode, 0, ran.stderr)
        sdist = os.path.join(wheels, "puresource-1.0.tar.gz")
        out, ran = self.add(made)
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        site = os.path.join(out, "Lib", "site-packages")
        with open(os.path.join(site, "puresource", "__init__.py")) as module:
            self.assertEqual(module.read(), "BUILT = True\n")
        with open(os.path.join(out, "pylock.toml"), "rb") as source:
            entry, = [package for package in tomllib.load(source)["packages"]
                      if package["name"] == "puresource"]
        wheel, = entry["wheels"]
        self.assertEqual(wheel["name"], "puresource-1.0-py3-none-any.whl")
        # Named, not located: the wheel was made here, the sdist's folder is this machine's.
        self.assertEqual(entry["sdist"], {"name": "puresource-1.0.tar.gz",
                                          "hashes": {"sha256": sha256_of(sdist)}})
        self.assertIn("built", entry["tool"]["quenlow"])
        wheels_found, built, _ = lock.read(os.path.join(out, "pylock.toml"))
        self.assertEqual(built, {("puresource", "1.0"): ("puresource-1.0.tar.gz",
                                                         sha256_of(sdist))})
        self.assertEqual(wheels_found[("puresource", "1.0")], wheel["hashes"]["sha256"])

        # The record and the bill of materials name the built wheel and its sdist.
        archive, packaged = self.packaged(out, "needspure, puresource")
        self.assertEqual(packaged.returncode, 0, packaged.stdout + packaged.stderr)
        with open(archive + ".buildinfo") as record:
            self.assertIn(f"Built-Wheel: {wheel['hashes']['sha256']} from {sha256_of(sdist)} "
                          "puresource-1.0.tar.gz\n", record.read())
        with open(archive + ".cdx.json") as source:
            component, = [component for component in json.load(source)["components"]
                          if component.get("purl") == "pkg:pypi/puresource@1.0"]
        self.assertEqual(component["hashes"], [{"alg": "SHA-256",
                                                "content": wheel["hashes"]["sha256"]}])
        ancestor, = component["pedigree"]["ancestors"]
        self.assertEqual(ancestor["hashes"], [{"alg": "SHA-256", "content": sha256_of(sdist)}])

    def test_a_source_distribution_that_is_not_pure_python_is_refused_by_name(self):
        cases = [
            ("compiledsource", f"the wheel built from it is compiledsource-1.0-{TAG}-{TAG}-"
                               "linux_x86_64.whl, not py3-none-any: it has compiled parts"),
            ("failingsource", "building its wheel here failed ("),
            # A backend that is not pinned with its hash never runs.
            ("unpinnedbackend", "no trusted hash was provided for: `pbr`"),
        ]
        for name, expected in cases:
            with self.subTest(name):
                sdist = os.path.join(wheels, f"{name}-1.0.tar.gz")
                made = os.path.join(self.work, f"{name}.pylock.toml")
                with open(made, "w") as out:
                    out.write(f'lock-version = "1.0"\n[[packages]]\nname = "{name}"\n'
                              f'version = "1.0"\nsdist = {{ url = "file://{sdist}", hashes = '
                              f'{{ sha256 = "{sha256_of(sdist)}" }} }}\n')
                os.rename(made, os.path.join(self.work, "pylock.toml"))
                out, ran = self.add(os.path.join(self.work, "pylock.toml"), f"out-{name}")
                self.assertEqual(ran.returncode, 1, ran.stdout + ran.stderr)
                self.assertNotIn("Traceback", ran.stderr)
                self.assertIn(f"{name} 1.0 is published as a source distribution only, and ",
                              ran.stderr)
                self.assertIn(expected, ran.stderr)
                self.assertIn(f"pip wheel {name}==1.0", ran.stderr)
                self.assertFalse(os.path.exists(out))
                built = os.path.join(cache_root(), "built-wheels", sha256_of(sdist))
                self.assertFalse(os.path.exists(built), "a refused build was kept")

    def test_an_sdist_that_is_not_the_locked_one_is_refused(self):
        sdist = os.path.join(wheels, "puresource-1.0.tar.gz")
        made = os.path.join(self.work, "pylock.toml")
        with open(made, "w") as out:
            out.write('lock-version = "1.0"\n[[packages]]\nname = "puresource"\n'
                      f'version = "1.0"\nsdist = {{ url = "file://{sdist}", hashes = '
                      f'{{ sha256 = "{"0" * 64}" }} }}\n')
        out, ran = self.add(made)
        self.assertEqual(ran.returncode, 1, ran.stdout + ran.stderr)
        self.assertIn(f"puresource 1.0's source distribution puresource-1.0.tar.gz has SHA-256 "
                      f"{sha256_of(sdist)}, not the lock's {'0' * 64}", ran.stderr)
        self.assertFalse(os.path.exists(out))

    def test_a_wheels_schemes_are_installed_where_windows_puts_them(self):
        pinned = pin(["schemes"], os.path.join(self.work, "schemes.txt"))
        out, ran = self.add(pinned)
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        self.assertEqual(snapshot(os.path.join(out, "share")),
                         {"schemes/": None, "schemes/words.txt": b"the data\n"})
        self.assertEqual(snapshot(os.path.join(out, "Include")),
                         {"schemes/": None, "schemes/schemes.h": b"#define SCHEMES 1\n"})
        site = os.path.join(out, "Lib", "site-packages")
        # A windowless application never runs its scripts: left out, entry
        # point and .data/scripts alike, and nothing of this machine's
        # layout below site-packages.
        self.assertFalse(os.path.exists(os.path.join(out, "Scripts")))
        for name in ("share", "bin", "include", "Scripts"):
            self.assertFalse(os.path.exists(os.path.join(site, name)), name)
        info = os.path.join(site, "schemes-1.0.dist-info")
        with open(os.path.join(info, "RECORD"), newline="") as source:
            listed = sorted(row[0] for row in csv.reader(source))
        self.assertEqual(listed, sorted([
            "../../Include/schemes/schemes.h", "../../share/schemes/words.txt",
            "schemes/__init__.py", "schemes-1.0.dist-info/METADATA",
            "schemes-1.0.dist-info/WHEEL", "schemes-1.0.dist-info/entry_points.txt",
            "schemes-1.0.dist-info/INSTALLER", "schemes-1.0.dist-info/REQUESTED",
            "schemes-1.0.dist-info/RECORD"]))
        with open(os.path.join(info, "INSTALLER")) as source:
            self.assertEqual(source.read(), "quenlow\n")

        # The packager and --stdlib-zip take the other schemes' files as
        # the distribution's, where the package finds them, unzipped.
        archive, packaged = self.packaged(out, "schemes", "--stdlib-zip")
        self.assertEqual(packaged.returncode, 0, packaged.stdout + packaged.stderr)
        self.assertNotIn("warning:", packaged.stderr)
        with zipfile.ZipFile(archive) as opened:
            names = opened.namelist()
        self.assertIn("runtime/share/schemes/words.txt", names)
        self.assertIn("runtime/Include/schemes/schemes.h", names)

    def test_kept_scripts_are_windows_launchers_that_the_release_signs(self):
        pinned = pin(["schemes"], os.path.join(self.work, "schemes.txt"))
        out, ran = self.add(pinned, keep=["scripts"])
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        scripts = os.path.join(out, "Scripts")
        self.assertEqual(sorted(os.listdir(scripts)), ["schemes-tool", "schemes.exe"])
        with open(os.path.join(scripts, "schemes.exe"), "rb") as source:
            launcher = source.read()
        self.assertEqual(launcher[:2], b"MZ")
        # The launcher finds python.exe beside its own folder, wherever the
        # runtime is unpacked or installed.
        self.assertIn(b"#!<launcher_dir>\\..\\python.exe\n", launcher)
        info = os.path.join(out, "Lib", "site-packages", "schemes-1.0.dist-info")
        with open(os.path.join(info, "RECORD"), newline="") as source:
            listed = [row[0] for row in csv.reader(source)]
        self.assertIn("../../Scripts/schemes.exe", listed)
        self.assertIn("../../Scripts/schemes-tool", listed)

        infrastructure = pki.Pki(os.path.join(self.work, "pki"))
        archive, packaged = self.packaged(
            out, "schemes", "--sign-runtime", "--sign-pkcs12", infrastructure.signer_p12,
            "--sign-password-file", infrastructure.password_file, "--sign-chain",
            infrastructure.root, "--stdlib-zip")
        self.assertEqual(packaged.returncode, 0, packaged.stdout + packaged.stderr)
        # Kept when the runtime was made, they stay: their RECORD names them.
        with zipfile.ZipFile(archive) as opened:
            self.assertIn("runtime/Scripts/schemes.exe", opened.namelist())
        with open(archive + ".buildinfo") as record:
            self.assertRegex(record.read(), r"Signed-File: [0-9a-f]{64} [0-9a-f]{64} [0-9a-f]{8} "
                                            r"runtime/Scripts/schemes\.exe\n")

    def test_a_wheel_that_would_write_outside_the_runtime_is_refused(self):
        wheel = os.path.join(wheels, "escaping-1.0-py3-none-any.whl")
        pinned = os.path.join(self.work, "escaping.txt")
        with open(pinned, "w") as out:
            out.write(f"escaping==1.0 --hash=sha256:{sha256_of(wheel)}\n")
        out, ran = self.add(pinned)
        self.assertEqual(ran.returncode, 1, ran.stdout + ran.stderr)
        self.assertIn("escaping-1.0-py3-none-any.whl holds escaping-1.0.data/data/../../"
                      "outside.txt, which would be written outside runtime/", ran.stderr)
        self.assertFalse(os.path.exists(out))
        self.assertFalse(os.path.exists(os.path.join(self.work, "outside.txt")))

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
