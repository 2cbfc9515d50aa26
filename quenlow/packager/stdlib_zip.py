"""--stdlib-zip: the runtime's pure-Python standard library in one archive,
runtime/python3XY.zip, so that a user's unpacking or install creates far
fewer files (on Windows each file costs a directory update, an ACL, a USN
journal record and an antivirus scan, whatever its size).

CPython on Windows always puts python3XY.zip, looked for in the folder of
python3XY.dll, first on sys.path, and when it is there start-up takes
that folder as its home without needing Lib\\os.py; DLLs and Lib follow.
(With -E, which the launcher passes, the registry's PythonPath is not
read.) zipimport finds a module's bytecode as name.pyc beside name.py
inside an archive, not under __pycache__, so each module goes in twice:
its source, for the lines of a traceback, and its cache, where the
bytecode pass (bytecode.py) left one that stays valid (hash-based).
Entries are stored, not deflated, so that an import needs no inflation;
the outer ZIP and the installer's cabinet compress them.

Left out first, by default: what a windowless Tk application never runs
(quenlow/runtime/unneeded.py: idlelib, turtledemo, ensurepip, pip when
nothing asked for it, venv's scripts, __phello__, the test suites,
_ctypes_test, Tcl's build files), but what --keep names.

Stays a folder: site-packages, the names given with --keep-folder, and
every top-level folder under Lib that holds any file other than .py
sources and their caches, because such a package reads data beside its
modules (idlelib's icons, lib2to3's grammar, pydoc's style sheet), unless
--zip-package names it. The files that CPython ships beside a package's
modules and no module reads (UNREAD_FILES) do not count: they go into the
archive with their package, as CPython's own embeddable package holds
email, ctypes, tomllib and _pyrepl.
"""
import os
import struct
import zipfile

from .. import archive
from ..runtime import unneeded, view
from . import bytecode

LIBRARY = view.PREFIX + "Lib/"
SITE_PACKAGES = "site-packages"
CACHE_FOLDER = "__pycache__"
# Below runtime/Lib/: what CPython ships beside a package's modules that
# no module opens at run time: a type checker's settings, a README, the
# helper scripts that once fetched macholib, and a design note.
UNREAD_FILES = frozenset({"_pyrepl/mypy.ini", "tomllib/mypy.ini", "email/architecture.rst",
                          "ctypes/macholib/README.ctypes", "ctypes/macholib/fetch_macholib",
                          "ctypes/macholib/fetch_macholib.bat"})


def archive_name(runtime):
    """runtime/python3XY.zip for the Runtime's python3XY.dll."""
    return view.PREFIX + runtime.stdlib_archive


def is_hash_based(path):
    """Whether the cache at `path` stays valid whatever the entry times are
    (PEP 552's hash-based flag)."""
    header = bytecode.read_header(path)
    return len(header) >= 8 and struct.unpack_from("<I", header, 4)[0] & bytecode.FLAG_HASH_BASED


def top_level(name):
    """The first part of an entry name below runtime/Lib/, or None."""
    if not name.startswith(LIBRARY) or name == LIBRARY:
        return None
    return name[len(LIBRARY):].split("/", 1)[0]


