"""The small Windows programs the tooling runs under Wine beside a release
(window_watch.c, msi_text.c). An installed tool runs the ones its wheel
carries (quenlow/shipped.py), built by scripts/build from the same
sources. A checkout builds each once with Debian's mingw-w64 and keeps it
in the cache: a start of a release would otherwise spend half a second
compiling the same source again.

An entry is keyed by the source's SHA-256, the compiler's own version and
the flags; beside the program lies the SHA-256 of its bytes as built, and
an entry whose program no longer has it is built afresh.
"""
import functools
import hashlib
import os
import shutil

from .. import shipped, tools
from ..digest import sha256_of
from ..runtime import cache_root, keep_in_cache

COMPILER = "x86_64-w64-mingw32-gcc"
# No link timestamp: scripts/build puts these into the wheel, and two
# builds of one commit must give the same bytes, as the launcher's do.
FLAGS = ("-O2", "-s", "-municode", "-Wl,--no-insert-timestamp")
FOLDER = "windows-helpers"
DIGEST = "sha256"


@functools.lru_cache(maxsize=None)
def compiler_version():
    ran = tools.run([COMPILER, "--version"], f"reading {COMPILER}'s version")
    return ran.stdout.splitlines()[0] if ran.stdout else ""


# Each helper: (its source beside this module, its program, its libraries).
HELPERS = (("window_watch.c", "window_watch.exe", ("-luser32",)),
           ("msi_text.c", "msi_text.exe", ("-lmsi",)))


def needs_compiler():
    """Whether a helper must be built here: not when the tool ships them."""
    return any(shipped.program(name) is None for _, name, _ in HELPERS)


def program(source, name, libraries):
    """The path of the program `name` built from `source`, linked with
    `libraries` (["-luser32"]): the shipped one, else from the cache or
    built into it now."""
    carried = shipped.program(name)
    if carried is not None:
        return carried
    key = hashlib.sha256("\0".join([sha256_of(source), compiler_version(), *FLAGS,
                                    *libraries]).encode()).hexdigest()
    folder = os.path.join(cache_root(), FOLDER, f"{name}-{key[:32]}")
    built = os.path.join(folder, name)
    try:
        with open(os.path.join(folder, DIGEST), encoding="ascii") as recorded:
            if recorded.read().strip() == sha256_of(built):
                return built
    except OSError:
        pass
    shutil.rmtree(folder, ignore_errors=True)
    partial = f"{folder}.partial-{os.getpid()}"
    try:
        os.makedirs(partial)
        made = os.path.join(partial, name)
        tools.run([COMPILER, *FLAGS, "-o", made, source, *libraries], f"building {name}")
        with open(os.path.join(partial, DIGEST), "w", encoding="ascii") as out:
            out.write(sha256_of(made) + "\n")
        keep_in_cache(partial, folder, lambda: os.path.isfile(os.path.join(folder, DIGEST)))
    finally:
        shutil.rmtree(partial, ignore_errors=True)
    return built


def build_all(folder):
    """Builds every helper into `folder` (scripts/build, for the wheel);
    the paths, in HELPERS' order."""
    here = os.path.dirname(os.path.abspath(__file__))
    made = []
    for source, name, libraries in HELPERS:
        path = os.path.join(folder, name)
        tools.run([COMPILER, *FLAGS, "-o", path, os.path.join(here, source), *libraries],
                  f"building {name}")
        made.append(path)
    return made
