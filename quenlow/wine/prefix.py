"""Windows programs run on this Linux machine through Wine (Debian's wine64),
for the runtime's own interpreter: it compiles the runtime's bytecode
when no Linux interpreter of its version is at hand.

The prefix is the packager's own, made once and kept, because a new one
takes seconds to boot: $WINEPREFIX when it is set, else
$XDG_CACHE_HOME/quenlow/wine-prefix (~/.cache by default).

Every prefix made here, that one and each throwaway prefix of a start, a
run or a test, is a copy of one pristine prefix, made once into
$XDG_CACHE_HOME/quenlow/wine-templates/ for each Wine build (its version,
its loader's and its ntdll's digests) and each recipe (recipe_digest: the
settings below, the fills and what builds them). A copy takes a reflink
of each file where the file system has them, a plain copy elsewhere; a
new prefix from nothing (wineboot, the fills, regedit, the server's end)
takes seconds every time.

A prefix made here has Wine 8's gaps filled for the runtime's
interpreters (quenlow/wine/gaps.py), as every prefix the project makes,
where the Wine at hand still has them; its first line names that Wine.
It ends a program that crashes with its fault code, as
Windows does when no debugger is registered: by default Wine registers
winedbg as the AeDebug debugger, which attaches to the crashed process,
and on a display no one watches its crash dialog waits forever. Removing
the Debugger value is not enough: Wine then starts winedbg --auto, and
the crashed program's exit status is its fault code or 0, whichever
comes first (measured on a display: 6 of 8 runs gave 0). An empty Debugger, started
automatically, starts nothing, and every run ends with the fault code.

Quirk: under Wine 8, CPython stops at start-up ("init_sys_streams: can't
initialize sys standard streams ... [WinError 6]") when a standard handle
is a regular file. Windows has no such limit. So every standard handle
given here is a pipe.
"""
import fcntl
import functools
import hashlib
import os
import shutil

from .. import tools
from ..refusal import Refusal
from ..digest import sha256_of
from ..runtime import cache_root, keep_in_cache
from . import gaps

PACKAGE = "wine64"
# Debian's wine64 puts the loader outside PATH; WINELOADER, Wine's own
# variable for it, comes first.
LOADER_CANDIDATES = ("/usr/lib/wine/wine64",)
# No Mono or Gecko: a new prefix would otherwise ask to download them,
# and nothing run here needs .NET or HTML. No winemenubuilder: Wine starts
# it at the prefix's boot and at every shortcut or file type an installer
# makes, and it writes .desktop files, menus, MIME types and icons into
# the Linux user's home (~/.local/share), outside any prefix, each naming
# a prefix that is gone at the end of the run. tests/e2e/wine-suite sets
# the same overrides.
DLL_OVERRIDES = "mscoree,mshtml=;winemenubuilder.exe=d"
# No debugger for a crash, and no crash dialog; and winemenubuilder off in
# the prefix's own registry too, so that a program started there without
# this environment (a test's taskkill, a user's look into a kept prefix)
# writes nothing into the home either: regedit's file, REGEDIT4.
PREFIX_SETTINGS = "\r\n".join([
    "REGEDIT4", "",
    "[HKEY_CURRENT_USER\\Software\\Wine\\WineDbg]", '"ShowCrashDialog"=dword:00000000', "",
    "[HKEY_CURRENT_USER\\Software\\Wine\\DllOverrides]", '"winemenubuilder.exe"=""', "",
    "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug]",
    '"Debugger"=""', '"Auto"="1"', "", ""])


def loader():
    """The wine64 loader's path, or None when Wine is not installed."""
    named = os.environ.get("WINELOADER")
    if named is not None:
        return named if os.path.isfile(named) and os.access(named, os.X_OK) else None
    for candidate in LOADER_CANDIDATES:
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    return shutil.which("wine64") or shutil.which("wine")


