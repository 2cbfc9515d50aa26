"""The studio's imports, read before packaging: each module of the studio
is parsed (ast, by its syntax; nothing of it runs), and each import that
runs whenever the module does, at its top level, must name a module that
the release provides. One that neither the studio, the runtime's standard
library nor its site-packages provides is a warning naming the module,
the file and the line: the application would stop there at start, as a
lock that lost a package made it stop.

Not judged, because the module means to do without it or runs it on
another system only: an import inside try whose handlers catch
ImportError (or ModuleNotFoundError, Exception, anything), one under an
if (a test of sys.platform, os.name or anything else), and one inside a
function or a class body. A relative import is the studio's own.

The standard library is every name in sys.stdlib_module_names (the same
list on every platform, Windows' own modules included), so that a module
built into python3XY.dll is never taken for a missing one.
"""
import ast
import sys
import zipfile

from .. import walk

CATCHES_IMPORT_ERROR = {"ImportError", "ModuleNotFoundError", "Exception", "BaseException"}
# A module file's name ends in these; an extension's may carry a tag first
# (_speedups.cp313-win_amd64.pyd).
MODULE_SUFFIXES = (".py", ".pyc", ".pyd", ".pyw")
NOT_MODULES = (".dist-info", ".egg-info", ".data", "__pycache__")


def module_name(name):
    """The top-level module that a file or folder `name` of an import path
    gives, or None."""
    if name.endswith(NOT_MODULES) or name.startswith("."):
        return None
    if name.lower().endswith(MODULE_SUFFIXES):
        return name.split(".")[0] or None
    return None if "." in name else name


def runtime_modules(runtime):
    """The top-level modules that the runtime's import paths hold: its
    folder, Lib, DLLs, site-packages and its python3XY.zip."""
    found = set()
    folders = {"": None, "lib": None, "dlls": None, "lib/site-packages": None}
    for file in list(runtime.files.values()) + list(runtime.folders.values()):
        parent, _, name = file.name.rpartition("/")
        if parent.lower() in folders:
            found.add(module_name(name))
    archive = runtime.stdlib_archive
    if archive and archive.lower() in runtime.files:
        try:
            with zipfile.ZipFile(runtime.files[archive.lower()].path) as opened:
                found.update(module_name(member.split("/")[0]) for member in opened.namelist())
        except (zipfile.BadZipFile, OSError):
            pass
    found.discard(None)
    return found


def guarded(node):
    """Whether a try's handlers catch a failed import."""
    for handler in node.handlers:
        if handler.type is None:
            return True
        kinds = handler.type.elts if isinstance(handler.type, ast.Tuple) else [handler.type]
        if any(isinstance(kind, ast.Name) and kind.id in CATCHES_IMPORT_ERROR for kind in kinds):
            return True
    return False


def unconditional_imports(tree):
    """[(line, module as written, its top-level name)] of the imports that
    run whenever the module does."""
    found = []

    def visit(statements):
        for node in statements:
            if isinstance(node, ast.Import):
                found.extend((node.lineno, alias.name, alias.name.split(".")[0])
                             for alias in node.names)
            elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
                found.append((node.lineno, node.module, node.module.split(".")[0]))
            elif isinstance(node, ast.Try) and not guarded(node):
                visit(node.body)
    visit(tree.body)
    return found


def warnings(studio, runtime):
    """[warning] for each unconditional import of the studio's modules that
    nothing in the release provides."""
    listed, _ = walk.walk(studio)
    studio_modules = {module_name(entry.relative) for entry in listed
                      if "/" not in entry.relative}
    provided = set(sys.stdlib_module_names) | runtime_modules(runtime) | studio_modules
    found = []
    for entry in listed:
        if entry.is_folder or not entry.relative.endswith((".py", ".pyw")):
            continue
        try:
            with open(entry.path, "rb") as source:
                tree = ast.parse(source.read(), filename=entry.relative)
        except (SyntaxError, ValueError, OSError):
            continue  # the bytecode pass names what does not compile
        for line, module, top in unconditional_imports(tree):
            if top not in provided:
                found.append(f"studio/{entry.relative}:{line}: imports {module}, which neither "
                             f"the studio, the runtime's standard library nor its "
                             f"site-packages provides: the application stops there at start")
    return found

