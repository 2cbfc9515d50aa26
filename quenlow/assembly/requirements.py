"""The application's own packages, installed into the runtime's
Lib/site-packages for the runtime's exact interpreter: CPython X.Y.Z,
cp3XY, 64-bit Windows, whatever machine this runs on.

pip resolves for the machine it runs on: `pip download --platform
win_amd64` fetches Windows wheels, but still evaluates environment markers
for Linux, so `colorama; platform_system == "Windows"` under click is left
out without a word (pip issues 4304 and 13262). uv resolves for a target:
with --python-platform and --python-version its markers, tags and
Requires-Python are the target's. So uv does both steps here, the uv
that the tooling depends on (QUENLOW_UV names another):

  - `uv pip install --target` with --require-hashes and --only-binary
    :all:, which refuses, by name, a requirement without a hash, a wheel
    whose hash is not pinned, a package with no wheel for the target's
    tags (or only a source distribution: from a requirements file,
    nothing is built), and requirements that conflict;
  - `uv pip compile --format pylock.toml` for the same target, which lists
    every wheel of each package that fits the target, with its SHA-256.

A PEP 751 lock, as scripts/release writes it, may also name a package by
its source distribution alone: source_builds.py builds that into a wheel
when it is pure Python, and refuses it by name otherwise.

A lock lists wheels, and the installer picks one: an abi3 wheel beside a
version-specific one (cryptography), a pure wheel beside a binary one
(charset-normalizer). The wheel that was installed is the one whose tags
are those its dist-info's WHEEL file lists, and that one alone goes into
runtime/pylock.toml (PEP 751; quenlow/runtime/lock.py), with the
requirements file's own digest, for the bill of materials and the release
record.
"""
import functools
import importlib.metadata
import os
import pathlib
import re
import shutil
import tomllib

from packaging.tags import parse_tag
from packaging.utils import (InvalidWheelFilename, canonicalize_name, canonicalize_version,
                             parse_wheel_filename)

from .. import tools
from ..digest import sha256_of
from ..runtime import cache_root
from ..runtime.cpython_names import DIST_INFO_SUFFIX, LOCK
from ..runtime.site_packages import wheel_tags
from . import source_builds, wheel_install

HERE = os.path.dirname(os.path.abspath(__file__))
WINDOWS_X64 = "x86_64-pc-windows-msvc"
# Names a uv to run in place of the pinned one.
UV_VARIABLE = "QUENLOW_UV"
SHA256 = re.compile(r"sha256:([0-9a-fA-F]{64})")
# The folder of scratch that holds the wheels built from source distributions.
BUILT = "built-wheels"


@functools.lru_cache(maxsize=None)
def uv_version():
    """The version of the uv that ensure_uv gives ("0.13.15"), for the
    lock's record: the installed uv package's, or what $QUENLOW_UV says of
    itself ("unknown" when it says nothing that reads as one)."""
    if not os.environ.get(UV_VARIABLE):
        try:
            return importlib.metadata.version("uv")
        except importlib.metadata.PackageNotFoundError:
            return "unknown"
    ran = tools.run([os.environ[UV_VARIABLE], "--version"], "reading uv's version", tool="uv",
                    check=False)
    words = ran.stdout.split()
    return words[1] if ran.returncode == 0 and len(words) > 1 else "unknown"


def ensure_uv():
    """(path of the uv to run, None): $QUENLOW_UV when it is set, else the
    one the tooling depends on, installed beside it; or (None, why it
    cannot be had)."""
    named = os.environ.get(UV_VARIABLE)
    if named:
        if not os.path.isfile(named) or not os.access(named, os.X_OK):
            return None, f"{UV_VARIABLE}={named}: not a program that can be run"
        return named, None
    try:
        import uv
        return uv.find_uv_bin(), None
    except (ImportError, FileNotFoundError) as error:
        return None, (f"uv, which the tooling depends on, is not installed beside it ({error}); "
                      "install the tooling with its dependencies")


