"""Microsoft's Visual C++ runtime DLLs, added app-local to a runtime whose
packages import DLLs of it that the runtime lacks (pywin32's
win32comext.mapi imports msvcp140.dll, its win32ui mfc140u.dll).

Microsoft lets an application carry these DLLs in its own folder
("Redistributing Visual C++ Files", app-local deployment), and signs each
of them. A source is a wheel, a ZIP or a folder the user names with
--visual-cpp-runtime: PyPI's msvc-runtime wheels carry msvcp140*.dll,
concrt140.dll and the vcruntime140 DLLs under *.data/data/. From it is
taken only what some PE of the runtime imports and does not find, and what
those DLLs import in turn; each must verify as Microsoft's (signatures.py),
whatever the source is. They go into the runtime's top folder, beside
pythonw.exe: the application's folder, where the loader looks for every
extension's imports, whichever folder the extension is in. A DLL the
runtime already has is never replaced: the interpreter was built and
tested with its own.
"""
import os

from ..runtime import examination
from ..runtime.components import VISUAL_CPP_RUNTIME
from ..runtime.cpython_names import PE_SUFFIXES
from ..runtime.pe import imported_names, read_pe, version_of
from . import parts, signatures


def loaded_images(folder):
    """{lower-case name below `folder`: path} of what the interpreter
    loads: every DLL and extension, and the programs in its top folder."""
    return {relative.lower(): path for relative, path in parts.files_under(folder).items()
            if examination.loads_into_interpreter(relative.lower())
            and relative.lower().endswith(PE_SUFFIXES)}


def visual_cpp_imports(path):
    """The lower-case Visual C++ runtime DLLs the PE at `path` imports."""
    pe, problem = read_pe(path)
    if problem:
        return []
    return sorted({dll.lower() for dll in imported_names(pe, "DIRECTORY_ENTRY_IMPORT")
                   if VISUAL_CPP_RUNTIME.fullmatch(dll.lower())})


def missing(images):
    """{lower-case DLL name: [importers]} of the Visual C++ runtime DLLs
    that PEs among `images` import and do not find, in their own folder
    or the top one."""
    found = {}
    for relative, path in sorted(images.items()):
        for dll in visual_cpp_imports(path):
            if not examination.is_found(dll, relative, images):
                found.setdefault(dll, []).append(relative)
    return found


def offered(source, scratch, label):
    """{lower-case DLL name: path} of the Visual C++ runtime DLLs in the
    source; one name with two different contents is refused."""
    folder, _ = parts.unpack(source, scratch, label)
    found, contents = {}, {}
    for relative, path in sorted(parts.files_under(folder).items()):
        name = relative.rpartition("/")[2].lower()
        if not VISUAL_CPP_RUNTIME.fullmatch(name):
            continue
        with open(path, "rb") as image:
            data = image.read()
        if name in found and contents[name] != data:
            raise parts.Refusal(f"{label} {source}: holds two different {name}, so which "
                                    "one to add cannot be told")
        found.setdefault(name, path)
        contents[name] = data
    return found


def choose(needed, sources, images):
    """([(name, path)] to add, [names needed that no source offers]): the
    DLLs `needed` names, and what each added one imports in turn."""
    chosen, unavailable, queue = {}, set(), sorted(needed)
    while queue:
        name = queue.pop(0)
        if name in chosen or name in images:
            continue
        if name not in sources:
            unavailable.add(name)
            continue
        chosen[name] = sources[name]
        queue += [dll for dll in visual_cpp_imports(sources[name]) if dll not in chosen]
    return sorted(chosen.items()), sorted(unavailable)


def add(sources_given, folder, verify, scratch):
    """(refusals, report lines): the Visual C++ runtime DLLs that the
    runtime in `folder` lacks, from the sources, checked as Microsoft's
    and copied into its top folder. Every check comes before the copy."""
    images = loaded_images(folder)
    needed = missing(images)
    sources = {}
    for number, source in enumerate(sources_given):
        for name, path in offered(source, os.path.join(scratch, f"visual-cpp-{number}"),
                                  "--visual-cpp-runtime").items():
            sources.setdefault(name, path)
    chosen, unavailable = choose(needed, sources, images)
    refusals, lines = [], []
    for name, path in chosen:
        _, problem, kind = verify(path, f"--visual-cpp-runtime's {name}", {signatures.MICROSOFT})
        if kind != signatures.VERIFIED:
            refusals.append(problem)
    if refusals:
        return refusals, []
    for name, path in chosen:
        with open(path, "rb") as source, open(os.path.join(folder, name), "xb") as out:
            out.write(source.read())
    if chosen:
        shown = ", ".join(f"{name} {version_of(read_pe(path)[0]) or ''}"
                          .strip() for name, path in chosen)
        lines.append(f"visual-cpp-runtime: added beside pythonw.exe, each signed by "
                     f"{signatures.MICROSOFT}: {shown}")
    else:
        lines.append("visual-cpp-runtime: nothing to add, the runtime finds every Visual C++ "
                     "runtime DLL its PEs import")
    if unavailable:
        lines.append(f"visual-cpp-runtime: not in the sources, so still missing: "
                     f"{', '.join(unavailable)}")
    return [], lines
