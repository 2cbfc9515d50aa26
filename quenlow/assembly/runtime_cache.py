"""A runtime assembled once from CPython's parts: the next run with the same
parts, packages and options takes it from the cache instead of assembling
it again (its every maker's signature checked, its packages installed, its
examination made).

An entry is keyed by everything that decides the runtime: the parts'
SHA-256 (as given, or as the index chose them), the digest of every file
an option names (the lock, the Visual C++ DLLs, the roots to trust), every
other option's value, and the digest of this tool's own sources, so that a
changed check assembles anew. It holds the runtime as assembled, the
report's lines and warnings of the run that assembled it, and a manifest
of every file's SHA-256; it is taken only when each file is there with
its digest and no other file is, else it is removed and the runtime
assembled afresh. The package stage examines and checks the runtime
whichever way it came.

--runtime (a folder the user has, copied) is never kept: it is taken as
it is each time.
"""
import functools
import hashlib
import json
import os
import shutil
import tomllib

from .. import options, tools
from ..digest import sha256_of
from ..runtime import cache_root, keep_in_cache

FOLDER = "runtimes"
MANIFEST = "manifest.json"
RUNTIME = "runtime"
# Options that decide nothing in the runtime: where downloads are kept, and
# the wheels folder, whose wheels the lock pins by their SHA-256.
NOT_DECIDING = ("cache", "wheels", "runtime")
TOOL_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOL_SUFFIXES = (".py", ".txt", ".c", ".pem", ".json", ".js")


@functools.lru_cache(maxsize=None)
def tool_digest():
    """The SHA-256 of the tooling's own sources (quenlow/, its npm
    packages left out): a runtime kept by another version of the checks is
    never taken."""
    digest = hashlib.sha256()
    for parent, folders, names in os.walk(TOOL_ROOT):
        folders[:] = sorted(name for name in folders
                            if name not in ("node_modules", "__pycache__"))
        for name in sorted(names):
            if name.endswith(TOOL_SUFFIXES):
                path = os.path.join(parent, name)
                digest.update(os.path.relpath(path, TOOL_ROOT).encode() + b"\0")
                digest.update(sha256_of(path).encode() + b"\0")
    return digest.hexdigest()


def path_digest(path):
    """The SHA-256 of the file at `path`, or of a folder's names and files."""
    if not path:
        return ""
    if os.path.isfile(path):
        return sha256_of(path)
    digest = hashlib.sha256()
    for parent, folders, names in os.walk(path):
        folders.sort()
        for name in sorted(names):
            file = os.path.join(parent, name)
            digest.update(os.path.relpath(file, path).encode() + b"\0"
                          + sha256_of(file).encode() + b"\0")
    return digest.hexdigest()


def key(args, parts):
    """The cache key of the runtime that `args` (scripts/runtime's) asks
    for, from the parts `parts` ([path], as the index chose them or as
    given)."""
    fields = [tool_digest()] + [path_digest(path) for path in parts]
    for option in options.of_script(options.RUNTIME):
        if option.name in NOT_DECIDING:
            continue
        value = getattr(args, option.attribute, None)
        if option.is_path:
            value = [path_digest(path) for path in value] if option.repeatable \
                else path_digest(value)
        fields.append(f"{option.name}={json.dumps(value, sort_keys=True)}")
    return hashlib.sha256("\0".join(fields).encode()).hexdigest()


def names_a_folder(requirements):
    """Whether the lock `requirements` takes a package from a folder: what
    decides that runtime is the folder's files, which no key here holds,
    so it is assembled afresh each time and never kept."""
    if not requirements or not requirements.endswith(".toml"):
        return False
    try:
        with open(requirements, "rb") as source:
            document = tomllib.load(source)
    except (OSError, tomllib.TOMLDecodeError, UnicodeDecodeError):
        return False
    return any(isinstance(package, dict) and package.get("directory")
               for package in document.get("packages", []))


def entry_folder(cache_key):
    return os.path.join(cache_root(), FOLDER, cache_key[:2], cache_key)


def files_of(folder):
    """{path below `folder`, with /: SHA-256} of every file in it."""
    found = {}
    for parent, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(parent, name)
            found[os.path.relpath(path, folder).replace(os.sep, "/")] = sha256_of(path)
    return found


def copy_tree(source, target):
    """`source` copied to the new folder `target`: a reflink of each file
    where the file system has them, else a plain copy."""
    tools.run(["cp", "-a", "--reflink=auto", source, target],
              f"copying the runtime {source} to {target}")


def taken(cache_key, staged):
    """(report lines, warnings, (CPython's version, OpenSSL's)) of the run
    that assembled the runtime kept for `cache_key`, copied to `staged`; or
    None when there is none whole. A damaged entry is removed. The
    end-of-life warnings are not kept: they depend on the day."""
    folder = entry_folder(cache_key)
    try:
        with open(os.path.join(folder, MANIFEST), encoding="utf-8") as source:
            kept = json.load(source)
        files, lines, warnings = kept["files"], kept["lines"], kept["warnings"]
        versions = tuple(kept["versions"])
    except (OSError, ValueError, KeyError, TypeError):
        if os.path.isdir(folder):
            shutil.rmtree(folder, ignore_errors=True)
        return None
    copy_tree(os.path.join(folder, RUNTIME), staged)
    if files_of(staged) != files:
        # Changed, or a file lost or added since it was kept.
        shutil.rmtree(staged, ignore_errors=True)
        shutil.rmtree(folder, ignore_errors=True)
        return None
    return lines, warnings, versions


def keep(cache_key, staged, lines, warnings, versions):
    """The runtime assembled at `staged`, with its report's `lines` and
    `warnings` and the (CPython, OpenSSL) `versions` its end-of-life
    warnings come from, kept for `cache_key`, whole or not at all."""
    folder = entry_folder(cache_key)
    partial = f"{folder}.partial-{os.getpid()}"
    try:
        os.makedirs(partial)
        copy_tree(staged, os.path.join(partial, RUNTIME))
        with open(os.path.join(partial, MANIFEST), "w", encoding="utf-8") as out:
            json.dump({"files": files_of(staged), "lines": lines, "warnings": warnings,
                       "versions": list(versions)}, out, sort_keys=True)
        keep_in_cache(partial, folder, lambda: os.path.isfile(os.path.join(folder, MANIFEST)))
    finally:
        shutil.rmtree(partial, ignore_errors=True)
