"""The small Windows programs the tooling runs under Wine beside a release
(window_watch.c, msi_text.c), each built once with Debian's mingw-w64 and
kept in the cache: a start of a release would otherwise spend half a
second compiling the same source again.

An entry is keyed by the source's SHA-256, the compiler's own version and
the flags; beside the program lies the SHA-256 of its bytes as built, and
an entry whose program no longer has it is built afresh.
"""
import functools
import hashlib
import os
import shutil

from .. import tools
from ..digest import sha256_of
from ..runtime import cache_root, keep_in_cache

COMPILER = "x86_64-w64-mingw32-gcc"
FLAGS = ("-O2", "-s", "-municode")
FOLDER = "windows-helpers"
DIGEST = "sha256"


@functools.lru_cache(maxsize=None)
def compiler_version():
    ran = tools.run([COMPILER, "--version"], f"reading {COMPILER}'s version")
    return ran.stdout.splitlines()[0] if ran.stdout else ""


def program(source, name, libraries):
    """The path of the program `name` built from `source`, linked with
    `libraries` (["-luser32"]), from the cache or built into it now."""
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
