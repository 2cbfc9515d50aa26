"""The runtime examined before it ships: every PE the interpreter loads
read with pefile, so that what would stop the interpreter or its Tk on the
user's machine is refused here, with the words the user would otherwise
meet. Those are the DLLs and extensions, and the programs in the
runtime's top folder; programs deeper down are data (installer and
launcher stubs), named once and not checked.

Checked:
  - every image is whole: nothing its headers declare lies past its end;
  - a Tk that will start: the Tcl and Tk DLLs that _tkinter.pyd imports are
    where Windows finds them for it, and their patch levels are the ones
    init.tcl and tk.tcl require exactly; for Tcl/Tk 9 those scripts are
    in the ZIPs appended to its DLLs, whatever the DLLs import must be
    found, and _tkinter.pyd must be one that mounts Tk's (3.14.7 on); one
    Tcl/Tk major version in the runtime;
  - every DLL that every PE imports is in the runtime or part of Windows;
    for an extension in site-packages, a missing Visual C++ runtime DLL is
    a warning naming the module that fails, unless the user says the
    application needs it (extensions.py);
  - every PE is for x86-64, but what a wheel for Windows carries as data
    for other machines (one line per package), which no PE imports;
  - a ._pth beside the interpreter keeps the application's folder and site.

Found along the way, for the summary line and the bill of materials: the
products the binaries are and carry, with their versions and what needs
what (components.py), and the Python distributions in site-packages.

Windows looks for an extension's imports (CPython loads extensions with
LOAD_LIBRARY_SEARCH_DEFAULT_DIRS | LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR) in
the extension's own folder, the application's folder (pythonw.exe's), the
system folder and the folders added with AddDllDirectory; a DLL loaded
earlier by name also satisfies a later import of that name. So "found"
here is the importer's folder or pythonw.exe's, and anything else that is
not part of Windows is at best a warning: an extension may add a DLL
folder when it is imported (os.add_dll_directory).
"""
import dataclasses
import importlib.metadata
import os
import re

from .. import stage_result
from . import components, extensions, lock, site_packages, tcl_archive
from .cpython_names import INTERPRETER, INTERPRETER_DLL, LOCK, MACHINE_AMD64, PE_SUFFIXES
from .pe import MACHINE_NAMES, imported_names, machine_name, read_pe, version_of
# The Tcl and Tk DLLs, and the Visual C++ runtime's, by name.
from .components import TCL_DLL, TK_DLL, VISUAL_CPP_RUNTIME


# The launcher points TCL_LIBRARY and TK_LIBRARY at these two folders.
TCL_VERSION = "8.6"
TCL_LIBRARY = "tcl/tcl8.6"
TK_LIBRARY = "tcl/tk8.6"
# Tcl 9's library writes the package names in lower case ("tcl", "tk").
REQUIRE_TCL = re.compile(r"^\s*package\s+require\s+-exact\s+(?i:tcl)\s+([0-9][0-9.a-z]*)",
                         re.M)
REQUIRE_TK = re.compile(r"^\s*package\s+require\s+-exact\s+(?i:tk)\s+([0-9][0-9.a-z]*)", re.M)

# API sets are contracts that Windows resolves to its own DLLs; they never
# exist as files (Microsoft's "Windows API sets" documentation).
API_SET = re.compile(r"(api|ext)-ms-.*\.dll")
# Windows' own DLLs, in System32 on every Windows 10 and 11: the libraries
# that Microsoft's Windows API reference names as the home of its
# functions ("DLL" in each function's Requirements), limited to those that
# CPython's own binaries, Tcl/Tk 8.6 and common extensions import, plus
# the Universal CRT, part of Windows since Windows 10 ("Universal CRT
# deployment"). The last line is what pywin32's modules import besides.
# A DLL missing here gives a warning, never a refusal.
WINDOWS_DLLS = frozenset("""
    advapi32.dll bcrypt.dll bcryptprimitives.dll cabinet.dll cfgmgr32.dll comctl32.dll
    comdlg32.dll crypt32.dll cryptbase.dll cryptui.dll d2d1.dll d3d11.dll d3d12.dll
    d3d9.dll d3dcompiler_47.dll dbghelp.dll dnsapi.dll dwmapi.dll dwrite.dll dxgi.dll
    gdi32.dll gdiplus.dll glu32.dll hid.dll imagehlp.dll imm32.dll iphlpapi.dll
    kernel32.dll kernelbase.dll mpr.dll msi.dll msimg32.dll msvcrt.dll mswsock.dll
    ncrypt.dll netapi32.dll normaliz.dll ntdll.dll odbc32.dll ole32.dll oleacc.dll
    oleaut32.dll opengl32.dll pdh.dll powrprof.dll propsys.dll psapi.dll rpcrt4.dll
    secur32.dll setupapi.dll shcore.dll shell32.dll shlwapi.dll sspicli.dll ucrtbase.dll
    urlmon.dll user32.dll userenv.dll usp10.dll uxtheme.dll version.dll winhttp.dll
    wininet.dll winmm.dll winspool.drv wintrust.dll wldap32.dll ws2_32.dll wsock32.dll
    wtsapi32.dll
    aclui.dll activeds.dll credui.dll dsound.dll ktmw32.dll loadperf.dll lz32.dll
    ntdsapi.dll query.dll rasapi32.dll sfc.dll wevtapi.dll
""".split())

