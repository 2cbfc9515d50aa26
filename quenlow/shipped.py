"""The Windows programs that the tooling carries, built by scripts/build
from one commit into quenlow/programs/ and shipped in its wheel, so that a
user needs no compiler:

    Quenlow.exe        the launcher every release holds
    window_watch.exe   what watches a release's window under Wine
    msi_text.exe       what writes an installer's names through Wine's msi.dll

Beside them, BUILT.json records what a release's record takes from the
launcher's sources, which an installed wheel does not hold: the version,
the commit and whether its tree had changes, the commit's time, the
version block's strings, the toolchain's packages, and each program's
SHA-256. In a checkout that has not been built, the folder is empty and
each caller builds what it needs from the sources instead.
"""
import json
import os

from . import tools
from .digest import sha256_of

PACKAGE = os.path.dirname(os.path.abspath(__file__))
FOLDER = os.path.join(PACKAGE, "programs")
RECORD = os.path.join(FOLDER, "BUILT.json")
LAUNCHER = "Quenlow.exe"


ROOT = os.path.dirname(PACKAGE)


def checkout():
    """The tooling's own checkout, when it runs from one (the launcher's
    sources and CMakeLists.txt beside the package), else None: an installed
    wheel, whose launcher comes built."""
    if os.path.isfile(os.path.join(ROOT, "CMakeLists.txt")) and \
            os.path.isdir(os.path.join(ROOT, "launcher")):
        return ROOT
    return None


def built():
    """BUILT.json's fields, or None when the programs were not built here
    (a checkout before scripts/build) or the record cannot be read."""
    try:
        with open(RECORD, encoding="utf-8") as source:
            fields = json.load(source)
    except (OSError, ValueError):
        return None
    return fields if isinstance(fields, dict) else None


def stale_in_checkout():
    """In a checkout, why the programs scripts/build made cannot be the
    release's: built from another commit than the one the record will
    name, whose rebuild verify compares; None when they can, or outside a
    checkout."""
    root, fields = checkout(), built()
    if root is None or fields is None:
        return None
    head = tools.run(["git", "-C", root, "rev-parse", "HEAD"], "reading the checkout's commit",
                     check=False).stdout.strip()
    if head and fields.get("commit") != head:
        return (f"the Quenlow.exe that scripts/build made is of commit "
                f"{str(fields.get('commit'))[:12]}, and the checkout is at {head[:12]}: run "
                "scripts/build again (or scripts/release, which does)")
    return None


def program(name):
    """The path of the shipped program `name`, when it is there and has the
    SHA-256 that BUILT.json records for it; else None."""
    fields = built()
    path = os.path.join(FOLDER, name)
    if fields is None or not os.path.isfile(path):
        return None
    recorded = (fields.get("programs") or {}).get(name)
    return path if recorded and recorded == sha256_of(path) else None