@functools.lru_cache(maxsize=None)
def version(wine):
    """What the Wine loader at `wine` says of itself, as "wine-8.0 (Debian
    8.0~repack-4)": the fills and what is proven depend on it."""
    ran = tools.run([wine, "--version"], "reading Wine's version", tool="wine", check=False,
                    lenient=True)
    said = ran.stdout.strip().splitlines()
    return said[0] if ran.returncode == 0 and said else "a Wine that does not say its version"


def prefix():
    named = os.environ.get("WINEPREFIX")
    if named:
        return named
    return os.path.join(cache_root(), "wine-prefix")


def windows_path(path):
    """The Windows path of a Linux path: Wine's Z: drive is /."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def environment(variables=None):
    """This process's environment for a Windows program: Wine's settings,
    and `variables` on top."""
    found = dict(os.environ, WINEPREFIX=prefix(), WINEDEBUG="-all",
                 WINEDLLOVERRIDES=DLL_OVERRIDES)
    found.update(variables or {})
    return found


def is_ready(folder):
    """Whether the prefix at `folder` is whole: Wine writes its registry's
    system.reg last, when the server of a new prefix ends."""
    return os.path.isfile(os.path.join(folder, "system.reg"))


# What a prefix is made of, besides the Wine at hand: a change to any of
# it makes a new template. Bumped by hand when the recipe changes in a way
# these texts do not show.
RECIPE_VERSION = "1"
# Per prefix and per run: the name of the folder in TMPDIR where Wine finds
# the prefix's server. A copy starts its own.
NOT_COPIED = ("wineserver",)


def recipe_digest():
    """A digest of the recipe every prefix is made by: the crash settings,
    the overrides, and the fills of Wine's gaps with what builds them."""
    digest = hashlib.sha256(f"{RECIPE_VERSION}\0{PREFIX_SETTINGS}\0{DLL_OVERRIDES}\0".encode())
    for path in [gaps.__file__] + sorted(os.path.join(gaps.SOURCES, name)
                                         for name in os.listdir(gaps.SOURCES)):
        with open(path, "rb") as source:
            digest.update(os.path.basename(path).encode() + b"\0" + source.read())
    # Without a compiler no fill is built: such a template is another one,
    # not to be taken once a compiler is installed.
    digest.update(b"\0fills built" if gaps.compiler_here() else b"\0no fills")
    return digest.hexdigest()


def wine_build(wine):
    """What tells one Wine build from another: its version and the digest of
    its loader and of its ntdll, the PE builtin every program loads."""
    digest = hashlib.sha256(version(wine).encode() + b"\0" + sha256_of(wine).encode())
    builtins = gaps.builtin_folder()
    ntdll = os.path.join(builtins, "ntdll.dll") if builtins else None
    if ntdll and os.path.isfile(ntdll):
        digest.update(sha256_of(ntdll).encode())
    return digest.hexdigest()


def template_folder(wine):
    """Where the pristine prefix of this Wine and this recipe is kept."""
    key = hashlib.sha256(f"{wine_build(wine)}\0{recipe_digest()}".encode()).hexdigest()[:32]
    return os.path.join(cache_root(), "wine-templates", key)


def make_prefix(wine, folder):
    """The recipe, run into the new prefix `folder`: Wine's own boot, the
    fills of its gaps, no crash debugger; written out whole. A Refusal
    when Wine fails."""
    print(f"wine: making the Wine prefix {folder} (once) with {version(wine)}", flush=True)
    variables = environment({"WINEPREFIX": folder})
    tools.run([*without_randomization(), wine, "wineboot", "--init"],
              f"making the Wine prefix {folder}", tool="wine", env=variables, lenient=True)
    _, overrides = gaps.install(folder)
    settings = os.path.join(folder, "quenlow-settings.reg")
    with open(settings, "w", encoding="ascii", newline="") as out:
        out.write(PREFIX_SETTINGS + "\r\n".join(overrides) + "\r\n")
    tools.run([*without_randomization(), wine, "regedit", "/S", windows_path(settings)],
              f"turning off the crash debugger and filling Wine's gaps in the Wine "
              f"prefix {folder}", tool="wine", env=variables, lenient=True)
    os.remove(settings)
    server = next((path for path in (os.path.join(os.path.dirname(wine), name)
                                     for name in ("wineserver64", "wineserver"))
                   if os.path.isfile(path)), None)
    if server:
        # The prefix is written out when its server ends.
        tools.run([server, "-w"], f"writing out the Wine prefix {folder}",
                  tool="wineserver", check=False, env=variables, lenient=True)