def check_options(args, runtime, pth):
    """Refusals for --stdlib-zip and its options, before anything is moved;
    `pth` is the examination's ._pth files and their lines."""
    refusals = unneeded.check_keep(args.keep)
    if not args.stdlib_zip:
        if args.keep_folder or args.zip_package:
            refusals.append("--keep-folder and --zip-package choose what --stdlib-zip puts in "
                            "its archive: give --stdlib-zip too")
        return refusals
    if runtime.interpreter_dll is None:
        return ["--stdlib-zip: the runtime has no python3XY.dll beside pythonw.exe, so the "
                "archive's name (python3XY.zip, which start-up looks for beside that DLL) "
                "is unknown"]
    name = archive_name(runtime)
    zip_base = name.rpartition("/")[2]
    if runtime.stdlib_archive in runtime.files:
        if is_standard_library(runtime):
            # CPython's embeddable ZIP ships its library zipped already.
            if args.keep_folder or args.zip_package:
                refusals.append(f"--keep-folder and --zip-package choose what goes into {name}, "
                                "but the runtime's standard library is already there")
            return refusals
        refusals.append(f"--stdlib-zip: {name} is already in the runtime, and it is no "
                        "standard library (it holds no os module)")
        return refusals
    folders = {top_level(folder.entry) for folder in runtime.folders.values()
               if folder.entry.startswith(LIBRARY) and folder.entry.count("/") == 3}
    if not folders:
        refusals.append("--stdlib-zip: the runtime has no Lib folder to put into an archive")
    for option, values in (("--keep-folder", args.keep_folder),
                           ("--zip-package", args.zip_package)):
        for value in values:
            if value not in folders:
                refusals.append(f"{option} {value}: no folder runtime/Lib/{value}")
    for value in sorted(set(args.keep_folder) & set(args.zip_package)):
        refusals.append(f"--keep-folder and --zip-package both name {value}")
    if SITE_PACKAGES in args.zip_package:
        refusals.append(f"--zip-package {SITE_PACKAGES}: the distributions stay a folder, where "
                        "their installers and their own data files expect them")
    for pth_name, lines in pth:
        if not any(line.replace("\\", "/").lower() == zip_base.lower() for line in lines):
            refusals.append(f"{pth_name} does not list {zip_base}: with a ._pth, sys.path holds "
                            "only what it lists, so the standard library in the archive "
                            "would not be found")
    return refusals


def is_standard_library(runtime):
    """Whether the Runtime's python3XY.zip is a standard library archive
    already: a ZIP whose top holds the os module, which start-up imports
    first from it."""
    found = runtime.files.get(runtime.stdlib_archive)
    if found is None:
        return False
    try:
        with zipfile.ZipFile(found.path) as opened:
            return bool({"os.py", "os.pyc"} & set(opened.namelist()))
    except (OSError, zipfile.BadZipFile):
        return False


def plan(entries, runtime, keep, zip_packages):
    """(members, moved, kept) for the archive: members [(name inside it,
    path)], moved the set of entry names that go into it or are left out
    with it (their folders, and caches no start could use), kept
    [(top-level folder, why it stays)]."""
    tag = runtime.cache_tag
    by_top = {}
    for name, path, is_folder in entries:
        top = top_level(name)
        if top is not None:
            by_top.setdefault(top, []).append((name[len(LIBRARY):], path, is_folder))
    members, moved, kept = [], set(), []
    for top, items in sorted(by_top.items()):
        is_folder = any(relative == top + "/" for relative, _, _ in items)
        if top == CACHE_FOLDER:
            continue  # the top-level modules' caches: taken with their modules below
        if not is_folder:
            if top.endswith(".py"):
                members.append((top, items[0][1]))
                moved.add(LIBRARY + top)
            continue
        reason = stays_a_folder(top, items, keep, zip_packages)
        if reason:
            kept.append((top, reason))
            continue
        for relative, path, folder in items:
            moved.add(LIBRARY + relative)
            parts = relative.split("/")
            if not folder and CACHE_FOLDER not in parts:
                members.append((relative, path))
    # Each module's cache beside it, as name.pyc, where one stays valid.
    sources = {member for member, _ in members if member.endswith(".py")}
    caches = [(name, path) for name, path, is_folder in entries
              if not is_folder and f"/{CACHE_FOLDER}/" in name and name.startswith(LIBRARY)]
    for name, path in caches:
        found = bytecode.source_of(name)
        source = found[0][len(LIBRARY):] if found else None
        if source not in sources:
            continue
        moved.add(name)
        if name.endswith(f".{tag}.pyc") and is_hash_based(path):
            members.append((source[:-len(".py")] + ".pyc", path))
    # A cache folder emptied by the move goes with it.
    remaining = {}
    for name, _, _ in entries:
        parent = name.rstrip("/").rpartition("/")[0] + "/"
        if parent.endswith(f"/{CACHE_FOLDER}/") and name not in moved:
            remaining[parent] = True
    for name, _, is_folder in entries:
        if is_folder and name.endswith(f"/{CACHE_FOLDER}/") and name.startswith(LIBRARY) \
                and name not in remaining:
            moved.add(name)
    return sorted(members, key=lambda member: member[0].encode("utf-8")), moved, kept