# Tcl/Tk 9 (CPython 3.14.7 and later on Windows) carries its script
# libraries as ZIPs appended to its two DLLs, and mounts them itself when
# TCL_LIBRARY and TK_LIBRARY hold no usable library: measured under Wine
# with a real 3.14 runtime through the launcher (docs/packaging.md,
# "Tcl/Tk 9"). The library's member in each DLL's ZIP:
TCL9_MAJOR = "9"
TCL9_LIBRARY = {"Tcl": "tcl_library/init.tcl", "Tk": "tk_library/tk.tcl"}
# CPython's _tkinter mounts Tk 9's library only from this release on.
TKINTER_FOR_TK9 = (3, 14, 7)
TCL9_IMPORT_FAILURE = ("Windows cannot load _tkinter, and import tkinter fails with \"DLL load "
                       "failed while importing _tkinter: The specified module could not be "
                       "found\"")
PTH_REASON = ("a ._pth file turns on isolated mode and safe_path: without ..\\studio the "
              "application's own folder is not on sys.path, and without import site no "
              "site is imported, so app.py's imports of its own modules fail")


@dataclasses.dataclass
class Facts:
    """What examine() finds, for the summary, the bill of materials and
    the release record."""
    # {"Tcl" or "Tk": (the DLL's name below runtime/, its version)}.
    tcl_tk: dict = dataclasses.field(default_factory=dict)
    # components.ordered()'s products: what the binaries are and carry.
    products: list = dataclasses.field(default_factory=list)
    # The programs below the runtime's folders that are never loaded.
    data_executables: list = dataclasses.field(default_factory=list)
    # [(name, version, license)] of site-packages' distributions.
    distributions: list = dataclasses.field(default_factory=list)
    # [(entry name, its lines)] of each ._pth file.
    pth: list = dataclasses.field(default_factory=list)
    # From runtime/pylock.toml: {(canonical name, version): wheel SHA-256}.
    wheels: dict = dataclasses.field(default_factory=dict)
    # From runtime/pylock.toml: {(canonical name, version): (sdist name,
    # sdist SHA-256)} of the wheels built from their source distribution.
    sources: dict = dataclasses.field(default_factory=dict)
    # From runtime/pylock.toml: the requirements file's digest, or None.
    requirements_sha256: str | None = None
    # From runtime/pylock.toml: {(canonical name, version): where it came
    # from} of the packages taken from a repository, an archive or a folder.
    origins: dict = dataclasses.field(default_factory=dict)
    # {"name version": [(entry, the system or machine it is for)]} of the
    # binaries for other platforms that a wheel for Windows carries as data.
    data_binaries: dict = dataclasses.field(default_factory=dict)


def folder_of(relative):
    return relative.rpartition("/")[0]


def where_found(entry):
    """Where Windows looks for the imports of the archive's `entry`, for a
    message: its folder, and pythonw.exe's."""
    folder = entry.rpartition("/")[0] + "/"
    return folder if folder == "runtime/" else f"{folder} or runtime/"


@dataclasses.dataclass(frozen=True)
class Wheels:
    """The distributions of site-packages, by their dist-info entry."""
    # Those from a pure wheel, which carries every platform's binaries.
    pure: set
    # Those from a wheel that Windows loads: pure, or for win_amd64.
    windows: set
    # {dist-info entry: "name version"}.
    shown: dict


