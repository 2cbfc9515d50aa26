"""The project's pylock.toml (PEP 751), beside its project file: the
dependencies locked by the pinned uv for the chosen CPython on Windows
x64, with wheels only, each with its SHA-256 (release/assembly/
requirements.py installs from it).

The lock records what it was made from in its [tool.quenlow] table: the
CPython line and the dependencies. A lock whose record differs from the
project file no longer matches; scripts/release locks again, unless
--locked is given, which refuses it as `uv sync --locked` does.
"""
import os
import tomllib

import tomli_w

from ..refusal import Refusal
from .. import tools
from ..assembly import requirements
from ..runtime import cache_root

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
    return MATCHES, None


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


def write(project, scratch, upgrade):
    """Locks the dependencies into the project's pylock.toml, written whole
    or not at all. Returns a line for the report."""
    uv, problem = requirements.ensure_uv()
    if problem:
        raise Refusal(problem)
    compiled = os.path.join(scratch, "pylock.toml")
    cache = os.path.join(cache_root(), "uv")
    options = requirements.target_options(project.python, project.values.get("wheels"), cache)
    environment = {name: value for name, value in os.environ.items()
                   if not name.startswith(("UV_", "PIP_"))}
    ran = tools.run([uv, "pip", "compile", project.file, "--format", "pylock.toml",
                     "--no-header", "--quiet", "-o", compiled,
                     *(["--upgrade"] if upgrade else []), *options],
                    f"locking {project.file}'s dependencies", tool="uv", check=False,
                    env=environment, cwd=project.folder)
    if ran.returncode != 0:
        raise Refusal(requirements.uv_refusal(f"locking {project.file}'s dependencies",
                                                     ran))
    with open(compiled, "rb") as source:
        document = tomllib.load(source)
    document.setdefault("tool", {})["quenlow"] = {
        "python": project.python, "dependencies": list(project.dependencies),
        "resolver": f"uv {requirements.uv_version()}", "platform": requirements.WINDOWS_X64}
    partial = f"{project.lock}.partial-{os.getpid()}"
    try:
        with open(partial, "wb") as out:
            tomli_w.dump(document, out)
        os.replace(partial, project.lock)
    finally:
        if os.path.exists(partial):
            os.remove(partial)
    packages = ", ".join(f"{package['name']} {package['version']}"
                         for package in document.get("packages", []))
    return f"locked {len(document.get('packages', []))} distribution(s) for CPython " \
           f"{project.python} on Windows x64 into {project.lock}: {packages}"
