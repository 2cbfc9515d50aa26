"""The functions that Windows has and Wine 8 leaves as stubs, filled in for
every Wine prefix that the project makes (the packager's compile prefix,
`scripts/release run`'s and the start stage's throwaway prefixes, the
tests' prefix), so that a run under Wine fails only where Windows would.

Wine builds some exports as stubs that abort the process when called
("Call from ... to unimplemented function propsys.dll.VariantToString,
aborting"). Under Wine 8 (Debian 12's, with no newer one in backports):
  - CPython 3.12 and later reach propsys.VariantToString through _wmi,
    under platform.system(), platform.win32_ver() and platform.uname(),
    which keyring, customtkinter and matplotlib call;
  - numpy's _multiarray_umath imports ucrtbase's crealf, creall, cimag
    and cimagf (through api-ms-win-crt-math-l1-1-0.dll), and numpy dies
    as it is imported; its complex loops import cexp, csin, ccos, ctan,
    their hyperbolic forms, cpow, carg and cabsf, of double, float and
    long double, and numpy, contourpy and pocketfft import _invoke_watson,
    each of which aborts the process when it is called;
  - Wine 8 has no bcryptprimitives.dll at all, whose ProcessPrng every
    Rust extension imports (Rust 1.78 on): cryptography's _rust.pyd fails
    with "DLL load failed while importing _rust: Module not found".

For each DLL with such gaps, gaps/DLL.c defines the missing functions as
Microsoft documents them. The Wine at hand is read first: a function that
its own DLL exports and leaves no stub (Wine 9 implements
propsys.VariantToString; Debian 13 ships Wine 10) is left to it, and only
the rest is filled, so a newer Wine is mended where it still lacks
something and otherwise left as it is. This module builds from it, with Debian's
mingw-w64, a DLL of that name whose other exports all forward to Wine's
own, copied beside it as builtin_DLL.dll (or, where Wine has none, the
functions alone). It goes into the prefix's system32, with a DllOverrides
entry for pythonw.exe and python.exe only (native, then builtin), so no
other program of the prefix changes. Nothing of it is in a runtime or a
release: it mends Wine, not the application.

A stub is found in Wine's PE itself: winebuild makes each one
"sub rsp, 28h; lea rcx, [the DLL's name]; lea rdx, [the function's name];
call the unimplemented-function handler". The next gap shows itself the
same way: unfilled(folder) names each import of a release's PEs that
would land on a stub still, to be filled in the DLL's .c file.
"""
import glob
import hashlib
import json
import os
import re
import shutil
import struct
import tempfile

import pefile

from .. import tools
from ..digest import sha256_of
from ..refusal import Refusal
from ..runtime import cache_root, keep_file_in_cache
from . import built

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCES = os.path.join(HERE, "gaps")
COMPILER = built.COMPILER
SYMBOLS = "x86_64-w64-mingw32-nm"
ENTRY = "DllMainCRTStartup"
# The programs whose loads the filled DLLs serve.
PROGRAMS = ("pythonw.exe", "python.exe")
STUB_START = bytes.fromhex("4883ec28488d0d")  # sub rsp, 28h; lea rcx, [rip + ...]
STUB_NAME = bytes.fromhex("488d15")  # lea rdx, [rip + ...]
CALL = 0xE8
# The Universal CRT's API sets that Wine resolves to ucrtbase.dll.
UCRT_API_SET = re.compile(r"api-ms-win-crt-[a-z0-9-]+\.dll")


def builtin_folder():
    """Where Wine keeps its x86-64 PE builtins, or None."""
    for folder in sorted(glob.glob("/usr/lib/*/wine/x86_64-windows")) + [
            "/usr/lib/wine/x86_64-windows"]:
        if os.path.isdir(folder):
            return folder
    return None


def filled_dlls():
    """The DLLs that wine_gaps/ fills, by lower-case name without .dll."""
    return sorted(name[:-2] for name in os.listdir(SOURCES) if name.endswith(".c"))


def export_symbols(path):
    """(pe, its export symbols) of the PE at `path`; [] without exports."""
    pe = pefile.PE(path, fast_load=True)
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_EXPORT"]])
    directory = getattr(pe, "DIRECTORY_ENTRY_EXPORT", None)
    return pe, directory.symbols if directory else []