def stays_a_folder(top, items, keep, zip_packages):
    """Why the folder runtime/Lib/`top` stays a folder, or None."""
    if top == SITE_PACKAGES:
        return "the distributions' folder"
    if top in keep:
        return "kept with --keep-folder"
    if top in zip_packages:
        return None
    for relative, _, folder in sorted(items):
        if folder or CACHE_FOLDER in relative.split("/"):
            continue
        if not relative.endswith(".py") and relative not in UNREAD_FILES:
            return f"holds data beside its modules ({relative})"
    return None


def write(path, members, date_time):
    """The archive at `path`: `members` stored in their order, with the
    outer archive's fixed time and modes."""
    with zipfile.ZipFile(path, "w") as target:
        for name, source in members:
            info = archive.entry_info(name, False, date_time)
            info.compress_type = zipfile.ZIP_STORED
            with open(source, "rb") as data, target.open(info, "w") as out:
                while chunk := data.read(1 << 20):
                    out.write(chunk)


def without_unneeded(entries, keep, locked):
    """(entries, {unneeded.py's name: files}): the archive's `entries` less
    the runtime's files that a windowless Tk application never runs, the
    caches the bytecode pass made for them included, but what `keep` names
    and a pip that `locked` (the lock's distributions) holds; a folder goes
    with them when nothing else is left in it."""
    runtime = view.from_entries(entries)
    files = {file.name: file.entry for file in runtime.files.values()}
    names, counts = unneeded.left_out(files, keep, locked)
    dropped = {files[name] for name in names}
    kept_files = [name for name, _, is_folder in entries if not is_folder and name not in dropped]
    emptied = {folder.entry for folder in runtime.folders.values()
               if any(name.startswith(folder.entry) for name in dropped)
               and not any(name.startswith(folder.entry) for name in kept_files)}
    return [entry for entry in entries if entry[0] not in dropped | emptied], counts


def apply(entries, runtime, options, scratch, date_time):
    """(entries, report lines): the archive's `entries`, whose runtime is
    the Runtime `runtime`, less what no windowless application runs, with
    the standard library moved into runtime/python3XY.zip, written in
    `scratch`; not zipped again when that archive is the standard library
    already. `options` is (--keep, --keep-folder, --zip-package, the
    lock's distributions)."""
    keep_unneeded, keep, zip_packages, locked = options
    entries, left_out = without_unneeded(entries, keep_unneeded, locked)
    name = archive_name(runtime)
    if is_standard_library(runtime):
        return entries, [f"stdlib archive: {name} already holds the standard library, as "
                         "CPython's embeddable ZIP ships it: left as it is, not zipped again",
                         *unneeded.report(left_out)]
    members, moved, kept = plan(entries, runtime, keep, zip_packages)
    path = os.path.join(scratch, os.path.basename(name))
    write(path, members, date_time)
    result = [entry for entry in entries if entry[0] not in moved]
    result.append((name, path, False))
    result.sort(key=lambda entry: entry[0].encode("utf-8"))
    modules = sum(member.endswith(".py") for member, _ in members)
    compiled = sum(member.endswith(".pyc") for member, _ in members)
    dropped = sum(1 for entry in moved if not entry.endswith("/")) - len(members)
    report = [f"stdlib archive: {len(members)} files into {name} ({modules} modules, {compiled} "
              f"with bytecode beside them"
              + (f"; {dropped} caches no start could load left out" if dropped > 0 else "")
              + f"); {len(entries) - len(result)} fewer entries in the archive"]
    for top, reason in kept:
        report.append(f"  stays a folder: runtime/Lib/{top}: {reason}")
    return result, report + unneeded.report(left_out)