@dataclasses.dataclass
class Findings:
    """What one check found: each check returns its own."""
    refusals: list = dataclasses.field(default_factory=list)
    warnings: list = dataclasses.field(default_factory=list)


def examine(runtime, needs=(False, ())):
    """(refusals, warnings, Facts) for the Runtime (view.py); `needs` is
    extensions.needs_of's (strict, needed modules)."""
    files = runtime.files
    installed = site_packages.installed(runtime)
    owners = {name: owner[0] for name, owner in site_packages.file_owners(installed).items()}
    pure = {folder.entry.rstrip("/") for folder, _, distribution in installed
            if site_packages.is_pure(distribution)}
    wheels = Wheels(pure=pure, windows=site_packages.windows_wheels(installed),
                    shown={folder.entry.rstrip("/"): name for folder, name, _ in installed})
    images, data_executables, read = read_images(files)
    other_machines = [relative for relative, (_, _, pe) in images.items()
                      if pe.FILE_HEADER.Machine != MACHINE_AMD64 and relative != INTERPRETER]
    machines, data_binaries = judge_other_machines(other_machines, images, owners, wheels)
    data_binaries = merge_data(data_binaries, site_packages.other_systems_binaries(
        runtime, installed))
    for relative in other_machines:
        del images[relative]
    roots = extensions.import_roots(files)
    imports = check_imports(images, files, runtime.interpreter_dll, (roots, owners, needs))
    tk, tcl_tk = check_tk(images, files)
    pth_refusals, pth = check_pth(files)
    lock_refusals, wheels, sources, requirements_sha256 = check_lock(files)
    facts = Facts(tcl_tk=tcl_tk,
                  products=describe_products(images, runtime.interpreter_dll),
                  data_executables=data_executables, distributions=distributions(runtime),
                  pth=pth, wheels=wheels, sources=sources,
                  requirements_sha256=requirements_sha256, origins=lock_origins(files),
                  data_binaries=data_binaries)
    refusals = (read.refusals + machines.refusals + imports.refusals + tk.refusals
                + pth_refusals + lock_refusals)
    warnings = (read.warnings + machines.warnings + imports.warnings
                + extensions.unmentioned(needs, roots, files) + tk.warnings)
    return refusals, warnings, facts


def read_images(files):
    """(images, data executables, Findings): {relative: (entry, path, pe)}
    of the PEs the interpreter loads, read with pefile, and the names of
    those it never loads."""
    found = Findings()
    images, data_executables = {}, []
    for relative, (name, path) in sorted(files.items()):
        if not relative.endswith(PE_SUFFIXES):
            continue
        if not loads_into_interpreter(relative):
            data_executables.append(name)
            continue
        pe, problem = read_pe(path)
        if problem:
            # The interpreter's own headers are judged by interpreter.py.
            if relative != INTERPRETER:
                found.refusals.append(f"{name} {problem}")
            continue
        images[relative] = (name, path, pe)
    return images, data_executables, found


def judge_other_machines(other_machines, images, owners, wheels):
    """(Findings, {distribution: [(entry, what it is for)]}) for the PEs at
    `other_machines`, built for another machine than x86-64:
      - one that another PE of the runtime imports stops that PE loading:
        refused;
      - an extension module outside a wheel that carries every platform's
        build, and any such PE outside a wheel for Windows, would fail when
        imported: warned about;
      - the rest are data, as a wheel for Windows carries them (a package
        that loads the DLL for the machine it runs on): named once per
        distribution, never loaded."""
    found, data = Findings(), {}
    importers = {}
    for relative, (name, _, pe) in sorted(images.items()):
        for dll in imported_names(pe, "DIRECTORY_ENTRY_IMPORT"):
            importers.setdefault(images_name(dll, relative, images), []).append(name)
    for relative in sorted(other_machines):
        name, _, pe = images[relative]
        machine = machine_name(pe.FILE_HEADER.Machine)
        owner = owners.get(relative)
        if relative in importers:
            found.refusals.append(
                f"{importers[relative][0]} imports {name}, which is built for {machine}, not "
                "x86-64: Windows cannot load it into the x86-64 interpreter, so "
                f"{importers[relative][0].rpartition('/')[2]} cannot load either")
        elif owner in wheels.pure or (owner in wheels.windows and not relative.endswith(".pyd")):
            data.setdefault(wheels.shown[owner], []).append((name, MACHINE_NAMES.get(
                pe.FILE_HEADER.Machine, machine)))
        else:
            found.warnings.append(f"{name} is built for {machine}, not x86-64: it cannot load "
                                  "into the x86-64 interpreter")
    return found, data