def stubs(path):
    """The names of the exports of Wine's PE at `path` that are stubs."""
    pe, symbols = export_symbols(path)
    found = set()
    for symbol in symbols:
        if symbol.forwarder or not symbol.name:
            continue
        code = pe.get_data(symbol.address, 19)
        if len(code) < 19 or not code.startswith(STUB_START) or code[11:14] != STUB_NAME \
                or code[18] != CALL:
            continue
        target = symbol.address + 18 + struct.unpack("<i", code[14:18])[0]
        if pe.get_string_at_rva(target) == symbol.name:
            found.add(symbol.name.decode())
    return found


def exports(path):
    """The named exports of the PE at `path`."""
    return sorted(symbol.name.decode() for symbol in export_symbols(path)[1] if symbol.name)


def defined_functions(object_file):
    """The global functions an object file defines, less its entry point."""
    listed = tools.run([SYMBOLS, "-g", "--defined-only", object_file],
                       "reading the filled functions of the Wine gaps").stdout
    return sorted(line.split()[-1] for line in listed.splitlines()
                  if line.split()[-2:-1] == ["T"] and line.split()[-1] != ENTRY)


def compile_fills(dll, work):
    """(object file, the functions it defines): gaps/`dll`.c compiled
    into `work`."""
    object_file = os.path.join(work, f"{dll}.o")
    tools.run([COMPILER, "-O2", "-Wall", "-Werror", "-ffreestanding", "-c",
               os.path.join(SOURCES, f"{dll}.c"), "-o", object_file],
              f"building the fills of Wine's {dll}.dll")
    return object_file, defined_functions(object_file)


def compiler_here():
    """Whether mingw-w64's compiler is here to build the fills: the fills
    forward to the Wine at hand's own exports, so they are built for it and
    cannot come built with the tool."""
    return shutil.which(COMPILER) is not None


def filled_functions():
    """{dll: the functions gaps/DLL.c defines}, as compiling it shows,
    kept in the cache by the sources' and the compiler's digests: a start
    of a release asks it of every DLL, and compiling them all again took
    1.4 s of a 8.7 s start stage here. Without the compiler, none: no
    fill is built, and every gap is told as open (unfilled())."""
    if not compiler_here():
        return {}
    digest = hashlib.sha256(built.compiler_version().encode())
    for dll in filled_dlls():
        digest.update(f"\0{dll}\0{sha256_of(os.path.join(SOURCES, dll + '.c'))}".encode())
    path = os.path.join(cache_root(), built.FOLDER, f"fills-{digest.hexdigest()[:32]}.json")
    try:
        with open(path, encoding="utf-8") as source:
            found = json.load(source)
        if isinstance(found, dict) and sorted(found) == filled_dlls() and \
                all(isinstance(names, list) for names in found.values()):
            return found
    except (OSError, ValueError):
        pass
    with tempfile.TemporaryDirectory() as work:
        found = {dll: compile_fills(dll, work)[1] for dll in filled_dlls()}
        written = os.path.join(work, "fills.json")
        with open(written, "w", encoding="utf-8") as out:
            json.dump(found, out, sort_keys=True)
        keep_file_in_cache(written, path)
    return found


def left_to_wine(defined, wine_own):
    """Of the functions gaps/DLL.c `defined`, those that Wine's own DLL at
    `wine_own` implements: exported and no stub. Newer Wines fill what
    Wine 8 lacks (Wine 9 implements propsys.VariantToString), and such a
    function is Wine's to serve."""
    if not os.path.isfile(wine_own):
        return []
    implemented = set(exports(wine_own)) - stubs(wine_own)
    return sorted(set(defined) & implemented)


def build(dll, folder, work, builtins=None):
    """`dll`.dll built into `folder`, with Wine's own (from `builtins`, else
    this machine's) copied there as builtin_`dll`.dll for its other exports
    to forward to; where Wine has no such DLL at all, it holds the filled
    functions alone. Returns the functions it fills: those of gaps/`dll`.c
    that this Wine lacks or leaves as stubs. When this Wine lacks none of
    them, nothing is built and the list is empty."""
    wine_own = os.path.join(builtins or builtin_folder(), f"{dll}.dll")
    has_own = os.path.isfile(wine_own)
    object_file, defined = compile_fills(dll, work)
    kept = left_to_wine(defined, wine_own)
    filled = sorted(set(defined) - set(kept))
    if not filled:
        return []
    definitions = os.path.join(work, f"{dll}.def")
    with open(definitions, "w") as out:
        out.write(f"LIBRARY {dll}.dll\nEXPORTS\n")
        own = exports(wine_own) if has_own else []
        for name in sorted(set(own) | set(filled)):
            out.write(f"  {name}\n" if name in filled else f"  {name} = builtin_{dll}.{name}\n")
    tools.run([COMPILER, "-shared", "-nostdlib", "-e", ENTRY, "-o",
               os.path.join(folder, f"{dll}.dll"), object_file, definitions, "-lkernel32",
               "-loleaut32", "-lbcrypt"], f"linking the filled {dll}.dll for Wine")
    if has_own:
        shutil.copyfile(wine_own, os.path.join(folder, f"builtin_{dll}.dll"))
    return filled


