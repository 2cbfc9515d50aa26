"""What CPython's full package holds that a windowless Tk application
never runs, left out of a runtime by default: scripts/runtime leaves it
out of what it takes from the package, and scripts/package --stdlib-zip
out of the archive. --keep NAME keeps one back, and the report lists what
was left out.

Each is named by what --keep takes, and found by the lower-case name of a
file below the runtime. Nothing that a package installed into
site-packages is touched, but pip itself when nothing asked for it.
"""
import re
from dataclasses import dataclass

SITE_PACKAGES = "lib/site-packages/"


@dataclass(frozen=True)
class Unneeded:
    name: str             # what --keep names
    what: str             # what it is, for the report
    pattern: re.Pattern   # over a file's lower-case name below the runtime, or None


UNNEEDED = (
    Unneeded("idlelib", "IDLE, the editor", re.compile(r"lib/idlelib/")),
    Unneeded("turtledemo", "the turtle demos", re.compile(r"lib/turtledemo/")),
    Unneeded("ensurepip", "pip's installer and its bundled wheels", re.compile(r"lib/ensurepip/")),
    Unneeded("pip", "pip", re.compile(SITE_PACKAGES + r"pip(-[^/]+\.dist-info)?/")),
    Unneeded("venv-scripts", "venv's launcher programs", re.compile(r"lib/venv/scripts/")),
    Unneeded("__phello__", "the frozen modules' sample package", re.compile(r"lib/__phello__/")),
    Unneeded("tests", "the standard library's test suites",
             re.compile(r"lib/(?!site-packages/)([^/]+/)*(test|tests|idle_test)/")),
    Unneeded("_ctypes_test", "ctypes' test extension", re.compile(r"(dlls/)?_ctypes_test\.pyd$")),
    # The packages' console and GUI scripts: left out as each wheel is
    # installed (wheel_install.py), never from a runtime afterwards, whose
    # RECORDs name what was installed. So no file matches it here.
    Unneeded("scripts", "the packages' console and GUI scripts", None),
    Unneeded("tcl-build-files", "Tcl's build files (nmake, import libraries, tclConfig.sh)",
             re.compile(r"(?!lib/site-packages/)([^/]+/)*"
                        r"(nmake/|(tcl|tk|libtommath)[^/]*\.lib$|t(cl|k)config\.sh$)")),
)
NAMES = tuple(unneeded.name for unneeded in UNNEEDED)


def which(relative):
    """The Unneeded that the file at `relative` (below the runtime, any
    case) is part of, or None."""
    lower = relative.lower()
    return next((unneeded for unneeded in UNNEEDED
                 if unneeded.pattern and unneeded.pattern.match(lower)), None)


def left_out(names, keep, locked=()):
    """(the names among `names`, below the runtime, that are left out,
    {Unneeded name: how many}): what is unneeded but what `keep` names,
    and pip when `locked` (the lock's distributions) holds it."""
    dropped, counts = set(), {}
    for name in names:
        found = which(name)
        if found is None or found.name in keep or (found.name == "pip" and "pip" in locked):
            continue
        dropped.add(name)
        counts[found.name] = counts.get(found.name, 0) + 1
    return dropped, counts


def check_keep(keep):
    """Refusals for --keep names that name nothing left out."""
    return [f"--keep {name}: not one of what is left out ({', '.join(NAMES)})"
            for name in keep if name not in NAMES]


def report(left_out):
    """The report's line for {Unneeded name: file count} left out, or []."""
    if not left_out:
        return []
    shown = ", ".join(f"{name} ({count} file{'' if count == 1 else 's'})"
                      for name, count in sorted(left_out.items(), key=lambda item: NAMES.index(
                          item[0])))
    return [f"left out, as a windowless Tk application never runs them (--keep NAME keeps one "
            f"back): {shown}"]