def lock_origins(files):
    """check_lock's lock's packages from elsewhere than an index, by where
    they came from; {} without a lock, or with one check_lock refuses."""
    if LOCK not in files:
        return {}
    try:
        return lock.origins(files[LOCK][1])
    except (OSError, ValueError, KeyError, TypeError, AttributeError):
        return {}


def check_lock(files):
    """(refusals, wheels, sources, requirements digest): the wheels that
    scripts/runtime --requirements installed, from the runtime's
    pylock.toml: each distribution's wheel SHA-256 and, for a wheel built
    from its source distribution, that sdist, for the bill of materials,
    and the requirements file's digest, for the record."""
    if LOCK not in files:
        return [], {}, {}, None
    name, path = files[LOCK]
    try:
        wheels, sources, digest = lock.read(path)
    except (OSError, ValueError, KeyError, TypeError, AttributeError) as error:
        return ([f"{name} is not a lock file scripts/runtime wrote ({error!r}): remove it or "
                 "assemble the runtime again"], {}, {}, None)
    return [], wheels, sources, digest


def loads_into_interpreter(relative):
    """Whether the interpreter loads the file at `relative`: a DLL or an
    extension wherever it is, and the runtime's own programs beside it.
    Other programs are data, never loaded: distutils' wininst-*.exe, which
    it copies into installers, and pip's and setuptools' launcher stubs,
    which they copy into scripts' folders, many of them for other machines."""
    return relative.endswith((".dll", ".pyd")) or "/" not in relative


def is_found(dll, importer, files):
    """Whether Windows finds `dll` for the PE at `importer` inside the
    runtime: in the importer's folder or in pythonw.exe's."""
    folder = folder_of(importer)
    return (f"{folder}/{dll}" if folder else dll) in files or dll in files


def check_imports(images, files, own_dll, site):
    """Findings: every import of every PE found, or refused or warned
    about; `site` is (import roots, file owners, needs) for site-packages."""
    roots, owners, needs = site
    found = Findings()
    refusals, warnings = found.refusals, found.warnings
    tk9 = tk9_chain(images)
    for relative, (name, _, pe) in sorted(images.items()):
        where = where_found(name)
        for delayed, attribute in ((False, "DIRECTORY_ENTRY_IMPORT"),
                                   (True, "DIRECTORY_ENTRY_DELAY_IMPORT")):
            for dll in imported_names(pe, attribute):
                lower = dll.lower()
                if relative.endswith("_tkinter.pyd") and (TCL_DLL.fullmatch(lower) or
                                                          TK_DLL.fullmatch(lower)):
                    continue  # judged, with its version, by check_tk
                other = INTERPRETER_DLL.fullmatch(lower)
                if other and own_dll and lower != own_dll and not delayed:
                    refusals.append(f"{name} imports {dll}, another interpreter's DLL: the "
                                    f"runtime's is {own_dll}, so it can never load")
                    continue
                if is_found(lower, relative, files) or API_SET.fullmatch(lower) \
                        or lower in WINDOWS_DLLS \
                        or extensions.in_wheel_dll_folder(lower, relative, files, owners):
                    continue
                how = "delay-loads" if delayed else "imports"
                visual_cpp = VISUAL_CPP_RUNTIME.fullmatch(lower) and not delayed
                if relative in tk9 and not delayed:
                    refusals.append(f"{name} imports {dll}, which is not in {where}: "
                                    + TCL9_IMPORT_FAILURE)
                elif visual_cpp and extensions.in_site_packages(relative):
                    below = files[relative].name
                    text = (f"{name} imports {dll}, which is not in {where}: it is part of the "
                            "Visual C++ runtime, not of Windows, so on a clean Windows "
                            + extensions.failure(extensions.module_of(below, roots)))
                    if extensions.is_needed(extensions.scope_of(below, roots), needs):
                        refusals.append(text)
                    else:
                        how = stage_result.named_setting(
                            "visual-cpp-runtime = [...]", "scripts/runtime --visual-cpp-runtime")
                        warnings.append(f"{text}; add Microsoft's DLLs with {how}, or leave it if "
                                        "the application never imports it")
                elif visual_cpp:
                    refusals.append(
                        f"{name} imports {dll}, which is not in {where}: it is part of the "
                        "Visual C++ runtime, not of Windows, so on a clean Windows \"The code "
                        f"execution cannot proceed because {dll} was not found\"")
                elif VISUAL_CPP_RUNTIME.fullmatch(lower):
                    warnings.append(f"{name} delay-loads {dll}, part of the Visual C++ "
                                    f"runtime, which is not in {where}")
                elif sibling := sibling_module(lower, relative, files, owners):
                    warnings.append(f"{name} {how} {dll}, which is not in {where}: it is "
                                    f"{sibling}"
                                    ", and Windows takes a DLL already loaded by that name, so "
                                    "it loads only after that module was imported")
                else:
                    warnings.append(f"{name} {how} {dll}, which is not in {where} nor part "
                                    "of Windows: it loads only if the extension adds a DLL "
                                    "folder for it")
    return found


