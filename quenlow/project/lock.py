"""The project's pylock.toml (PEP 751), beside its project file: the
dependencies locked by the pinned uv for the chosen CPython on Windows
x64, each wheel with its SHA-256, and for a package published as a
source distribution only, that sdist with its SHA-256 (quenlow/assembly/
requirements.py installs from it; source_builds.py builds such a
package into a wheel, and refuses it by name unless it is pure Python).

The lock records what its resolution depended on in its [tool.quenlow]
table: the project's name (uv takes a dependency of that name for the
project itself), the CPython line, the dependencies and the wheels
folder. A lock whose record differs from the project file no longer
matches; scripts/release locks again, unless --locked is given, which
refuses it as `uv sync --locked` does.

A new lock is checked before it is written: every dependency that applies
to CPython on Windows x64 must be among its packages, an extra that the
locked version lacks is refused (uv only warns of it), and each sdist
must build into a py3-none-any wheel. uv's other warnings are handed on,
and so is each top-level dependency taken older than its newest release
for the target, with why.

A dependency that the project names by its place rather than from an
index is locked as uv locks it: a Git repository with the commit its tag
named (vcs), an archive with its SHA-256 (archive), a folder by its path
(directory). uv writes a relative path relative to the lock it writes, a
scratch file here; each is made relative to the project file, where the
lock goes, so the lock works in another clone and holds no path of a
temporary folder.

A project that is its own package ([build-system]) is built into a wheel
from its folder for each release (for_runtime), as a folder dependency
is, and installed with its dependencies: a change to its code needs no
new lock.
"""
import os
import re
import shutil
import tomllib

import tomli_w
from packaging.requirements import Requirement
from packaging.utils import canonicalize_name
from packaging.version import InvalidVersion, Version

from ..refusal import Refusal
from .. import tools
from ..assembly import requirements, source_builds
from ..runtime import cache_root, site_packages

MATCHES, MISSING, STALE = "matches", "missing", "no longer matches"


def state(project):
    """MATCHES, MISSING or STALE, with the reason for STALE."""
    if not project.dependencies:
        return MATCHES, None
    if not os.path.isfile(project.lock):
        return MISSING, None
    try:
        with open(project.lock, "rb") as source:
            recorded = tomllib.load(source).get("tool", {}).get("quenlow", {})
    except (tomllib.TOMLDecodeError, UnicodeDecodeError):
        return STALE, f"{project.lock} is not a TOML file"
    if recorded.get("python") != project.python:
        return STALE, f"it is for python {recorded.get('python')}, the project's is {project.python}"
    if recorded.get("dependencies") != list(project.dependencies):
        return STALE, "the project's dependencies changed since it was made"
    if "name" not in recorded:
        return STALE, "it does not record the project's name, which its resolution depends on"
    if recorded.get("name") != (project.name or ""):
        return STALE, (f"it was made for the project {recorded.get('name')!r}, this one is "
                       f"{project.name!r}")
    if recorded.get("wheels") != wheels_of(project):
        return STALE, "the project's wheels folder changed since it was made"
    return MATCHES, None


def count(project):
    """How many distributions the project's pylock.toml pins."""
    with open(project.lock, "rb") as source:
        return len(tomllib.load(source).get("packages", []))


def wheels_of(project):
    """The wheels folder the resolution read, as the lock records it."""
    wheels = project.values.get("wheels")
    return os.path.relpath(wheels, project.folder) if wheels else None


# uv's words about the interpreter it would build source distributions
# with, when it is not given one: source_builds.py always gives it the
# tooling's own, so these would only mislead.
BUILD_INTERPRETER = re.compile(r"will be used to build dependencies instead|"
                               r"managed Python download is available")
# uv's warning for an extra the chosen version does not have.
MISSING_EXTRA = re.compile(r"The package (\S+?)==(\S+) does not have an extra named (\S+)")


def windows_environment(python):
    """PEP 508's marker variables of CPython `python` (X.Y, as X.Y.0, or
    X.Y.Z) on Windows x64, as the runtime's packages are judged."""
    return site_packages.marker_environment(python if python.count(".") == 2
                                            else f"{python}.0")


