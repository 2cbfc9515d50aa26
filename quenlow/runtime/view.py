"""One view of a runtime, built once, for every step that reads one: the
examiner, site-packages' checks, the extensions' scopes, the bytecode
caches, the standard library's archive and the assembly.

A Runtime holds:
  - its files and folders, keyed by their lower-case names below the
    runtime's folder, as Windows compares names (without regard to case),
    each with its spelling and where its bytes are now;
  - the interpreter's own python3XY.dll, found by one rule;
  - the names that follow from it (cpython_names.py).

It is built from a folder, by the one walk (quenlow/walk.py), or from the
archive's entries, of which it takes those in the archive's runtime/
folder. Either way, the archive's name of a file is `File.entry`: the
runtime's folder is added in one place, here, and taken off in one place,
here.
"""
import dataclasses
import typing

from .. import walk
from .cpython_names import (INTERPRETER, INTERPRETER_DLL, cache_tag, python_version,
                            stdlib_archive)
from .pe import imported_names, read_pe

# The archive's folder that holds the runtime, and what its entries start with.
FOLDER = "runtime"
PREFIX = FOLDER + "/"


class File(typing.NamedTuple):
    """A file or folder of the runtime."""
    # Its name in the archive: runtime/Lib/os.py (a folder's ends in "/").
    entry: str
    # Where its bytes are now.
    path: str

    @property
    def name(self):
        """Its name below the runtime's folder, as spelled: Lib/os.py."""
        return self.entry[len(PREFIX):].rstrip("/")


@dataclasses.dataclass(frozen=True)
class Runtime:
    # {lower-case name below the runtime: File} of its files, in name order.
    files: dict
    # {lower-case name below the runtime: File} of its folders, in name order.
    folders: dict
    # The lower-case name of the interpreter's own python3XY.dll, or None.
    interpreter_dll: str | None

    @property
    def version(self):
        """X.Y of the interpreter's DLL, or None."""
        return python_version(self.interpreter_dll) if self.interpreter_dll else None

    @property
    def cache_tag(self):
        """cpython-3XY, the tag of its caches, or None."""
        return cache_tag(self.version) if self.version else None

    @property
    def stdlib_archive(self):
        """python3XY.zip, which start-up looks for beside the DLL, or None."""
        return stdlib_archive(self.interpreter_dll) if self.interpreter_dll else None


def is_runtime_entry(name):
    """Whether the archive's entry `name` lies in the runtime's folder."""
    return name.startswith(PREFIX)


def from_entries(entries):
    """The Runtime among the archive's `entries` (name, path, is_folder)."""
    files, folders = {}, {}
    for name, path, is_folder in sorted(entries, key=lambda entry: entry[0].encode("utf-8")):
        if not is_runtime_entry(name):
            continue
        found = File(name, path)
        (folders if is_folder else files)[found.name.lower()] = found
    return Runtime(files, folders, interpreter_dll_of(files))


def from_files(files):
    """The Runtime that the files `files` [(name below the runtime, path)]
    would make: what a plan will write, read before it is written."""
    return from_entries([(PREFIX + name, path, False) for name, path in files])


def from_folder(folder):
    """(Runtime, walk's problems) of the runtime folder at `folder`."""
    found, problems = walk.walk(folder)
    entries = [(PREFIX, folder, True)] + [
        (PREFIX + entry.relative + ("/" if entry.is_folder else ""), entry.path, entry.is_folder)
        for entry in found]
    return from_entries(entries), problems


def interpreter_dll_of(files):
    """The lower-case name of the interpreter's own python3XY.dll: the one
    pythonw.exe imports, else the first beside it by name, else None."""
    if INTERPRETER in files:
        pe, problem = read_pe(files[INTERPRETER].path)
        if not problem:
            for dll in imported_names(pe, "DIRECTORY_ENTRY_IMPORT"):
                if INTERPRETER_DLL.fullmatch(dll.lower()):
                    return dll.lower()
    beside = sorted(name for name in files if "/" not in name and INTERPRETER_DLL.fullmatch(name))
    return beside[0] if beside else None