def sibling_module(dll, importer, files, owners):
    """The archive's spelling of the extension module named `dll` that the
    distribution of `importer` installed elsewhere, or None."""
    owner = owners.get(importer)
    if owner is None or not dll.endswith(".pyd"):
        return None
    found = sorted(files[relative].entry for relative in files
                   if relative.rpartition("/")[2] == dll and owners.get(relative) == owner)
    return found[0] if found else None


def check_tk(images, files):
    """(Findings, {"Tcl" or "Tk": (relative name, patch level)}): a Tk that
    will start, when the runtime has _tkinter.pyd: Tcl/Tk 8.6 with its
    script libraries where the launcher points, or Tcl/Tk 9 with its
    libraries inside its DLLs."""
    found_tk = Findings()
    refusals, warnings, tcl_tk = found_tk.refusals, found_tk.warnings, {}
    tkinters = sorted(relative for relative in images if relative.rpartition("/")[2] ==
                      "_tkinter.pyd")
    if not tkinters:
        warnings.append("the runtime has no _tkinter.pyd: the application cannot use Tk")
        return found_tk, tcl_tk
    refusals += check_one_tcl_major(files)
    for relative in tkinters:
        name, _, pe = images[relative]
        imported = imported_names(pe, "DIRECTORY_ENTRY_IMPORT")
        dlls = {}
        for label, pattern, library, script in (("Tcl", TCL_DLL, TCL_LIBRARY, "init.tcl"),
                                                ("Tk", TK_DLL, TK_LIBRARY, "tk.tcl")):
            found = [dll for dll in imported if pattern.fullmatch(dll.lower())]
            if found:
                dlls[label] = found[0]
            else:
                warnings.append(f"{name} imports no {label} DLL, so its {label} version "
                                f"cannot be compared with {library}/{script}'s")
        versions = {label: "%s.%s" % (TCL_DLL if label == "Tcl" else TK_DLL).fullmatch(
            dll.lower()).groups() for label, dll in dlls.items()}
        if len(dlls) == 2 and all(version.startswith(TCL9_MAJOR + ".")
                                  for version in versions.values()):
            tk9, levels = check_tk9(relative, dlls, images, files)
            refusals += tk9.refusals
            warnings += tk9.warnings
            tcl_tk.update(levels)
            continue
        for label, dll in dlls.items():
            library, script, require = (
                (TCL_LIBRARY, "init.tcl", REQUIRE_TCL) if label == "Tcl" else
                (TK_LIBRARY, "tk.tcl", REQUIRE_TK))
            if versions[label] != TCL_VERSION:
                refusals.append(
                    f"{name} imports {dll}, {label} {versions[label]}: only Tcl/Tk "
                    f"{TCL_VERSION}, with its script library at runtime/{library}, and Tcl "
                    f"and Tk 9, with theirs inside their DLLs, are known to start through the "
                    "launcher (docs/packaging.md, \"Tcl/Tk 9\")")
                continue
            found_as, level, problems = dll_level(dll, relative, images, files, name)
            refusals += problems
            if level is None:
                continue
            tcl_tk[label] = (found_as, level)
            refusals += check_script(label, dll, level, (library, script, require), files)
    return found_tk, tcl_tk