def template(wine):
    """The pristine prefix of this Wine build and this recipe, made once
    into the cache: (its folder, None), or (None, why it could not be
    made). Made beside its place and renamed into it whole, so two runs
    making it at once leave one whole template and no half one."""
    folder = template_folder(wine)
    if is_ready(folder):
        return folder, None
    partial = f"{folder}.partial-{os.getpid()}"
    try:
        os.makedirs(os.path.dirname(folder), exist_ok=True)
        make_prefix(wine, partial)
        keep_in_cache(partial, folder, lambda: is_ready(folder))
    except Refusal as refusal:
        return None, str(refusal)
    finally:
        shutil.rmtree(partial, ignore_errors=True)
    return folder, None


def copy_prefix(source, target):
    """A copy of the prefix `source` at `target`: a reflink of each file where
    the file system has them (cp --reflink=auto), else a plain copy."""
    partial = f"{target}.partial-{os.getpid()}"
    try:
        tools.run(["cp", "-a", "--reflink=auto", source, partial],
                  f"copying the Wine prefix {source} to {target}")
        for name in NOT_COPIED:
            if os.path.lexists(os.path.join(partial, name)):
                os.remove(os.path.join(partial, name))
        os.rename(partial, target)
    finally:
        shutil.rmtree(partial, ignore_errors=True)


def ensure_prefix(wine):
    """Makes the prefix when it is not there yet, as a copy of the pristine
    template of this Wine and recipe (made the first time): None, or why it
    could not be made. A prefix that is there, the user's own included, is
    used as it is. Two packagers starting together wait on one lock."""
    folder = prefix()
    if is_ready(folder):
        return None
    os.makedirs(os.path.dirname(os.path.abspath(folder)), exist_ok=True)
    with open(os.path.abspath(folder) + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if is_ready(folder):
            return None
        templates = template_folder(wine)
        os.makedirs(os.path.dirname(templates), exist_ok=True)
        with open(templates + ".lock", "w") as made:
            # One maker of the template at a time; the others wait for it.
            fcntl.flock(made, fcntl.LOCK_EX)
            pristine, problem = template(wine)
        if problem:
            return problem
        try:
            if os.path.lexists(folder):
                shutil.rmtree(folder)
            copy_prefix(pristine, folder)
        except Refusal as refusal:
            return str(refusal)
        print(f"wine: the Wine prefix {folder}, copied from its template, with "
              f"{version(wine)}", flush=True)
    return None


def command(program):
    """The Linux command that runs the Windows `program`, or a string
    saying why there is none."""
    wine = loader()
    if wine is None:
        return f"Wine is not installed: Debian's {PACKAGE} package brings it"
    problem = ensure_prefix(wine)
    if problem:
        return problem
    return [*without_randomization(), wine, program]


def without_randomization():
    """setarch's prefix that starts Wine without Linux's address-space
    randomisation, or [] where the system refuses it. With randomisation,
    about one Wine process start in 900 dies before it runs ("failed to map
    the shared user data: c0000018": a mapping lands where Wine reserves
    the page at 0x7ffe0000); tests/e2e/wine-suite names the measurement."""
    setarch = shutil.which("setarch")
    if setarch is None:
        return []
    machine = os.uname().machine
    ran = tools.run([setarch, machine, "-R", "true"], "starting Wine without address "
                    "randomisation", check=False)
    return [setarch, machine, "-R"] if ran.returncode == 0 else []