def install(prefix, builtins=None):
    """The filled DLLs built into the system32 of the Wine prefix at
    `prefix`, for the Wine whose PE builtins are at `builtins` (else this
    machine's): {dll: [functions filled]} of each DLL built, and the
    registry settings that turn them on for PROGRAMS alone, as REGEDIT4
    lines for the caller's one regedit run. A DLL whose every function this
    Wine implements is neither built nor turned on."""
    builtins = builtins or builtin_folder()
    if builtins is None:
        raise Refusal("Wine's PE builtins are not here, so its gaps cannot be filled: Debian's "
                      "wine64 package brings them")
    if not compiler_here():
        return {}, []
    system32 = os.path.join(prefix, "drive_c", "windows", "system32")
    filled = {}
    with tempfile.TemporaryDirectory(prefix="quenlow-wine-gaps-") as work:
        for dll in filled_dlls():
            functions = build(dll, system32, work, builtins)
            if functions:
                filled[dll] = functions
    settings = []
    for program in PROGRAMS if filled else ():
        settings += [f"[HKEY_CURRENT_USER\\Software\\Wine\\AppDefaults\\{program}\\DllOverrides]",
                     *[f'"{dll}"="native,builtin"' for dll in sorted(filled)], ""]
    return filled, settings


def wine_dll(imported):
    """The Wine builtin that serves an import of `imported`, by lower-case
    name without .dll, or None."""
    lower = imported.lower()
    if UCRT_API_SET.fullmatch(lower):
        return "ucrtbase"
    return lower[:-len(".dll")] if lower.endswith(".dll") else None


def unfilled(folder, builtins=None):
    """[(PE below `folder`, DLL, function)] of each import that lands on a
    stub of the Wine whose PE builtins are at `builtins` (else this
    machine's) that gaps/ does not fill. A function that this Wine
    implements is no stub, and is neither filled nor named."""
    builtins, stub_names = builtins or builtin_folder(), {}
    filled = {dll: set(functions) for dll, functions in filled_functions().items()}
    found = []
    for parent, _, names in os.walk(folder):
        for name in sorted(names):
            if not name.lower().endswith((".dll", ".pyd", ".exe")):
                continue
            path = os.path.join(parent, name)
            try:
                pe = pefile.PE(path, fast_load=True)
                pe.parse_data_directories(directories=[
                    pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]])
            except pefile.PEFormatError:
                continue
            for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
                dll = wine_dll(entry.dll.decode("ascii", "replace"))
                if dll is None or not os.path.isfile(os.path.join(builtins, f"{dll}.dll")):
                    continue
                if dll not in stub_names:
                    stub_names[dll] = stubs(os.path.join(builtins, f"{dll}.dll"))
                for imported in entry.imports:
                    function = imported.name.decode() if imported.name else None
                    if function in stub_names[dll] and function not in filled.get(dll, ()):
                        found.append((os.path.relpath(path, folder), dll, function))
    return found


def release_lines(folder, builtins=None):
    """The information lines for the unpacked release at `folder`, under
    the Wine whose PE builtins are at `builtins` (else this machine's): each
    import of a PE it loads that lands on a Wine stub still. A program
    below the top of the release or of its runtime is data the interpreter
    never starts (distutils' wininst-*.exe), and is not told."""
    told = []
    for path, dll, function in unfilled(folder, builtins):
        parent = os.path.dirname(path).replace(os.sep, "/")
        if path.lower().endswith(".exe") and parent not in ("", "runtime"):
            continue
        told.append(f"under Wine, {dll}.{function} (imported by {path}) aborts when called; "
                    "Windows has it")
    return told