def tcl_major_of(base):
    """The Tcl/Tk major version a DLL's lower-case base name says
    (tcl86t.dll 8, tcl9tk90.dll 9), or None for any other file."""
    found = TCL_DLL.fullmatch(base) or TK_DLL.fullmatch(base)
    return found.group(1) if found else None


def check_one_tcl_major(files):
    """One Tcl/Tk in the runtime: Windows gives a module whichever DLL it
    imports by name, so 8.6 and 9 side by side load two Tcls into one
    interpreter, or the wrong one. Packages' own Tcl extensions, under
    site-packages, are theirs to load."""
    by_major = {}
    for relative, (name, _) in sorted(files.items()):
        major = tcl_major_of(relative.rpartition("/")[2])
        if major and "site-packages/" not in relative:
            by_major.setdefault(major, []).append(name)
    if len(by_major) < 2:
        return []
    shown = " beside ".join(f"Tcl/Tk {major}'s {', '.join(names)}"
                            for major, names in sorted(by_major.items()))
    return [f"the runtime mixes Tcl/Tk versions, {shown}: keep only the Tcl and Tk DLLs that "
            "_tkinter.pyd imports, from the same CPython release"]


def check_tk9(relative, dlls, images, files):
    """(Findings, {"Tcl" or "Tk": (relative name, patch level)}) for Tcl/Tk 9
    beside the _tkinter.pyd at `relative`: a _tkinter that mounts Tk's
    library, and each DLL with its library appended. What the DLLs import
    is refused in check_imports when missing."""
    found_tk9 = Findings()
    refusals, warnings, levels = found_tk9.refusals, found_tk9.warnings, {}
    name, _, pe = images[relative]
    level = version_of(pe)
    numbers = tuple(int(part) for part in (level or "").split(".")[:3] if part.isdigit())
    if len(numbers) < 3 or numbers < TKINTER_FOR_TK9:
        built = f"CPython {level}'s" if level else "of no known CPython release (no version block)"
        refusals.append(
            f"{name} is {built}, beside Tcl/Tk 9: CPython's _tkinter mounts the script library "
            f"inside {dlls['Tk']} only from {'.'.join(map(str, TKINTER_FOR_TK9))} on, so "
            "tkinter.Tk() fails with \"Can't find a usable tk.tcl\"; take _tkinter.pyd from the "
            "CPython release the Tcl/Tk DLLs came with")
    for label, require in (("Tcl", REQUIRE_TCL), ("Tk", REQUIRE_TK)):
        dll = dlls[label]
        found_as, dll_version, problems = dll_level(dll, relative, images, files, name)
        refusals += problems
        if dll_version is None:
            continue
        levels[label] = (found_as, dll_version)
        shown, path, _ = images[found_as]
        text, problem = tcl_archive.member_text(path, TCL9_LIBRARY[label])
        if text is None:
            refusals.append(library_refusal(shown, label, dll, problem))
            continue
        refusals += compare_requirement(label, f"{shown}'s {TCL9_LIBRARY[label]}", text, dll,
                                        dll_version, require)
    for library in ("tcl/tcl8.6", "tcl/tk8.6", "tcl/tcl9.0", "tcl/tk9.0"):
        if any(other.startswith(library + "/") for other in files):
            warnings.append(
                f"runtime/{library} is a script library folder beside Tcl/Tk 9's own inside "
                f"{dlls['Tcl']} and {dlls['Tk']}: Tcl and Tk look in such folders first, "
                "so it is read, at best to fail and be passed over, at each start; remove it")
    return found_tk9, levels


def library_refusal(shown, label, dll, problem):
    """The refusal of a Tcl/Tk 9 DLL whose script library Tcl cannot read."""
    stop = "Cannot find a usable init.tcl" if label == "Tcl" else "Can't find a usable tk.tcl"
    return (f"{shown} carries no script library that Tcl can read ({problem}), so {label} "
            f"stops with \"{stop}\": ship {dll} as CPython built it, "
            "never stripped or rewritten")


