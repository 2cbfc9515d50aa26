"""Windows programs run on this Linux machine through Wine (Debian's wine64),
for the runtime's own interpreter: it compiles the runtime's bytecode
when no Linux interpreter of its version is at hand.

The prefix is the packager's own, made once and kept, because a new one
takes seconds to boot: $WINEPREFIX when it is set, else
$XDG_CACHE_HOME/quenlow/wine-prefix (~/.cache by default).

A prefix made here has Wine 8's gaps filled for the runtime's
interpreters (release/wine/gaps.py), as every prefix the project makes,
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
import os
import shutil

from .. import tools
from ..refusal import Refusal
from ..runtime import cache_root
from ..wine import gaps

PACKAGE = "wine64"
# Debian's wine64 puts the loader outside PATH; WINELOADER, Wine's own
# variable for it, comes first.
LOADER_CANDIDATES = ("/usr/lib/wine/wine64",)
# No Mono or Gecko: a new prefix would otherwise ask to download them,
# and nothing run here needs .NET or HTML.
DLL_OVERRIDES = "mscoree,mshtml="
# No debugger for a crash, and no crash dialog: regedit's file, REGEDIT4.
CRASH_SETTINGS = "\r\n".join([
    "REGEDIT4", "",
    "[HKEY_CURRENT_USER\\Software\\Wine\\WineDbg]", '"ShowCrashDialog"=dword:00000000', "",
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


def ensure_prefix(wine):
    """Makes the prefix when it is not there yet: None, or why it could not
    be made. A prefix that is there, the user's own included, is used as
    it is. Two packagers starting together wait on one lock."""
    folder = prefix()
    if is_ready(folder):
        return None
    os.makedirs(os.path.dirname(os.path.abspath(folder)), exist_ok=True)
    with open(os.path.abspath(folder) + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if is_ready(folder):
            return None
        print(f"wine: making the Wine prefix {folder} (once) with {version(wine)}", flush=True)
        try:
            tools.run([*without_randomization(), wine, "wineboot", "--init"],
                      f"making the Wine prefix {folder}", tool="wine", env=environment(),
                      lenient=True)
            _, overrides = gaps.install(folder)
            settings = os.path.join(folder, "quenlow-settings.reg")
            with open(settings, "w", encoding="ascii", newline="") as out:
                out.write(CRASH_SETTINGS + "\r\n".join(overrides) + "\r\n")
            tools.run([*without_randomization(), wine, "regedit", "/S", windows_path(settings)],
                      f"turning off the crash debugger and filling Wine's gaps in the Wine "
                      f"prefix {folder}", tool="wine", env=environment(), lenient=True)
            os.remove(settings)
        except Refusal as refusal:
            return str(refusal)
        server = next((path for path in (os.path.join(os.path.dirname(wine), name)
                                         for name in ("wineserver64", "wineserver"))
                       if os.path.isfile(path)), None)
        if server:
            # The prefix is written out when its server ends.
            tools.run([server, "-w"], f"writing out the Wine prefix {folder}",
                      tool="wineserver", check=False, env=environment(), lenient=True)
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