def ensure_installer():
    """(PyPA's installer, imported, None); or (None, why it cannot be had)."""
    try:
        import installer
        import installer.destinations
        import installer.sources
    except ImportError as error:
        return None, (f"PyPA's installer, which the tooling depends on, is not installed "
                      f"beside it ({error}); install the tooling with its dependencies")
    return installer, None


def uv_environment():
    """This process's environment for uv, without the user's UV_ and PIP_
    settings, which would change what it resolves."""
    return {name: value for name, value in os.environ.items()
            if not name.startswith(("UV_", "PIP_"))}


def target_options(version, wheels, cache, sources=False):
    """uv's options for the runtime's interpreter and where wheels come
    from: wheels only, or with `sources` source distributions too, whose
    metadata uv then reads by building them as source_builds.py allows."""
    options = ["--python-platform", WINDOWS_X64, "--python-version", version,
               *(source_builds.resolution_options() if sources else ["--only-binary", ":all:"]),
               "--cache-dir", cache, "--no-progress", "--color", "never"]
    if wheels:
        options += ["--offline", "--no-index", "--find-links", wheels]
    return options


# uv's words when wheels alone cannot meet a requirement: the distribution
# that has none, what depends on what along the way, and what was asked.
NAME = r"([A-Za-z0-9][A-Za-z0-9._-]*)"
NO_USABLE_WHEELS = re.compile(NAME + r"==(\S+) has no usable wheels")
DEPENDS_ON = re.compile(r"(?:all versions of |\b)" + NAME + r"(?:==\S+)? depends? on " + NAME)
REQUIRED = re.compile(r"you require " + NAME)


def uv_refusal(label, ran):
    """The lines of uv's error that say what is wrong, as refusals; a
    requirement that only a source distribution meets is named as the
    user asked for it, with the way round."""
    lines = [line.strip() for line in ran.stderr.splitlines()
             if line.strip() and not line.strip().startswith(("Resolved", "Prepared", "Using"))]
    text = " ".join(lines).replace("×", "").replace("╰─▶", "").strip() or "uv failed"
    text = " ".join(text.split())
    return source_only(label, text) or \
        f"{label}: uv: {text[len('error: '):] if text.startswith('error: ') else text}"


def source_only(label, text):
    """The refusal for uv's `text` when a distribution it needed has no
    wheel, only a source distribution: the chain from what the user asked
    for down to it, and the way round. None for any other failure."""
    found = NO_USABLE_WHEELS.search(text)
    if not found:
        return None
    name, version = found.groups()
    needed_by = {}
    for parent, child in DEPENDS_ON.findall(text):
        needed_by.setdefault(canonicalize_name(child), parent)
    asked = {canonicalize_name(required) for required in REQUIRED.findall(text)}
    chain = [name]
    while canonicalize_name(chain[-1]) not in asked and \
            canonicalize_name(chain[-1]) in needed_by and len(chain) < 20:
        chain.append(needed_by[canonicalize_name(chain[-1])])
    chain.reverse()
    path = "".join(f"{chain[number]} needs {chain[number + 1]}, "
                   for number in range(len(chain) - 1))
    subject = f"{chain[0]} cannot be installed: {path}and" if len(chain) > 1 else \
        f"{chain[0]} cannot be installed:"
    return (f"{label}: {subject} {name} {version} is published as a source distribution "
            "only, with no wheel for Windows x64 and this CPython, and nothing is built here; "
            f"build its wheel on Windows (pip wheel {name}=={version}) and give the folder "
            "that holds the wheels with --wheels (a project file's wheels key)")


def is_lock(path):
    """Whether `path` is named as a PEP 751 lock: pylock.toml or
    pylock.NAME.toml."""
    return re.fullmatch(r"pylock(\.[^.]+)?\.toml", os.path.basename(path)) is not None