def tk9_chain(images):
    """The relative names of the _tkinter.pyd files that import Tcl 9 and
    of the Tcl/Tk 9 DLLs they load: a DLL that any of them imports and
    the runtime lacks stops import tkinter."""
    chain = set()
    for relative, (_, _, pe) in images.items():
        if relative.rpartition("/")[2] != "_tkinter.pyd":
            continue
        tcl = [dll for dll in imported_names(pe, "DIRECTORY_ENTRY_IMPORT")
               if tcl_major_of(dll.lower()) == TCL9_MAJOR]
        if tcl:
            chain.add(relative)
            chain.update(images_name(dll, relative, images) for dll in tcl)
    return chain


def images_name(dll, importer, images):
    """The relative name, among `images`, of `dll` as Windows finds it for
    `importer`: its own folder first."""
    folder = folder_of(importer)
    beside = f"{folder}/{dll.lower()}" if folder else dll.lower()
    return beside if beside in images else dll.lower()


def dll_level(dll, importer, images, files, importer_name):
    """(relative name, patch level, refusals) of the `dll` that `importer`
    would load; the level is None, with a refusal, when it cannot be had."""
    if not is_found(dll.lower(), importer, files):
        return None, None, [f"{importer_name} imports {dll}, which is not in "
                            f"{where_found(importer_name)}: Windows cannot load _tkinter, and "
                            "import tkinter fails with \"DLL load failed while importing "
                            "_tkinter: The specified module could not be found\""]
    found = images_name(dll, importer, images)
    if found not in images:
        return found, None, []  # unreadable: refused where the images were read
    shown = images[found][0]
    level = version_of(images[found][2])
    if level is None:
        return found, None, [f"{shown} has no version block, so its patch level cannot be "
                             "compared with its script library's"]
    return found, level, []


def check_script(label, dll, level, where, files):
    """Refusals: the script library's `package require -exact` against the
    DLL; `where` is (library folder, start-up script, its pattern)."""
    library, script, require = where
    relative = f"{library}/{script}"
    shown = f"runtime/{relative}"
    if relative.lower() not in files:
        words = ("Can't find a usable init.tcl in the following directories"
                 if script == "init.tcl" else "Can't find a usable tk.tcl in the following "
                 "directories")
        return [f"{shown} is missing, so {dll} stops with \"{words}: "
                f"{library.replace('/', chr(92))} ...\""]
    path = files[relative.lower()][1]
    with open(path, "rb") as source:
        text = source.read(1 << 20).decode("latin-1")
    return compare_requirement(label, shown, text, dll, level, require)


def compare_requirement(label, shown, text, dll, level, require):
    """Refusals: the script library's `package require -exact` in `text`
    (the library's start-up script, `shown`) against the DLL's `level`."""
    required = require.search(text)
    if not required:
        return [f"{shown} has no \"package require -exact {label} X.Y.Z\" line, so it cannot "
                f"be checked against {dll} {level}"]
    if required.group(1) != level:
        return [f"{shown} requires {label} {required.group(1)} exactly, but {dll} is {level}: "
                f"tkinter.Tk() fails with \"version conflict for package \"{label}\": have "
                f"{level}, need exactly {required.group(1)}\""]
    return []


def pth_files(files):
    """The ._pth files that the interpreter reads: named after the program
    (pythonw._pth), after python.exe, or after its DLL (python3XY._pth),
    beside them in the runtime's top folder."""
    return sorted(name for name in files if "/" not in name and (
        name in ("python._pth", "pythonw._pth") or re.fullmatch(r"python\d+\._pth", name)))


def pth_lines(path):
    with open(path, "rb") as source:
        text = source.read(1 << 20).decode("utf-8", "replace")
    lines = []
    for line in text.splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            lines.append(line)
    return lines


def check_pth(files):
    """(refusals, [(entry name, its lines)]) of the ._pth files: each must
    keep the application's folder and site."""
    refusals, pth = [], []
    for relative in pth_files(files):
        name, path = files[relative]
        lines = pth_lines(path)
        pth.append((name, lines))
        paths = {line.replace("/", "\\").rstrip("\\").lower() for line in lines}
        missing = [wanted for wanted, present in (("..\\studio", "..\\studio" in paths),
                                                  ("import site", "import site" in lines))
                   if not present]
        if missing:
            refusals.append(f"{name} lacks {' and '.join(missing)}: {PTH_REASON}; add the "
                            "lines or remove the file")
    return refusals, pth