def problems_of(project, document, warnings):
    """What is wrong with a new lock: each dependency for CPython on
    Windows x64 that it lacks, and each extra its version lacks."""
    found = []
    locked = {canonicalize_name(package.get("name", "")): package.get("version")
              for package in document.get("packages", [])}
    environment = windows_environment(project.python)
    for item in project.dependencies:
        requirement = Requirement(item)
        if requirement.marker is not None and not requirement.marker.evaluate(environment):
            continue
        if canonicalize_name(requirement.name) not in locked:
            found.append(f"the lock lacks {requirement.name}, a dependency ({item!r}) for "
                         f"CPython {project.python} on Windows x64: the release would ship "
                         "without it")
    for warning in warnings:
        missing = MISSING_EXTRA.search(warning)
        if missing:
            name, version, extra = missing.groups()
            found.append(f"the lock took {name} {version}, which has no extra {extra!r}: "
                         f"none of the packages that extra names would be in the release "
                         f"(uv: {warning})")
    return found


def check(project, locked, upgrade):
    """Whether the lock is to be made (True) or used as it is (False);
    refuses, before any work, what --locked does not allow."""
    found, why = state(project)
    if locked and upgrade:
        raise Refusal("--locked uses the lock as it is and --upgrade makes it again: "
                             "give one")
    if not project.dependencies:
        return False
    if locked and found != MATCHES:
        raise Refusal(f"--locked: {project.lock} "
                             + ("is missing" if found == MISSING else
                                f"no longer matches {project.file}: {why}")
                             + "; run scripts/release without --locked to lock again")
    return upgrade or found != MATCHES


def newest_for_the_target(uv, requirement, options, environment, scratch):
    """The newest version of `requirement`'s distribution, within its
    specifier, that fits the target; None when uv finds none."""
    wanted = os.path.join(scratch, "newest.in")
    with open(wanted, "w", encoding="utf-8") as out:
        out.write(f"{requirement.name}{requirement.specifier}\n")
    found = os.path.join(scratch, "newest.txt")
    ran = tools.run([uv, "pip", "compile", wanted, "--no-deps", "--no-header", "--quiet",
                     "-o", found, *options], f"finding the newest {requirement.name}",
                    tool="uv", check=False, env=environment)
    if ran.returncode != 0 or not os.path.isfile(found):
        return None
    with open(found, encoding="utf-8") as source:
        for line in source:
            name, _, version = line.split(";")[0].split("#")[0].strip().partition("==")
            if canonicalize_name(name) == canonicalize_name(requirement.name) and version:
                return version.strip()
    return None


def why_not_newest(uv, requirement, newest, options, environment, scratch):
    """Why the lock cannot take `newest` of `requirement`: the project's
    other dependencies when it resolves alone, else uv's words."""
    wanted = os.path.join(scratch, "why.in")
    extras = f"[{','.join(sorted(requirement.extras))}]" if requirement.extras else ""
    with open(wanted, "w", encoding="utf-8") as out:
        out.write(f"{requirement.name}{extras}=={newest}\n")
    ran = tools.run([uv, "pip", "compile", wanted, "--no-header", "--quiet", "-o",
                     os.path.join(scratch, "why.txt"), *options],
                    f"trying {requirement.name} {newest}", tool="uv", check=False,
                    env=environment)
    if ran.returncode == 0:
        return "the project's other dependencies hold it back"
    return requirements.uv_refusal(f"{requirement.name} {newest}", ran)


