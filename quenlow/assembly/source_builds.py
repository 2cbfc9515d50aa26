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

A package that the lock takes from where the project names it, not from
an index, is built or taken the same way, each pinned as the lock says:

  - an archive (`name @ https://…/x.whl`, `name @ file:///…/x.tar.gz`):
    fetched and checked against the lock's SHA-256; a wheel is taken as it
    is, an sdist built as above;
  - a Git repository (`name @ git+https://…@TAG`, `git+file://`): cloned
    at the lock's commit-id, the one the tag named when it was locked, and
    built from that commit (kept in the cache under the URL and commit);
  - a folder (`name @ file:///…/folder`, or the project itself): copied
    and built afresh each time, as its files may have changed since.

Every wheel built here must be py3-none-any too (a wheel named by its
URL is taken as it is, and uv installs it only if it fits Windows x64 and
the runtime's CPython). A relative path in the lock is
relative to the folder that holds it (PEP 751), or to `base` when given.
"""
import dataclasses
import hashlib
import os
import shutil
import sys
import tempfile

from packaging.tags import Tag
from packaging.utils import InvalidWheelFilename, canonicalize_name, parse_wheel_filename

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
    # Where a package the lock takes from elsewhere than an index came
    # from, in words ("Git file:///… at 820d016b…"); None for an sdist.
    origin: str | None = None


def resolution_options():
    """uv pip compile's options that let it read a source distribution's
    metadata, which runs its build: in isolation, with the pinned build
    backends alone, by the tooling's own interpreter."""
    return ["--python", BUILD_PYTHON, "--build-constraints", BUILD_BACKENDS,
            "--require-build-hashes", "--preview-features", "build-dependency-hashes"]


# Parts of a folder that a build never reads, left out of its copy.
NOT_COPIED = (".git", ".hg", ".venv", "dist", "start", "__pycache__")
# Top-level names of a folder's copy that the release itself stages there.
STAGED_PREFIX = ".quenlow-release-"


def needs_building(package):
    """Whether a lock's package has no wheel for the target: only an sdist,
    or an archive, a Git repository or a folder."""
    return not package.get("wheels") and any(
        package.get(kind) for kind in ("sdist", "archive", "vcs", "directory"))


def local_path(path, base):
    """A lock's `path`, made absolute against `base`."""
    return os.path.normpath(path if os.path.isabs(path) else os.path.join(base, path))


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


def kept_wheel(folder):
    """The wheel that an earlier build kept in the cache's `folder`, or None."""
    made = sorted(entry for entry in os.listdir(folder) if entry.endswith(".whl")) \
        if os.path.isdir(folder) else []
    return os.path.join(folder, made[0]) if made else None


def built_wheel(uv, source, folder, what, refused, environment, keep=True):
    """(the one wheel that uv built from `source`, an sdist or a folder,
    into `folder`, None), taken from there when it is already built and
    `keep`; or (None, refusal). `refused(why)` words a refusal."""
    kept = kept_wheel(folder) if keep else None
    if kept:
        return kept, None
    partial = f"{folder}.partial-{os.getpid()}"
    try:
        ran = tools.run([uv, "build", source, "--wheel", "--out-dir", partial,
                         "--build-constraints", BUILD_BACKENDS, "--require-hashes",
                         "--python", BUILD_PYTHON, "--no-python-downloads", "--no-config",
                         "--cache-dir", os.path.join(cache_root(), "uv"), "--color", "never"],
                        f"building {what}'s wheel", tool="uv", check=False,
                        env={**environment, "SOURCE_DATE_EPOCH": SOURCE_DATE_EPOCH})
        made = sorted(entry for entry in os.listdir(partial) if entry.endswith(".whl")) \
            if os.path.isdir(partial) else []
        if ran.returncode != 0 or len(made) != 1:
            why = " ".join(tools.last_lines(ran.stderr).split()) or "uv built no wheel"
            return None, refused(f"building its wheel here failed ({why})")
        if not is_pure(made[0]):
            return None, refused(f"the wheel built from it is {made[0]}, not py3-none-any")
        if keep:
            keep_in_cache(partial, folder, lambda: os.path.isdir(folder))
        else:
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(os.path.dirname(folder), exist_ok=True)
            os.replace(partial, folder)
    finally:
        shutil.rmtree(partial, ignore_errors=True)
    return kept_wheel(folder), None


def built(uv, package, wheels, label, environment, base=None, scratch=None):
    """(Built, None) for the lock's `package` that has no wheel for the
    target, built here or taken from the cache, uv run in `environment`;
    or (None, refusal). `base` is the folder the lock's relative paths are
    relative to; `scratch` where a folder is copied and built."""
    if package.get("archive"):
        return from_archive(uv, package, label, environment, base)
    if package.get("vcs"):
        return from_git(uv, package, label, environment)
    if package.get("directory"):
        return from_folder(uv, package, label, environment, base, scratch)
    name, version = package.get("name"), package.get("version")
    sdist, refusal = fetched_sdist(package, wheels, label)
    if refusal:
        return None, refusal
    digest = sha256_of(sdist)
    wheel, refusal = built_wheel(
        uv, sdist, os.path.join(cache_root(), "built-wheels", digest),
        f"{name} {version}", lambda why: compiled_refusal(label, name, version, why),
        environment)
    if refusal:
        return None, refusal
    return Built(name, version, os.path.basename(sdist), package["sdist"].get("url"), digest,
                 wheel, sha256_of(wheel)), None


def wheel_version(wheel):
    return str(parse_wheel_filename(os.path.basename(wheel))[1])


def named_refusal(label, name, where, why):
    return (f"{label}: {name}, from {where}: {why}, so it has compiled parts or a build "
            "this tool cannot pin, and nothing is compiled for Windows here; build its wheel "
            "on Windows and name that wheel instead")


def from_archive(uv, package, label, environment, base):
    """A package the lock takes from an archive: a wheel checked against the
    lock's SHA-256 and taken as it is, or an sdist built."""
    archive, name = package["archive"], package.get("name")
    digest = (archive.get("hashes") or {}).get("sha256", "").lower()
    source = archive.get("url") or (archive.get("path") and local_path(archive["path"], base))
    if not digest or not source:
        return None, (f"{label}: {name}'s archive has no SHA-256 or no URL or path in the "
                      "lock, so it cannot be checked")
    file_name = os.path.basename(source.split("?")[0].split("#")[0])
    cached, refusal = wheel_install.into_cache(
        source[len("file://"):] if source.startswith("file://") else source, digest,
        os.path.join(cache_root(), "archives", digest, file_name),
        f"{name}'s archive {file_name}", label)
    if refusal:
        return None, refusal
    where = archive.get("url") or file_name
    # A wheel that the release built from a folder before this stage says so.
    told = (package.get("tool") or {}).get("quenlow", {}).get("from")
    if file_name.endswith(".whl"):
        # Taken as it is: uv installs it only where its tags fit the target.
        return Built(name, wheel_version(cached), file_name, None, digest, cached, digest,
                     origin=told or f"the wheel {where}"), None
    wheel, refusal = built_wheel(
        uv, cached, os.path.join(cache_root(), "built-wheels", digest), f"{name}",
        lambda why: named_refusal(label, name, where, why), environment)
    if refusal:
        return None, refusal
    return Built(name, wheel_version(wheel), file_name, archive.get("url"), digest, wheel,
                 sha256_of(wheel), origin=f"the source distribution {where}"), None


def from_git(uv, package, label, environment):
    """A package the lock takes from a Git repository at its commit-id."""
    vcs, name = package["vcs"], package.get("name")
    url, commit = vcs.get("url"), vcs.get("commit-id")
    if vcs.get("type") != "git" or not url or not commit:
        return None, (f"{label}: {name} comes from a {vcs.get('type')} repository with no "
                      "commit pinned in the lock; name a Git repository at a tag or commit "
                      "(name @ git+https://…@TAG)")
    where = f"Git {url} at {commit[:12]}"
    key = hashlib.sha256(f"{url}\0{commit}".encode()).hexdigest()
    folder = os.path.join(cache_root(), "built-wheels", f"git-{key}")
    refused = lambda why: named_refusal(label, name, where, why)  # noqa: E731
    wheel = kept_wheel(folder)
    if wheel is None:
        with tempfile.TemporaryDirectory(prefix="quenlow-git-") as work:
            clone = os.path.join(work, "source")
            ran = tools.run(["git", "clone", "--quiet", "--no-checkout", url, clone],
                            f"cloning {name} from {url}", check=False)
            checked_out = ran.returncode == 0 and tools.run(
                ["git", "-C", clone, "checkout", "--quiet", commit],
                f"checking out {name}'s commit {commit}", check=False).returncode == 0
            if not checked_out:
                return None, (f"{label}: {name}: {url} cannot be cloned at the locked commit "
                              f"{commit} ({tools.last_lines(ran.output) or 'not found'})")
            subdirectory = vcs.get("subdirectory")
            source = os.path.join(clone, subdirectory) if subdirectory else clone
            wheel, refusal = built_wheel(uv, source, folder, name, refused, environment)
            if refusal:
                return None, refusal
    return Built(name, wheel_version(wheel), os.path.basename(wheel), None, commit, wheel,
                 sha256_of(wheel), origin=where), None


def copy_of_folder(folder, scratch):
    """`folder` copied into `scratch` for a build, without what a build
    never reads: a setuptools build writes build/ and *.egg-info/ into the
    folder it builds, and the developer's own folder is theirs."""
    copy = tempfile.mkdtemp(prefix="folder-", dir=scratch)

    def left_out(parent, names):
        top = os.path.normpath(parent) == os.path.normpath(folder)
        return [name for name in names if name in NOT_COPIED
                or (top and (name.startswith(STAGED_PREFIX) or name == "pylock.toml"))]
    source = os.path.join(copy, os.path.basename(folder) or "source")
    shutil.copytree(folder, source, ignore=left_out, symlinks=True)
    return source


def from_folder(uv, package, label, environment, base, scratch):
    """A package the lock takes from a folder: built afresh from a copy."""
    name = package.get("name")
    folder = local_path(package["directory"].get("path", ""), base)
    where = f"the folder {os.path.basename(folder)}"
    if not os.path.isfile(os.path.join(folder, "pyproject.toml")) and \
            not os.path.isfile(os.path.join(folder, "setup.py")):
        return None, f"{label}: {name}: {folder} holds no pyproject.toml or setup.py to build"
    work = tempfile.mkdtemp(prefix="quenlow-folder-", dir=scratch)
    try:
        source = copy_of_folder(folder, work)
        wheel, refusal = built_wheel(uv, source, os.path.join(work, "wheel"), name,
                                     lambda why: named_refusal(label, name, where, why),
                                     environment, keep=False)
        if refusal:
            return None, refusal
        kept = os.path.join(cache_root(), "built-wheels", "folders", sha256_of(wheel),
                            os.path.basename(wheel))
        os.makedirs(os.path.dirname(kept), exist_ok=True)
        shutil.copyfile(wheel, kept)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    found = canonicalize_name(parse_wheel_filename(os.path.basename(kept))[0])
    if name and found != canonicalize_name(name):
        return None, f"{label}: {folder} builds {found}, not {name}"
    return Built(name or found, wheel_version(kept), os.path.basename(kept), None,
                 sha256_of(kept), kept, sha256_of(kept), origin=where), None


def build_all(uv, lock, wheels, label, environment, base=None, scratch=None):
    """([Built], refusals) for every package of `lock` with no wheel for
    the target."""
    found, refusals = [], []
    for package in lock.get("packages", []):
        if needs_building(package):
            made, refusal = built(uv, package, wheels, label, environment, base, scratch)
            if refusal:
                refusals.append(refusal)
            else:
                found.append(made)
    return found, refusals


def lock_entry(made):
    """The runtime lock's entry for a package built here: the wheel by
    name and SHA-256, the sdist it came from, and that it was built; or,
    for one from an archive, a repository or a folder, where it came from."""
    if made.origin is not None:
        return {"wheels": [{"name": os.path.basename(made.wheel),
                            "hashes": {"sha256": made.wheel_sha256}}],
                "tool": {"quenlow": {"from": made.origin}}}
    # A local sdist is named, not located: its folder is this machine's.
    located = made.sdist_url and not made.sdist_url.startswith("file:")
    return {"sdist": {"name": made.sdist_name, **({"url": made.sdist_url} if located else {}),
                      "hashes": {"sha256": made.sdist_sha256}},
            "wheels": [{"name": os.path.basename(made.wheel),
                        "hashes": {"sha256": made.wheel_sha256}}],
            "tool": {"quenlow": {"built": "from its source distribution, by uv build in "
                                          "isolation"}}}
