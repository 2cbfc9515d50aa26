"""The programs of this machine that the tooling runs, in one table: what
each is for, how to ask its version, and the packages that bring it. The
tooling installs none of them. Each command names the ones it will run
and is refused before any work when one is missing, in one line that
names them and the command that installs them; `quenlow doctor` shows the
whole table with what it found.

Wine is checked further than being there: the tooling is proven on Wine 8
and later, and it runs 64-bit Windows programs, so Wine's x86-64 PE
builtins (kernel32.dll among them) must be installed too. Debian's and
Ubuntu's wine64 package brings both; a 32-bit-only Wine does not.
"""
import re
import shutil
from dataclasses import dataclass

from . import tools
from .refusal import Refusal
from .wine import gaps
from .wine import prefix as wine

WINE_OLDEST = 8


@dataclass(frozen=True)
class HostProgram:
    name: str
    purpose: str
    fedora: str
    version_arguments: tuple = ("--version",)
    suite: str = ""       # the tools it is one of, as users know them ("msitools")

    @property
    def debian(self):
        """The Debian and Ubuntu package that brings it, as every refusal of
        a missing tool names it (tools.PACKAGES)."""
        return tools.PACKAGES[self.name]


PROGRAMS = {program.name: program for program in (
    HostProgram("wine", "runs the release, its tests and the compile under Windows' API",
                "wine"),
    # Xvfb and msibuild say no version of their own.
    HostProgram("Xvfb", "gives the release a display of its own", "xorg-x11-server-Xvfb", ()),
    HostProgram("wixl", "builds the MSI", "msitools", suite="msitools"),
    HostProgram("msiinfo", "reads the MSI's tables", "msitools", suite="msitools"),
    HostProgram("msibuild", "sets the MSI's code page and summary", "msitools", (),
                suite="msitools"),
    HostProgram("msiextract", "unpacks CPython's parts", "msitools", suite="msitools"),
    HostProgram("faketime", "holds the MSI at the archive's time", "libfaketime"),
    HostProgram("osslsigncode", "signs and checks Authenticode signatures", "osslsigncode"),
    HostProgram("import", "takes the start's screenshot", "ImageMagick",
                ("-version",), suite="ImageMagick"),
    HostProgram("convert", "reads the screenshot's colours", "ImageMagick",
                ("-version",), suite="ImageMagick"),
    HostProgram("java", "runs jsign, for a key in a store (sign-store)",
                "java-21-openjdk-headless", ("-version",)),
)}

# What each command runs (java only where a key store signs).
INSTALLER = ("wixl", "msiinfo", "msibuild", "faketime")
RELEASE = ("wine", "Xvfb", *INSTALLER, "msiextract", "osslsigncode", "import", "convert")
COMMAND_PROGRAMS = {
    "release": RELEASE,
    # run's own check adds Xvfb for --headless and ImageMagick for --screenshot.
    "run": ("wine",),
    "test": ("wine", "Xvfb"),
    "runtime": ("msiextract", "osslsigncode"),
    "package": ("osslsigncode",),
    "verify": ("osslsigncode", "msiinfo", "msiextract"),
}
# What an option of scripts/package adds to what it runs.
OPTION_PROGRAMS = {"--msi": INSTALLER, "--compile-with-runtime": ("wine",)}


def programs_of(command, arguments):
    """The programs that `command` run with `arguments` will run."""
    names = list(COMMAND_PROGRAMS.get(command, ()))
    for option, added in OPTION_PROGRAMS.items():
        if command == "package" and option in arguments:
            names += [name for name in added if name not in names]
    return names


def path_of(name):
    """Where the program `name` is run from, or None."""
    return wine.loader() if name == "wine" else shutil.which(name)


def wine_problem(loader):
    """Why the Wine at `loader` cannot serve, or None."""
    said = wine.version(loader)
    found = re.search(r"wine-(\d+)\.", said)
    if found is None or int(found.group(1)) < WINE_OLDEST:
        return f"Wine {WINE_OLDEST} or later is needed, and {loader} is {said}"
    if gaps.builtin_folder() is None:
        return (f"{said} has no 64-bit Windows builtins (x86_64-windows/kernel32.dll); "
                "a 64-bit Wine is needed")
    return None


def install_line(names):
    """The commands that install `names` on Debian and Ubuntu, as one text."""
    packages = sorted({PROGRAMS[name].debian for name in names})
    return f"sudo apt-get install {' '.join(packages)}"


def check(names):
    """Refuses, in one line, when one of the programs `names` that a
    command runs is missing or Wine is too old; returns nothing otherwise.
    The refusal comes after the command's name (script_entry)."""
    missing = [name for name in names if path_of(name) is None]
    if missing:
        shown = ", ".join(name + (f" ({PROGRAMS[name].suite})" if PROGRAMS[name].suite else "")
                          for name in missing)
        one = len(missing) == 1
        raise Refusal(f"{shown} {'is' if one else 'are'} needed, and this machine does not have "
                      f"{'it' if one else 'them'}: install {'it' if one else 'them'} with "
                      f"`{install_line(missing)}` (Debian and Ubuntu; docs/ci.md names "
                      "Fedora's packages)")
    if "wine" in names:
        problem = wine_problem(path_of("wine"))
        if problem:
            raise Refusal(f"{problem}; `{install_line(['wine'])}` brings it")


def version_of(program, path):
    """The first line a program says of its version, or ""."""
    if program.name == "wine":
        return wine.version(path)
    ran = tools.run([path, *program.version_arguments], f"reading {program.name}'s version",
                    tool=program.name, check=False, lenient=True)
    for line in ran.output.splitlines():
        if line.strip():
            return line.strip()
    return ""


def doctor_lines():
    """(lines, all found): each program with where it is and its version,
    or what brings it."""
    lines, complete = [], True
    for program in PROGRAMS.values():
        path = path_of(program.name)
        if path is None:
            complete = False
            lines.append(f"missing  {program.name:<12} {program.purpose}: Debian and Ubuntu's "
                         f"{program.debian}, Fedora's {program.fedora}")
            continue
        said = version_of(program, path) if program.version_arguments else ""
        problem = wine_problem(path) if program.name == "wine" else None
        if problem:
            complete = False
            lines.append(f"too old  {program.name:<12} {problem}")
            continue
        lines.append(f"found    {program.name:<12} {path}" + (f"  ({said})" if said else ""))
    compiler = shutil.which(gaps.COMPILER)
    lines.append(f"{'found' if compiler else 'optional':<8} {gaps.COMPILER} "
                 + (compiler if compiler else f"(Debian's {tools.PACKAGES[gaps.COMPILER]}): "
                    "without it, the fills of Wine's stubs are not built, and the gaps they "
                    "mend stay open"))
    return lines, complete


def main(arguments):
    """`quenlow doctor`: what this machine has of what the tooling runs."""
    if arguments and arguments[0] in ("-h", "--help"):
        print("usage: quenlow doctor\n\nShows each program the tooling runs, with its "
              "version, and what is missing.")
        return 0
    if arguments:
        raise Refusal(f"doctor takes no arguments, not {' '.join(arguments)}")
    lines, complete = doctor_lines()
    print("\n".join(lines))
    print("everything the tooling runs is here" if complete else
          "some programs are missing: each command names the ones it needs")
    return 0 if complete else 1