def from_lock(path, scratch, uv, wheels, environment):
    """(lock, requirements file in `scratch`, {(name, version): Built},
    refusals): a PEP 751 lock read, and every wheel of it pinned by version
    and SHA-256 as a requirements file, which uv installs as it is,
    resolving nothing. uv installs a pylock.toml only for the interpreter
    it runs on, so the lock's target is given this way. A package with
    only a source distribution is built into a wheel (source_builds.py),
    put in scratch/BUILT for uv to find, and pinned by the built wheel's
    SHA-256."""
    label = f"--requirements {path}"
    try:
        with open(path, "rb") as source:
            lock = tomllib.load(source)
    except tomllib.TOMLDecodeError as error:
        return None, None, {}, [f"{label}: not a TOML file ({error})"]
    lines, refusals, built = [], [], {}
    base = os.path.dirname(os.path.abspath(path))
    for package in lock.get("packages", []):
        if source_builds.needs_building(package):
            made, refusal = source_builds.built(uv, package, wheels, label, environment, base,
                                                scratch)
            if refusal:
                refusals.append(refusal)
                continue
            os.makedirs(os.path.join(scratch, BUILT), exist_ok=True)
            shutil.copyfile(made.wheel, os.path.join(scratch, BUILT,
                                                     os.path.basename(made.wheel)))
            # A folder's package is locked without a version: its wheel has one.
            package.setdefault("version", made.version)
            for kind in ("archive", "vcs", "directory"):
                package.pop(kind, None)
            package["wheels"] = [{"name": os.path.basename(made.wheel),
                                  "hashes": {"sha256": made.wheel_sha256}}]
            built[(canonicalize_name(package["name"]),
                   canonicalize_version(str(package["version"])))] = made
        digests = [wheel.get("hashes", {}).get("sha256") for wheel in package.get("wheels") or []]
        if not digests or None in digests:
            refusals.append(f"{label}: {package.get('name')} {package.get('version')} has no "
                            "wheel with a SHA-256 in the lock, and no source distribution")
            continue
        hashes = " ".join(f"--hash=sha256:{digest}" for digest in digests)
        marker = f" ; {package['marker']}" if package.get("marker") else ""
        lines.append(f"{package['name']}=={package['version']}{marker} {hashes}")
    pinned = os.path.join(scratch, "requirements-of-the-lock.txt")
    with open(pinned, "w", encoding="utf-8") as out:
        out.write("".join(line + "\n" for line in lines))
    return lock, pinned, built, refusals


def install(requirements, target, version, wheels, scratch, runtime=None, keep_scripts=False):
    """(lock to write or None, refusals, report lines): the packages of
    `requirements` (a requirements file, or a pylock.toml) for CPython
    `version` on Windows x64, installed by uv into the folder `target` as
    it is; or, with `runtime`, checked and fetched by uv into `target`
    and then installed into `runtime` by CPython's nt scheme
    (wheel_install.py), the packages' scripts as launchers with
    `keep_scripts`, else left out."""
    uv, problem = ensure_uv()
    if problem:
        return None, [problem], []
    installer = None
    if runtime:
        installer, problem = ensure_installer()
        if problem:
            return None, [problem], []
    label = f"--requirements {requirements}"
    cache = os.path.join(cache_root(), "uv")
    options = target_options(version, wheels, cache)
    environment = uv_environment()
    lock, pinned_file, built, refusals = (
        from_lock(requirements, scratch, uv, wheels, environment) if is_lock(requirements)
        else (None, requirements, {}, []))
    if refusals:
        return None, refusals, []
    found_built = ["--find-links", os.path.join(scratch, BUILT)] if built else []
    ran = tools.run([uv, "pip", "install", "--target", target, "--require-hashes",
                     *(["--no-deps"] if lock else []), "-r", pinned_file, *options,
                     *found_built],
                    f"installing {label}", tool="uv", check=False, env=environment)
    if ran.returncode != 0:
        return None, [uv_refusal(label, ran)], []
    if lock is None:
        lock, problem = compile_lock(uv, requirements, options, environment, scratch, label)
        if problem:
            return None, [problem], []
    with open(pinned_file, encoding="utf-8") as source:
        pinned = {digest.lower() for digest in SHA256.findall(source.read())}
    document, refusals = recorded(lock, installed_tags(target), pinned, wheels, requirements,
                                  label, built)
    if refusals or not runtime:
        return document, refusals, []
    files = []
    made = {os.path.basename(item.wheel): item.wheel for item in built.values()}
    for package in document["packages"]:
        path, refusal = wheel_install.fetched(package["wheels"][0], wheels, made, label)
        if refusal:
            refusals.append(refusal)
        files.append(path)
    if refusals:
        return None, refusals, []
    refusals, lines = wheel_install.install_all(installer, files, runtime, scratch, label,
                                                keep_scripts)
    return (None if refusals else document), refusals, lines


