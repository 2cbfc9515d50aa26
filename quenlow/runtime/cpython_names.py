"""The runtime's names, worked out in one place: what Windows and CPython
call the files the tools look for, and the few fixed facts about them.

    INTERPRETER              pythonw.exe, which Quenlow.exe starts
    INTERPRETER_DLL          python3XY.dll, one interpreter's own DLL (python3.dll,
                             the stable ABI's forwarder, is not one)
    python_version(dll)      3.XY, the CPython line of python3XY.dll
    cache_tag(version)       cpython-3XY, the tag in the names of its caches
    stdlib_archive(dll)      python3XY.zip, which CPython puts first on sys.path
    pth_file(dll)            python3XY._pth, which replaces sys.path's defaults
    PE_SUFFIXES              the names of images: programs, DLLs, extensions
    MACHINE_AMD64            the x86-64 machine type in a PE's file header
    SYSTEM_CA_BUNDLE         Debian's bundle of the system's trusted roots
    is_dist_info(folder)     a distribution's metadata folder in site-packages
    LOCK                     pylock.toml, the wheels scripts/runtime installed
"""
import re

INTERPRETER = "pythonw.exe"
INTERPRETER_DLL = re.compile(r"python(?P<major>\d)(?P<minor>\d+)\.dll", re.IGNORECASE)
PE_SUFFIXES = (".exe", ".dll", ".pyd")
MACHINE_AMD64 = 0x8664
SYSTEM_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
DIST_INFO_SUFFIX = ".dist-info"
SITE_PACKAGES_FOLDER = "/site-packages"
LOCK = "pylock.toml"


def stem(interpreter_dll):
    """python313 for python313.dll."""
    return interpreter_dll[:-len(".dll")]


def python_version(interpreter_dll):
    """3.13 for python313.dll."""
    found = INTERPRETER_DLL.fullmatch(interpreter_dll)
    return f"{found['major']}.{found['minor']}"


def cache_tag(version):
    """cpython-313 for 3.13: sys.implementation.cache_tag, which names the
    line's caches in __pycache__."""
    return "cpython-" + version.replace(".", "")


def stdlib_archive(interpreter_dll):
    """python313.zip for python313.dll: looked for beside it at start-up."""
    return stem(interpreter_dll) + ".zip"


def pth_file(interpreter_dll):
    """python313._pth for python313.dll."""
    return stem(interpreter_dll) + "._pth"


def is_pe_name(name):
    return name.lower().endswith(PE_SUFFIXES)


def is_dist_info(folder):
    """Whether the folder entry `folder` (runtime/…/site-packages/x.dist-info,
    with or without its slash) is a distribution's metadata in a
    site-packages."""
    folder = folder.rstrip("/")
    return folder.endswith(DIST_INFO_SUFFIX) and \
        folder.rpartition("/")[0].endswith(SITE_PACKAGES_FOLDER)
