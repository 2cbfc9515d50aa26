"""The one walk of a folder that every step reads: the parts of a runtime,
the staged runtime, and the runtime and studio being packaged.

One rule for all of them:
  - a symbolic link is never followed, and is a problem: it would bring
    in something from outside the folder, or make the archive and the
    installer hold the same file twice;
  - anything that is neither a regular file nor a folder is a problem;
  - a name that is not valid UTF-8 is a problem, and it and everything
    below it are left out: a ZIP entry's name is UTF-8 and Windows' names
    are Unicode, so such bytes have no name there;
  - the entries come in the order of their names' UTF-8 bytes, the
    archive's order.

The caller decides what a problem costs: the packager refuses each one,
the assembly the first.
"""
import dataclasses
import os
import stat


@dataclasses.dataclass(frozen=True)
class Entry:
    # The name below the folder walked, with "/" between its parts.
    relative: str
    # Where it is now.
    path: str
    is_folder: bool


@dataclasses.dataclass(frozen=True)
class Problem:
    # The path as it can be shown: bytes that are not UTF-8 as \xNN escapes.
    shown: str
    # What is wrong, as the end of a sentence that begins with the path.
    why: str

    def __str__(self):
        return f"{self.shown}: {self.why}"


NOT_UTF8 = "the name is not valid UTF-8 (the bad bytes are shown as escapes)"
LINK = "a symbolic link, which is never followed"
NOT_REGULAR = "not a regular file or folder"


def walk(folder):
    """(entries, problems): every folder and regular file below `folder`,
    as Entry records in archive order, and a Problem for each thing the
    rule above leaves out. An unreadable folder raises its OSError."""
    entries, problems = [], []
    for parent, folders, files in os.walk(folder, followlinks=False, onerror=reraise):
        relative = os.path.relpath(parent, folder)
        base = "" if relative == "." else relative.replace(os.sep, "/") + "/"
        for name in folders + files:
            path = os.path.join(parent, name)
            mode = os.lstat(path).st_mode
            if not is_utf8(name):
                problems.append(Problem(shown(path), NOT_UTF8))
            elif stat.S_ISLNK(mode):
                problems.append(Problem(shown(path), LINK))
            elif stat.S_ISDIR(mode):
                entries.append(Entry(base + name, path, True))
            elif stat.S_ISREG(mode):
                entries.append(Entry(base + name, path, False))
            else:
                problems.append(Problem(shown(path), NOT_REGULAR))
    # What lies inside a folder whose own name is not UTF-8 has no name
    # either: it is left out with it, and its folder was named above.
    entries = [entry for entry in entries if is_utf8(entry.relative)]
    entries.sort(key=lambda entry: entry.relative.encode("utf-8"))
    problems.sort(key=lambda problem: problem.shown)
    return entries, problems


def files_of(entries):
    """{relative name: path} of the files among `entries`."""
    return {entry.relative: entry.path for entry in entries if not entry.is_folder}


def is_utf8(text):
    """Whether `text`, as the file system gave it, was valid UTF-8: Python
    keeps each byte that was not as a lone surrogate."""
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def shown(path):
    """`path` for a message: as it is, with bytes that are not UTF-8 as
    \\xNN escapes."""
    return os.fsencode(path).decode("utf-8", "backslashreplace")


def reraise(error):
    raise error
