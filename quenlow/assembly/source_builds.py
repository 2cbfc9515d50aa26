"""Pure-Python source distributions, built here into wheels.

Some packages are published as a source distribution only (tkintertable
and ttkwidgets, which pygubu-designer's extra needs, are two). When its
code is pure Python, a wheel built from it is the same on any machine, so
it is built here rather than leaving the package out or backtracking to
an older release that happens not to need it:

  - the sdist comes by the URL the lock gives and must have the lock's
    SHA-256 (a local one, from the wheels folder, likewise);
  - uv builds it (PEP 517) in isolation, with the interpreter the
    tooling runs on and only the build backends pinned with their hashes in
    build-backends.txt, SOURCE_DATE_EPOCH fixed so the same sdist gives
    the same wheel's bytes;
  - the wheel is accepted only when it is tagged py3-none-any. An sdist
    whose build fails or gives any other tag has compiled parts, and is
    refused by name: a wheel for Windows cannot be compiled here.

Built wheels are kept in the cache under their sdist's SHA-256, so a
lock's check and the runtime's install build each sdist once.
"""
import dataclasses
import os
import shutil
import sys

from packaging.tags import Tag
from packaging.utils import InvalidWheelFilename, parse_wheel_filename

from .. import tools
from . import wheel_install
from ..digest import sha256_of
from ..runtime import cache_root, keep_in_cache

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD_BACKENDS = os.path.join(HERE, "build-backends.txt")
BUILD_PYTHON = sys.executable
PURE = Tag("py3", "none", "any")
# 1980-01-01, the earliest time a ZIP entry can hold.
SOURCE_DATE_EPOCH = "315532800"


@dataclasses.dataclass(frozen=True)
class Built:
    """A wheel built here from its source distribution."""
    name: str
    version: str
    sdist_name: str
    sdist_url: str | None
    sdist_sha256: str
    wheel: str          # the wheel's path, in the cache
    wheel_sha256: str


def resolution_options():
    """uv pip compile's options that let it read a source distribution's
    metadata, which runs its build: in isolation, with the pinned build
    backends alone, by the tooling's own interpreter."""
    return ["--python", BUILD_PYTHON, "--build-constraints", BUILD_BACKENDS,
            "--require-build-hashes", "--preview-features", "build-dependency-hashes"]


def needs_building(package):
    """Whether a lock's package has no wheel for the target, only an sdist."""
    return not package.get("wheels") and bool(package.get("sdist"))


def fetched_sdist(package, wheels, label):
    """(the sdist of the lock's `package` in the cache, checked against the
    lock's SHA-256, None), or (None, refusal)."""
    sdist = package["sdist"]
    name, version = package.get("name"), package.get("version")
    digest = (sdist.get("hashes") or {}).get("sha256", "").lower()
    file_name = wheel_install.file_name(sdist)
    if not digest or not file_name or "/" in file_name or file_name.startswith("."):
        return None, (f"{label}: {name} {version}'s source distribution has no SHA-256 or "
                      "no file name in the lock, so it cannot be checked")
    local = wheels and os.path.join(wheels, file_name)
    source = sdist.get("url") or (local if local and os.path.isfile(local) else None)
    if source is None:
        return None, (f"{label}: {name} {version}'s source distribution {file_name} is "
                      "neither at a URL nor in the wheels folder")
    return wheel_install.into_cache(source, digest,
                                    os.path.join(cache_root(), "sdists", digest, file_name),
                                    f"{name} {version}'s source distribution {file_name}", label)


def is_pure(wheel_name):
    try:
        tags = parse_wheel_filename(wheel_name)[3]
    except InvalidWheelFilename:
        return False
    return PURE in tags and all(tag.abi == "none" and tag.platform == "any" for tag in tags)


def compiled_refusal(label, name, version, why):
    return (f"{label}: {name} {version} is published as a source distribution only, and "
            f"{why}: it has compiled parts, and a wheel for Windows is not compiled here; "
            f"build its wheel on Windows (pip wheel {name}=={version}) and give the folder "
            "that holds the wheels with --wheels (a project file's wheels key)")


def built(uv, package, wheels, label, environment):
    """(Built, None) for the lock's sdist-only `package`, built here or
    taken from the cache, uv run in `environment`; or (None, refusal)."""
    name, version = package.get("name"), package.get("version")
    sdist, refusal = fetched_sdist(package, wheels, label)
    if refusal:
        return None, refusal
    digest = sha256_of(sdist)
    folder = os.path.join(cache_root(), "built-wheels", digest)
    made = sorted(entry for entry in os.listdir(folder) if entry.endswith(".whl")) \
        if os.path.isdir(folder) else []
    if not made:
        partial = f"{folder}.partial-{os.getpid()}"
        try:
            ran = tools.run([uv, "build", sdist, "--wheel", "--out-dir", partial,
                             "--build-constraints", BUILD_BACKENDS, "--require-hashes",
                             "--python", BUILD_PYTHON, "--no-python-downloads", "--no-config",
                             "--cache-dir", os.path.join(cache_root(), "uv"), "--color", "never"],
                            f"building {name} {version}'s wheel from its source distribution",
                            tool="uv", check=False,
                            env={**environment, "SOURCE_DATE_EPOCH": SOURCE_DATE_EPOCH})
            made = sorted(entry for entry in os.listdir(partial) if entry.endswith(".whl")) \
                if os.path.isdir(partial) else []
            if ran.returncode != 0 or len(made) != 1:
                why = " ".join(tools.last_lines(ran.stderr).split()) or "uv built no wheel"
                return None, compiled_refusal(label, name, version,
                                              f"building its wheel here failed ({why})")
            if not is_pure(made[0]):
                return None, compiled_refusal(label, name, version,
                                              f"the wheel built from it is {made[0]}, not "
                                              "py3-none-any")
            keep_in_cache(partial, folder, lambda: os.path.isdir(folder))
        finally:
            shutil.rmtree(partial, ignore_errors=True)
        made = sorted(entry for entry in os.listdir(folder) if entry.endswith(".whl"))
    wheel = os.path.join(folder, made[0])
    return Built(name, version, os.path.basename(sdist), package["sdist"].get("url"), digest,
                 wheel, sha256_of(wheel)), None


def build_all(uv, lock, wheels, label, environment):
    """([Built], refusals) for every sdist-only package of `lock`."""
    found, refusals = [], []
    for package in lock.get("packages", []):
        if needs_building(package):
            made, refusal = built(uv, package, wheels, label, environment)
            if refusal:
                refusals.append(refusal)
            else:
                found.append(made)
    return found, refusals


def lock_entry(made):
    """The runtime lock's entry for a package built here: the wheel by
    name and SHA-256, the sdist it came from, and that it was built."""
    # A local sdist is named, not located: its folder is this machine's.
    located = made.sdist_url and not made.sdist_url.startswith("file:")
    return {"sdist": {"name": made.sdist_name, **({"url": made.sdist_url} if located else {}),
                      "hashes": {"sha256": made.sdist_sha256}},
            "wheels": [{"name": os.path.basename(made.wheel),
                        "hashes": {"sha256": made.wheel_sha256}}],
            "tool": {"quenlow": {"built": "from its source distribution, by uv build in "
                                          "isolation"}}}