def describe_products(images, own_dll):
    """The products the runtime's binaries are and carry, with what needs
    what (components.py), for the summary and the bill of materials."""
    versions = {relative: version_of(pe) for relative, (_, _, pe) in images.items()}
    # pefile keeps the bytes it parsed as __data__: the version strings
    # compiled into a binary are searched there.
    found, owners = components.identify(
        {relative: (name, path, pe.__data__) for relative, (name, path, pe) in images.items()},
        versions, own_dll)
    imports = {}
    for relative, (_, _, pe) in images.items():
        imported = (imported_names(pe, "DIRECTORY_ENTRY_IMPORT") +
                    imported_names(pe, "DIRECTORY_ENTRY_DELAY_IMPORT"))
        imports[relative] = [images_name(dll, relative, images) for dll in imported]
    components.link_imports(found, owners, imports)
    return components.ordered(found)


def distributions(runtime):
    """[(name, version, license)] of the *.dist-info folders in any
    site-packages of the runtime, read with importlib.metadata."""
    folders = sorted({os.path.dirname(folder.path.rstrip("/"))
                      for folder in site_packages.dist_info_folders(runtime)})
    found = []
    for distribution in importlib.metadata.distributions(path=folders):
        metadata = distribution.metadata
        name, version = metadata.get("Name"), metadata.get("Version")
        if not name or not version:
            continue
        license_text = metadata.get("License-Expression") or metadata.get("License") or ""
        if not license_text or "\n" in license_text.strip() or len(license_text) > 200:
            # A whole license text pasted into the field says less than
            # its classifier does.
            classifiers = [value.rpartition(" :: ")[2] for value in
                           metadata.get_all("Classifier") or [] if value.startswith("License ::")]
            license_text = classifiers[0] if classifiers else license_text.strip()[:200]
        found.append((name, version, license_text.strip()))
    return sorted(set(found), key=lambda item: (item[0].lower(), item[1]))


def product_version(facts, ref):
    """The version of the product `ref` (components.py) that the runtime
    carries, or None."""
    return next((found["version"] for found in facts.products if found["ref"] == ref), None)


def cpython_version(facts):
    """The runtime's CPython version, X.Y.Z, from its DLL's version block,
    or None."""
    return product_version(facts, components.CPYTHON)


def summary(facts):
    """One line: what the runtime is."""
    version = cpython_version(facts)
    parts = [f"CPython {version}" if version else
             "CPython of no known version (no python3XY.dll with a version block)"]
    for label in ("Tcl", "Tk"):
        if label in facts.tcl_tk:
            parts.append(f"{label} {facts.tcl_tk[label][1]}")
    libraries = ", ".join(
        found["name"] + (f" {found['version']}" if found["version"] else "")
        for found in facts.products if found["ref"] not in (components.CPYTHON, "tcl", "tk"))
    count = len(facts.distributions)
    return (f"runtime: {', '.join(parts)}" + (f"; {libraries}" if libraries else "")
            + f"; {count} Python distribution{'' if count == 1 else 's'} in site-packages")


def merge_data(*found):
    """One {distribution: [(entry, what it is for)]} of several, in order."""
    merged = {}
    for data in found:
        for owner, binaries in data.items():
            merged.setdefault(owner, []).extend(binaries)
    return {owner: sorted(binaries) for owner, binaries in sorted(merged.items())}


def data_binaries_lines(facts, shown=4):
    """One line per distribution that carries other platforms' binaries:
    what they are, and that nothing loads them."""
    lines = []
    for owner, binaries in facts.data_binaries.items():
        named = ", ".join(f"{entry.rpartition('/')[2]} ({what})" for entry, what in binaries[:shown])
        more = f" and {len(binaries) - shown} more" if len(binaries) > shown else ""
        lines.append(f"runtime: {owner} carries {len(binaries)} binar"
                     f"{'y' if len(binaries) == 1 else 'ies'} for other systems or machines, "
                     f"data that nothing in the runtime loads (the package loads the one for the "
                     f"machine it runs on): {named}{more}")
    return lines


def data_line(facts):
    """[one line naming the programs under the runtime's folders that the
    interpreter never loads], or [] when there are none."""
    names = facts.data_executables
    if not names:
        return []
    shown = ", ".join(sorted({name.rpartition("/")[2] for name in names}, key=str.lower))
    return [f"runtime: {len(names)} program(s) below its top folder are data the interpreter "
            f"never loads (installer and launcher stubs), not checked as images: {shown}"]