def older_than_newest(uv, project, document, options, environment, scratch):
    """[warning] for each top-level dependency that the lock took older
    than its newest release for the target, with both versions and why."""
    locked = {canonicalize_name(package.get("name", "")): package.get("version")
              for package in document.get("packages", [])}
    environment_of_target = windows_environment(project.python)
    found = []
    for item in project.dependencies:
        requirement = Requirement(item)
        if requirement.marker is not None and \
                not requirement.marker.evaluate(environment_of_target):
            continue
        taken = locked.get(canonicalize_name(requirement.name))
        newest = newest_for_the_target(uv, requirement, options, environment, scratch)
        if taken is None or newest is None:
            continue
        try:
            if Version(newest) <= Version(taken):
                continue
        except InvalidVersion:
            continue
        found.append(f"{requirement.name} is locked at {taken}, not the newest {newest}: "
                     + why_not_newest(uv, requirement, newest, options, environment, scratch))
    return found


# The keys of a lock's package that name a file or folder by its path.
PATH_HOLDERS = ("archive", "directory", "sdist")


def rebased(document, written_in, folder=None):
    """`document`'s relative paths, written relative to `written_in` (where
    uv wrote the lock), made relative to `folder` (where it goes), or
    absolute without one; an absolute path, as the project file gave it,
    is kept."""
    for package in document.get("packages", []):
        holders = [package.get(key) for key in PATH_HOLDERS] + list(package.get("wheels") or [])
        for holder in holders:
            if isinstance(holder, dict) and isinstance(holder.get("path"), str) and \
                    not os.path.isabs(holder["path"]):
                absolute = os.path.normpath(os.path.join(written_in, holder["path"]))
                holder["path"] = absolute if folder is None else \
                    os.path.relpath(absolute, folder).replace(os.sep, "/")
    return document


def described(package):
    """A locked package as the summary names it: its version, and where a
    package from elsewhere than an index came from."""
    shown = f"{package['name']} {package.get('version', '')}".strip()
    if package.get("vcs"):
        vcs = package["vcs"]
        return f"{shown} (Git {vcs.get('url')} at {str(vcs.get('commit-id'))[:12]})"
    if package.get("archive"):
        archive = package["archive"]
        return f"{shown} ({archive.get('url') or archive.get('path')})"
    if package.get("directory"):
        return f"{shown} (the folder {package['directory'].get('path')}, built at release)"
    return shown


def unpinned(document):
    """What in a new lock is not pinned: a repository with no commit, an
    archive with no SHA-256."""
    found = []
    for package in document.get("packages", []):
        vcs, archive = package.get("vcs"), package.get("archive")
        if vcs and (vcs.get("type") != "git" or not vcs.get("commit-id")):
            found.append(f"{package.get('name')} comes from a {vcs.get('type')} repository "
                         "that the lock holds at no commit; name a Git repository at a tag "
                         "or commit (name @ git+https://…@TAG)")
        if archive and not (archive.get("hashes") or {}).get("sha256"):
            found.append(f"{package.get('name')}'s archive has no SHA-256 in the lock; name a "
                         "wheel or source distribution that uv can hash")
    return found


def for_runtime(project, lock_path, staging, environment=None):
    """(the lock that the runtime stage installs, lines for the report):
    `lock_path` (or none) with its relative paths made absolute, every
    folder it names built now into a wheel named by its SHA-256, and the
    project's own package added, built from its folder, when it is one.
    Written into `staging`; None when there is nothing to install."""
    if project.dependencies and os.path.isfile(lock_path):
        with open(lock_path, "rb") as source:
            document = tomllib.load(source)
    elif project.builds_itself:
        document = {"lock-version": "1.0", "created-by": "quenlow", "packages": []}
    else:
        return None, []
    folder = os.path.join(staging, "runtime-lock")
    scratch = os.path.join(staging, "tmp")
    os.makedirs(folder, exist_ok=True)
    label = f"building {project.file}'s packages"
    uv, problem = requirements.ensure_uv()
    if problem:
        raise Refusal(problem)
    environment = environment or requirements.uv_environment()
    wanted = [package for package in document.get("packages", []) if package.get("directory")]
    if project.builds_itself:
        own = {"name": project.name, "directory": {"path": project.folder}}
        document.setdefault("packages", []).append(own)
        wanted.append(own)
    lines, refusals = [], []
    for package in wanted:
        made, refusal = source_builds.built(uv, package, None, label, environment,
                                            project.folder, scratch)
        if refusal:
            refusals.append(refusal)
            continue
        wheel = os.path.join(folder, os.path.basename(made.wheel))
        shutil.copyfile(made.wheel, wheel)
        own_package = package.get("directory", {}).get("path") == project.folder
        origin = f"the project's own folder, {os.path.basename(project.folder)}" \
            if own_package else made.origin
        whose = "the project's own package" if own_package else f"{made.name}, from {origin}"
        lines.append(f"built {whose}: {made.name} {made.version} "
                     f"({os.path.basename(made.wheel)}, SHA-256 {made.wheel_sha256})")
        package.pop("directory")
        package["version"] = made.version
        package["archive"] = {"path": wheel, "hashes": {"sha256": made.wheel_sha256}}
        package.setdefault("tool", {})["quenlow"] = {"from": origin}
    if refusals:
        raise Refusal("\n".join(refusals))
    rebased(document, project.folder)
    path = os.path.join(folder, "pylock.toml")
    write_whole(document, path)
    return path, lines


