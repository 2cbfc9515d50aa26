"""The extension modules in the runtime's site-packages: which Python module
each one is, where its wheel keeps DLLs of its own, and which of them the
application cannot do without.

A package's extension that imports a DLL a clean Windows lacks fails only
when it is imported: pywin32's win32ui.pyd needs MFC, yet win32api,
pythoncom and win32com.client, which applications import, do not. So a
missing DLL of a site-packages extension is a warning that names the
module that would fail, and a refusal only for the modules the user names
with --needed-module, or for all of them with --strict.

By the user's word, not by the application's imports: the imports that
matter are dynamic (importlib, plugins, win32com's dispatch, a package
that imports an optional extension inside a try), so a graph read from the
sources both misses modules and drags in ones never loaded; PyInstaller,
which builds that graph, still needs its hidden-imports and excludes for
the same packages. The user knows what the application does.

A wheel may keep its DLLs in a folder of its own directly under
site-packages, which its package adds with os.add_dll_directory before its
extensions load: delvewheel's <name>.libs/ (numpy, scipy, shapely), and
pywin32's pywin32_system32/, which pywin32.pth's "import pywin32_bootstrap"
adds at start-up. A DLL found in such a folder that the importer's own
distribution installed (by its RECORD) is found; without a RECORD, only
the importer's package's <name>.libs/ counts.
"""
from .. import stage_result

SITE_PACKAGES = "lib/site-packages"
WHEEL_LIBS_SUFFIX = ".libs"
LOAD_FAILURE = "DLL load failed while importing {}: The specified module could not be found"


def needs_of(args):
    """(strict, needed module names) from the parsed options."""
    return bool(args.strict), tuple(args.needed_module)


def import_roots(files):
    """The folders below runtime/ (lower case) from which site-packages'
    modules are imported: site-packages itself, and each folder its .pth
    files add to sys.path (pywin32.pth adds win32, win32/lib, Pythonwin)."""
    roots = {SITE_PACKAGES}
    for relative, (_, path) in files.items():
        folder, _, base = relative.rpartition("/")
        if folder != SITE_PACKAGES or not base.endswith(".pth"):
            continue
        try:
            with open(path, encoding="utf-8", errors="replace") as source:
                lines = source.read().splitlines()
        except OSError:
            continue
        for line in lines:
            line = line.strip().replace("\\", "/").strip("/")
            # site runs lines that start with "import"; the rest are folders.
            if line and not line.startswith(("#", "import ", "import\t")) and ".." not in line:
                roots.add(f"{SITE_PACKAGES}/{line.lower()}")
    return sorted(roots, key=len, reverse=True)


def dotted(relative, roots):
    """The parts of the path of the file at `relative` (below runtime/, as
    the archive spells it) below the import root that holds it, or None."""
    lower = relative.lower()
    for root in roots:
        if lower.startswith(root + "/"):
            return relative[len(root) + 1:].split("/")
    return None


def module_of(relative, roots):
    """The dotted name under which the extension at `relative` is
    imported, or None when it is no extension module of site-packages (a
    DLL, or elsewhere)."""
    parts = dotted(relative, roots)
    if not relative.lower().endswith(".pyd") or not parts:
        return None
    # _imaging.cp313-win_amd64.pyd is imported as _imaging.
    return ".".join(parts[:-1] + [parts[-1].split(".")[0]])


def scope_of(relative, roots):
    """What --needed-module matches for the PE at `relative`: its module,
    or for a DLL the package whose folder holds it."""
    parts = dotted(relative, roots)
    if parts is None:
        return None
    return module_of(relative, roots) or ".".join(parts[:-1]) or None


def is_needed(module, needs):
    """Whether the user said the application needs `module`: itself, or
    a package that holds it, named with --needed-module; or --strict."""
    strict, needed = needs
    return strict or any(module == name or (module or "").startswith(name + ".")
                         for name in needed)


def in_site_packages(relative):
    return relative.startswith(SITE_PACKAGES + "/")


def in_wheel_dll_folder(dll, importer, files, owners):
    """Whether `dll` is in a folder directly under site-packages that the
    distribution which installed `importer` (below runtime/, lower case)
    installed too; without a RECORD, in the importer's top-level
    package's <name>.libs/."""
    if not in_site_packages(importer):
        return False
    owner = owners.get(importer)
    top = importer[len(SITE_PACKAGES) + 1:].split("/")[0]
    for relative in files:
        folder, _, base = relative.rpartition("/")
        if base != dll or folder.rpartition("/")[0] != SITE_PACKAGES:
            continue
        if owner is not None and owners.get(relative) == owner:
            return True
        if owner is None and folder == f"{SITE_PACKAGES}/{top}{WHEEL_LIBS_SUFFIX}":
            return True
    return False


def failure(module):
    """What the user would meet on a clean Windows when the PE `name`
    cannot load: the ImportError of its module, or, for a DLL, that every
    module which loads it fails."""
    if module is None:
        return "every module that loads it fails to import"
    return f"\"import {module}\" fails with \"{LOAD_FAILURE.format(module.rpartition('.')[2])}\""


def unmentioned(needs, roots, files):
    """Warnings for the --needed-module names that match no extension
    module in site-packages: nothing is checked for them."""
    modules = [scope_of(file.name, roots) for file in files.values()]
    return [f"{stage_result.named_setting(f'needed-module {name!r}', f'--needed-module {name}')}"
            f": no extension module in site-packages is {name} or in it, so nothing is checked "
            "for it" for name in needs[1]
            if not any(is_needed(module, (False, (name,))) for module in modules if module)]