def compile_lock(uv, requirements, options, environment, scratch, label):
    """(the lock uv makes of `requirements` for the target, None), or
    (None, refusal)."""
    compiled = os.path.join(scratch, LOCK)
    ran = tools.run([uv, "pip", "compile", requirements, "--format", "pylock.toml",
                     "--no-header", "-o", compiled, "--quiet", *options],
                    f"locking {label} for the record", tool="uv", check=False, env=environment)
    if ran.returncode != 0:
        return None, uv_refusal(label, ran)
    with open(compiled, "rb") as source:
        return tomllib.load(source), None


def installed_tags(folder):
    """{(canonical name, version): the set of tags in its WHEEL file} of the
    distributions installed in the site-packages `folder`."""
    found = {}
    for entry in sorted(os.listdir(folder)):
        if not entry.endswith(DIST_INFO_SUFFIX):
            continue
        distribution = importlib.metadata.PathDistribution(pathlib.Path(folder, entry))
        name = distribution.metadata.get("Name")
        if name:
            tags = [parse_tag(tag) for tag in wheel_tags(distribution)]
            found[(canonicalize_name(name), canonicalize_version(distribution.version))] = \
                set().union(*tags)
    return found


def installed_wheel(package, tags):
    """The one of the lock's wheels for `package` that was installed, the
    one whose file name's tags are `tags` (the dist-info's); or None."""
    matching = []
    for wheel in package.get("wheels") or []:
        try:
            found = parse_wheel_filename(wheel_install.file_name(wheel))[3]
        except InvalidWheelFilename:
            continue
        if found == tags:
            matching.append(wheel)
    return matching[0] if len(matching) == 1 else None


def recorded(lock, installed, pinned, wheels, requirements, label, built):
    """The lock as it goes into the runtime: for each package the wheel
    that was installed, its file name and SHA-256, and the requirements
    file's digest; refusals when that wheel cannot be told or is not one
    the file pins."""
    packages, refusals = [], []
    for package in lock.get("packages", []):
        key = (canonicalize_name(package.get("name", "")),
               canonicalize_version(str(package.get("version"))))
        chosen = installed_wheel(package, installed.get(key, set()))
        if chosen is None:
            listed = ", ".join(wheel_install.file_name(wheel) for wheel in package.get("wheels") or [])
            refusals.append(f"{label}: {package.get('name')} {package.get('version')}: which of "
                            f"its wheels was installed cannot be told from its dist-info's "
                            f"WHEEL tags (the lock lists {listed or 'none'})")
            continue
        wheel = dict(chosen)
        digest = wheel.get("hashes", {}).get("sha256")
        if digest is None and wheel.get("path") and wheels:
            digest = sha256_of(os.path.join(wheels, os.path.basename(wheel["path"])))
        if digest is None or digest.lower() not in pinned:
            refusals.append(f"{label}: the wheel of {package.get('name')} "
                            f"{package.get('version')} has a SHA-256 that the file does not pin")
            continue
        entry = {"name": package["name"], "version": package["version"]}
        if "marker" in package:
            entry["marker"] = package["marker"]
        # A local wheel is named, not located: its folder is this machine's.
        entry["wheels"] = [{"name": wheel_install.file_name(wheel),
                            **({"url": wheel["url"]} if wheel.get("url") else {}),
                            "hashes": {"sha256": digest.lower()}}]
        if key in built:
            entry.update(source_builds.lock_entry(built[key]))
        packages.append(entry)
    document = {"lock-version": lock.get("lock-version", "1.0"), "created-by": "quenlow",
                "packages": sorted(packages, key=lambda entry: entry["name"]),
                "tool": {"quenlow": {"requirements": os.path.basename(requirements),
                                     "requirements-sha256": sha256_of(requirements),
                                     "resolver": f"uv {uv_version()}"}}}
    return (None if refusals else document), refusals