def write_whole(document, path):
    """The lock `document` written to `path` whole, or not at all."""
    partial = f"{path}.partial-{os.getpid()}"
    try:
        with open(partial, "wb") as out:
            tomli_w.dump(document, out)
        os.replace(partial, path)
    finally:
        if os.path.exists(partial):
            os.remove(partial)


def write(project, scratch, upgrade, target):
    """Locks the dependencies into `target`, written whole or not at all,
    once the new lock is checked: the release stages it, and it becomes the
    project's pylock.toml only when the whole release is published, so a
    release that fails leaves the project as it was. Returns a line for the
    report and uv's warnings."""
    uv, problem = requirements.ensure_uv()
    if problem:
        raise Refusal(problem)
    compiled = os.path.join(scratch, "pylock.toml")
    cache = os.path.join(cache_root(), "uv")
    options = requirements.target_options(project.python, project.values.get("wheels"), cache,
                                          sources=True)
    environment = requirements.uv_environment()
    ran = tools.run([uv, "pip", "compile", project.file, "--format", "pylock.toml",
                     "--no-header", "--no-python-downloads", "-o", compiled,
                     *(["--upgrade"] if upgrade else []), *options],
                    f"locking {project.file}'s dependencies", tool="uv", check=False,
                    env=environment, cwd=project.folder)
    if ran.returncode != 0:
        raise Refusal(requirements.uv_refusal(f"locking {project.file}'s dependencies",
                                                     ran))
    said = [line.strip()[len("warning: "):] for line in ran.stderr.splitlines()
            if line.strip().startswith("warning: ")
            and not BUILD_INTERPRETER.search(line)]
    with open(compiled, "rb") as source:
        document = rebased(tomllib.load(source), scratch, project.folder)
    problems = problems_of(project, document, said) + unpinned(document)
    built, refusals = source_builds.build_all(uv, document, project.values.get("wheels"),
                                              f"locking {project.file}'s dependencies",
                                              environment, project.folder, scratch)
    if problems or refusals:
        raise Refusal("\n".join([f"locking {project.file}'s dependencies: {problem}"
                                  for problem in problems] + refusals))
    warnings = [f"uv: {warning}" for warning in said] + \
        older_than_newest(uv, project, document, options, environment, scratch)
    document.setdefault("tool", {})["quenlow"] = {
        "name": project.name or "", "python": project.python,
        "dependencies": list(project.dependencies), **({"wheels": wheels_of(project)}
                                                       if wheels_of(project) else {}),
        "resolver": f"uv {requirements.uv_version()}", "platform": requirements.WINDOWS_X64}
    write_whole(document, target)
    packages = ", ".join(described(package) for package in document.get("packages", []))
    line = (f"locked {len(document.get('packages', []))} distribution(s) for CPython "
            f"{project.python} on Windows x64, for {project.lock} once released: {packages}")
    if built:
        line += ("; built from their source distributions, pure Python: "
                 + ", ".join(f"{made.name} {made.version} ({os.path.basename(made.wheel)})"
                             for made in built))
    return line, warnings
