"""scripts/runtime: a runtime/ folder that Quenlow.exe starts, assembled on
Linux from CPython's own Windows parts, in one pass: every check first,
then one write.

    --embeddable  CPython's embeddable ZIP (python-X.Y.Z-embed-amd64.zip), or a folder
    --tcltk       Tcl/Tk: CPython's tcltk.msi, a wheel or ZIP, or a folder of its files
    --download    X.Y or X.Y.Z instead of both: the newest release of a line, or one
                  release, through CPython's signed index (cpython_index.py)
    --runtime     or a runtime folder the user has, copied, to add --requirements to
    --requirements  the application's packages, for the runtime's CPython (requirements.py)
    --visual-cpp-runtime  Microsoft's Visual C++ runtime DLLs that the packages import and
                  the runtime lacks, added beside pythonw.exe (visual_cpp.py)

The embeddable ZIP has the interpreter, its DLLs and extensions, and the
standard library in python3XY.zip, but no Tcl/Tk; tcltk.msi has
_tkinter.pyd, the Tcl and Tk DLLs, the tkinter package and the script
libraries. The result:

    runtime/                the embeddable ZIP's files, as CPython lays them out
    runtime/python3XY._pth  written here: what sys.path holds (docs/packaging.md)
    runtime/DLLs/           _tkinter.pyd and the Tcl/Tk DLLs, found beside it
    runtime/Lib/tkinter/    the tkinter package
    runtime/Lib/site-packages/
    runtime/tcl/tcl8.6, tk8.6, tcl8
                            Tcl/Tk 8.6's script libraries, where the launcher
                            points TCL_LIBRARY and TK_LIBRARY; Tcl/Tk 9
                            carries its own inside its DLLs, and gets none

The index's full package is the installer's layout, Tk included: it is
taken as it is, without a ._pth, less its developers' folders and tests.

Checked before anything is written: every program and DLL is signed by
whom it should be, or came in a container that is (signatures.py: an MSI
signed by the expected signer, a ZIP the signed index gives the digest of,
an input pinned with --sha256), every PE is for x86-64, _tkinter.pyd
is built for this interpreter, the inputs match --sha256, and the
assembled folder passes the packager's examination (examination.py) and,
with --requirements, its site-packages check. The folder is staged beside
--out and renamed into place only then.
"""
import argparse
import dataclasses
import os
import re
import shutil
import sys
import tempfile

from packaging.version import InvalidVersion, Version

from ..refusal import Refusal
from .. import options, script_entry, stage_result, tools
from ..digest import sha256_of
from ..runtime import (cache_root, end_of_life, examination, extensions, lock, site_packages,
                       unneeded, view)
from ..runtime.cpython_names import (INTERPRETER, INTERPRETER_DLL, MACHINE_AMD64, is_pe_name,
                                     pth_file, stdlib_archive)
from ..runtime.cpython_names import stem as stem_of
from ..runtime.pe import imported_names, machine_name, read_pe
from . import cpython_index, parts, requirements, runtime_cache, signatures, visual_cpp

EMBEDDABLE_NEEDS = ("python.exe", "pythonw.exe")
# The script library folders that Tcl and Tk 8.6 read; the rest of
# tcltk.msi's tcl/ folder is headers, import libraries, build files and
# Tcl's own binary packages (dde, registry, itcl, sqlite, tdbc, thread),
# which tkinter does not load. Tcl/Tk 9 reads its libraries from the ZIPs
# appended to its DLLs, so none of its tcl/ folder is taken: a tcl9.0
# folder there would be read before them.
SCRIPT_LIBRARY = ("tcl8", "tcl8.6", "tk8.6")
# What the full package's Lib/ holds that a shipped runtime never does:
# stale caches, and any package installed into it but pip, which with the
# test suites and the rest of what no windowless application runs is
# unneeded.py's to leave out, and --keep's to keep.
LEFT_OUT_OF_LIB = re.compile(r"/__pycache__/|^/site-packages/(?!pip[/-])")
SITE_PACKAGES_NOTE = ("Third-party packages go here; the runtime's ._pth lists this folder "
                      "and imports site.\n")


def parse_arguments():
    parser = argparse.ArgumentParser(
        prog=script_entry.shown_name("scripts/runtime"),
        description="Assemble the runtime/ folder that Quenlow.exe starts from CPython's own "
                    "signed Windows parts (docs/packaging.md, \"Where a runtime comes from\").")
    parser.add_argument("--out", metavar="DIR", required=True,
                        help="the runtime folder to write: new, or empty")
    options.add_arguments(parser, options.RUNTIME,
                          defaults={"base-url": parts.DEFAULT_BASE_URL})
    return parser.parse_args()


def check_output(out):
    out = os.path.abspath(out)
    parent = os.path.dirname(out)
    if not os.path.isdir(parent):
        raise Refusal(f"--out {out}: no folder {parent} to write into")
    if os.path.lexists(out):
        if os.path.islink(out) or not os.path.isdir(out):
            raise Refusal(f"--out {out}: not a folder")
        if os.listdir(out):
            raise Refusal(f"--out {out}: not empty; give a new or an empty folder")
    return out


@dataclasses.dataclass
class Given:
    """The parts of one run, as given or downloaded (None where not used)."""
    embeddable: str | None = None
    tcltk: str | None = None
    # CPython's full package (the installer's layout), from the index.
    full: str | None = None
    # {input path: what vouches for all of it}.
    covers: dict = dataclasses.field(default_factory=dict)
    # The report's lines about where the parts came from.
    report: list = dataclasses.field(default_factory=list)
    # The index's entry of the package, or None.
    entry: dict | None = None
    # (refusals, verify): the run's one verifier, once trust() made it.
    trust: tuple | None = None


@dataclasses.dataclass(frozen=True)
class TkParts:
    """Tcl/Tk's parts, wherever inside their container they sit."""
    # _tkinter.pyd's path.
    pyd: str
    # {name: path} of the DLLs beside it.
    dlls: dict
    # {name below tkinter/: path} of the tkinter package.
    tkinter: dict
    # {name below tcl/: path} of the script libraries (none for Tcl/Tk 9).
    library: dict
    # The names at the top of tcl/ that are left out.
    left_out: list
    # Whether the DLLs are Tcl/Tk 9's.
    tk9: bool


@dataclasses.dataclass(frozen=True)
class Plan:
    """What the runtime will hold, before it is written."""
    # [(name below the runtime, source path)], in name order.
    files: list
    # The interpreter's own python3XY.dll, lower case (view.py's rule).
    interpreter_dll: str
    # The ._pth to write (the embeddable layout), or None.
    pth: str | None
    tk: TkParts | None
    # {unneeded.py's name: files} of what was left out.
    left_out: dict = dataclasses.field(default_factory=dict)


def without_unneeded(files, keep):
    """(files, {name: count}): `files` [(name below the runtime, path)]
    less what a windowless Tk application never runs (unneeded.py), but
    what `keep` names."""
    dropped, counts = unneeded.left_out([name for name, _ in files], keep)
    return [(name, path) for name, path in files if name not in dropped], counts


def inputs(args, scratch, given):
    """The Given filled with the parts the options name."""
    if args.download:
        if args.embeddable or args.tcltk:
            raise Refusal("--download fetches CPython's package through the index: give it "
                              "instead of --embeddable and --tcltk, not with them")
        return download(args, scratch, given)
    if not args.embeddable or not args.tcltk:
        raise Refusal("give --embeddable and --tcltk, or --download X.Y or X.Y.Z")
    for label, path in (("--embeddable", args.embeddable), ("--tcltk", args.tcltk)):
        if not os.path.exists(path):
            raise Refusal(f"{label} {path}: no such file or folder")
    given.embeddable, given.tcltk = args.embeddable, args.tcltk
    return given


def is_cpython_version(wanted):
    """Whether `wanted` names a CPython line X.Y or a release X.Y.Z (a
    pre-release only as a release), written as CPython writes it."""
    try:
        version = Version(wanted)
    except InvalidVersion:
        return False
    return 2 <= len(version.release) <= 3 and not version.local and not version.epoch and \
        version.post is None and version.dev is None and \
        not (version.pre and len(version.release) != 3) and str(version) == wanted


def download(args, scratch, given):
    """`given` filled from CPython's signed index: the newest full package
    of the line asked for, else its embeddable package with the release's
    tcltk.msi."""
    wanted = args.download
    if not is_cpython_version(wanted):
        raise Refusal(f"--download {wanted}: a CPython line X.Y, or a release X.Y.Z, is "
                          "needed")
    cache = args.cache or os.path.join(cache_root(), "cpython")
    problems, verify = trust(args, scratch, given)
    if problems:
        raise Refusal("\n".join(problems))
    index_scratch = os.path.join(scratch, "index")
    os.makedirs(index_scratch)
    entries, described = cpython_index.read_index(args.base_url, index_scratch, verify,
                                                  args.signer)
    entry = cpython_index.choose(entries, wanted)
    package, fetched = cpython_index.fetch_entry(entry, args.base_url, cache)
    name = os.path.basename(package)
    cover = f"the index's SHA-256 of {name}"
    given.covers[package] = cover
    given.entry = entry
    given.report = [f"index: {described}",
                    f"chosen: {entry['id']} {entry['sort-version']}, {name} "
                    f"({'downloaded' if fetched else 'from the cache'}), its SHA-256 the "
                    "index's"]
    if str(entry["id"]).startswith("pythoncore-"):
        given.full = package
        return given
    given.embeddable = package
    release = str(Version(str(entry["sort-version"])))
    given.tcltk = parts.fetch_tcltk(release, args.base_url, cache)
    given.report.append(f"tcltk: {given.tcltk}, the release's, for the embeddable package")
    return given


def trust(args, scratch, given):
    """(refusals, verify): the run's one verifier (signatures.verifier) for
    --signer and --trust, made when it is first needed and kept in
    `given`."""
    if given.trust is None:
        given.trust = signatures.verifier(args.signer, args.trust, scratch)
    return given.trust


def msi_cover(path, signers, verify):
    """What vouches for every file of the MSI at `path`: its own signature,
    when it verifies by the expected signer; None for an unsigned MSI,
    whose files must carry their own. A broken signature is refused."""
    name = os.path.basename(path)
    signer, problem, kind = verify(path, f"--tcltk {path}",
                                   set(signers) or {signatures.FOUNDATION})
    if kind == signatures.UNSIGNED:
        return None
    if problem:
        raise Refusal(problem)
    return f"the signature of {name} ({signer})"


def check_pins(given, pins):
    """Refusals for inputs that --sha256 does not pin."""
    if not pins:
        return []
    wanted = {pin.lower() for pin in pins}
    refusals = [f"--sha256 {pin}: not a SHA-256 digest" for pin in pins
                if len(pin) != 64 or any(c not in "0123456789abcdefABCDEF" for c in pin)]
    for label, path in given:
        if os.path.isdir(path):
            refusals.append(f"{label} {path}: a folder, which --sha256 cannot pin; give the file")
            continue
        digest = sha256_of(path)
        if digest not in wanted:
            refusals.append(f"{label} {path}: its SHA-256 is {digest}, which no --sha256 names")
    return refusals


def find_tk_parts(folder, label):
    """The TkParts among the files of tcltk.msi, a wheel or a folder,
    wherever inside they sit (the MSI's DLLs/, Lib/ and tcl/,
    or a wheel's *.data/data/). Tcl/Tk 9 needs no tcl/ folder."""
    files = parts.files_under(folder)
    pyds = sorted(name for name in files if name.lower().rpartition("/")[2] == "_tkinter.pyd")
    if len(pyds) != 1:
        raise Refusal(f"--tcltk: {'no' if not pyds else 'more than one'} _tkinter.pyd "
                          f"in {label}")
    home = pyds[0].rpartition("/")[0]
    dlls = {name.rpartition("/")[2]: path for name, path in files.items()
            if name.rpartition("/")[0] == home and name.lower().endswith(".dll")}
    inits = sorted(name for name in files if name.endswith("tkinter/__init__.py"))
    if not inits:
        raise Refusal(f"--tcltk: no tkinter package (tkinter/__init__.py) in {label}")
    package = inits[0][:-len("__init__.py")]
    tkinter = {name[len(package):]: path for name, path in files.items()
               if name.startswith(package) and "__pycache__/" not in name}
    tk9 = any(examination.tcl_major_of(name.lower()) == examination.TCL9_MAJOR
              for name in dlls)
    tk_scripts = sorted(name for name in files
                        if (name.rpartition("/")[2] == "tk.tcl" and
                            name.rpartition("/")[0].rpartition("/")[2].startswith("tk")))
    tcl_folders = sorted(name.rpartition("/")[0] for name in files
                         if name.rpartition("/")[0].rpartition("/")[2] == "tcl")
    if tk_scripts and not tk9:
        tcl_root = tk_scripts[0].rpartition("/")[0].rpartition("/")[0]
    elif tk9:
        tcl_root = tcl_folders[0] if tcl_folders else None
    else:
        raise Refusal(f"--tcltk: no Tk script library (tk8.6/tk.tcl) in {label}")
    prefix = tcl_root + "/" if tcl_root else ""
    library, left_out = {}, set()
    for name, path in files.items():
        if tcl_root is None or not name.startswith(prefix):
            continue
        below = name[len(prefix):]
        top = below.split("/", 1)[0]
        if top in SCRIPT_LIBRARY and not tk9:
            library[below] = path
        else:
            left_out.add(top)
    return TkParts(files[pyds[0]], dlls, tkinter, library, sorted(left_out), tk9)


def plan_runtime(embeddable, tk, keep):
    """The Plan of an embeddable ZIP's files ({lower-case name: (name,
    path)}) and the TkParts `tk`, less the unneeded but what `keep` names."""
    dll = view.from_files([found for found in embeddable.values()
                           if "/" not in found[0]]).interpreter_dll
    if dll is None or dll not in embeddable:
        raise Refusal("--embeddable: no python3XY.dll at its top")
    if stdlib_archive(dll) not in embeddable:
        raise Refusal(f"--embeddable: no {stdlib_archive(dll)}, the standard library's "
                          "archive")
    for needed in EMBEDDABLE_NEEDS:
        if needed not in embeddable:
            raise Refusal(f"--embeddable: no {needed}")
    pth = pth_file(dll)
    plan = [(name, path) for lower, (name, path) in sorted(embeddable.items())
            if lower != pth and "/" not in name]
    plan.append(("DLLs/_tkinter.pyd", tk.pyd))
    plan += [(f"DLLs/{name}", path) for name, path in sorted(tk.dlls.items())]
    plan += [(f"Lib/tkinter/{name}", path) for name, path in sorted(tk.tkinter.items())]
    plan += [(f"tcl/{name}", path) for name, path in sorted(tk.library.items())]
    plan, left_out = without_unneeded(plan, keep)
    return Plan(plan, dll, pth, tk, left_out)


def pth_text(stem):
    return "\n".join([
        "# sys.path of this runtime, in order. With this file CPython runs isolated and",
        "# reads no PYTHON* variable and no registry; docs/packaging.md explains each line.",
        "..\\studio",
        f"{stem}.zip",
        ".",
        "DLLs",
        "Lib",
        "Lib\\site-packages",
        "import site",
        ""])


def check_images(plan):
    """Refusals: a PE of the Plan for another machine, or Tk parts for
    another interpreter."""
    refusals, own_dll = [], plan.interpreter_dll
    for name, path in plan.files:
        if not is_pe_name(name):
            continue
        pe, problem = read_pe(path)
        if problem:
            refusals.append(f"runtime/{name} {problem}")
            continue
        if pe.FILE_HEADER.Machine != MACHINE_AMD64:
            refusals.append(f"runtime/{name} is built for {machine_name(pe.FILE_HEADER.Machine)}, "
                            "not x86-64: it cannot load into the x86-64 interpreter")
        if name == "DLLs/_tkinter.pyd":
            imported = [dll.lower() for dll in
                        imported_names(pe, "DIRECTORY_ENTRY_IMPORT")]
            others = [dll for dll in imported if INTERPRETER_DLL.fullmatch(dll)]
            if own_dll not in imported:
                refusals.append(
                    f"--tcltk: _tkinter.pyd imports {', '.join(others) or 'no python3XY.dll'}, "
                    f"not the embeddable ZIP's {own_dll}: these Tk parts are built for another "
                    "CPython and cannot load")
    return refusals


def write_tree(plan, folder):
    """The Plan's files, a site-packages folder and, for an embeddable
    runtime, its ._pth."""
    os.makedirs(os.path.join(folder, "Lib", "site-packages"))
    for name, path in plan.files:
        target = os.path.join(folder, *name.split("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(path, target)
    if plan.pth:
        with open(os.path.join(folder, plan.pth), "w", encoding="utf-8",
                  newline="\r\n") as out:
            out.write(pth_text(stem_of(plan.interpreter_dll)))
    with open(os.path.join(folder, "Lib", "site-packages", "README.txt"), "w",
              encoding="utf-8", newline="\r\n") as out:
        out.write(SITE_PACKAGES_NOTE)


def describe_unsigned(names):
    """The top folder's files by name (python3XY.zip among them: the
    standard library's bytecode), the rest counted by folder."""
    top = [name for name in names if name.count("/") == 1]
    folders = {}
    for name in names:
        if name.count("/") > 1:
            folder = "/".join(name.split("/")[:3]) if name.startswith("runtime/Lib/") else \
                "/".join(name.split("/")[:2])
            folders[folder] = folders.get(folder, 0) + 1
    return ", ".join(top + [f"{count} files under {folder}/"
                            for folder, count in sorted(folders.items())])


def size_lines(facts, folder):
    sizes = [os.path.getsize(os.path.join(parent, name))
             for parent, _, names in os.walk(folder) for name in names]
    return [examination.summary(facts),
            f"runtime: {len(sizes)} files, {sum(sizes) / (1 << 20):.1f} MiB"]


def lines_about_parts(counts, covered, uncovered, left_out, tk9):
    lines = ["signatures: " + (", ".join(f"{count} by {signer}" for signer, count in
                                         sorted(counts.items())) or "none") + ", every one verified"]
    if covered:
        lines.append("covered by the container they came in, without a signature of their "
                     "own: " + ", ".join(f"{count} by {cover}"
                                         for cover, count in sorted(covered.items())))
    if uncovered:
        lines.append("not covered by any signature, as no PE signature covers another file: "
                     + describe_unsigned(uncovered) + "; pin the inputs with --sha256")
    if left_out and tk9:
        lines.append("left out of tcltk's tcl/ folder (Tcl/Tk 9 reads its script libraries "
                     "from its DLLs, and tkinter loads none of the rest): " + ", ".join(left_out))
    elif left_out:
        lines.append("left out of tcltk's tcl/ folder (build files and Tcl's binary packages, "
                     "which tkinter does not load): " + ", ".join(left_out))
    return lines


def package_root(folder, label):
    """The folder of CPython's full package that holds python.exe: its top,
    or the one folder it holds."""
    entries = os.listdir(folder)
    if len(entries) == 1 and os.path.isdir(os.path.join(folder, entries[0])):
        folder = os.path.join(folder, entries[0])
    if not os.path.isfile(os.path.join(folder, "python.exe")) or \
            not os.path.isfile(os.path.join(folder, "pythonw.exe")):
        raise Refusal(f"{label}: no python.exe and pythonw.exe at its top: not CPython's "
                          "full package")
    return folder


def plan_full(folder, label, keep):
    """The Plan of CPython's full package (the installer's layout): its top folder's
    files, DLLs/, Lib/ without the test suites, caches and installed
    packages, and Tcl/Tk's script libraries as find_tk_parts takes them.
    Scripts/, include/, libs/, Doc/ and Tools/ are for developers."""
    root = package_root(folder, label)
    files = parts.files_under(root)
    tk = find_tk_parts(root, label) if any(
        name.lower() == "dlls/_tkinter.pyd" for name in files) else None
    plan = []
    for name, path in sorted(files.items()):
        top, _, below = name.partition("/")
        if not below and not name.lower().endswith("._pth"):
            plan.append((name, path))
        elif top == "DLLs" or (top == "Lib" and not LEFT_OUT_OF_LIB.search("/" + below + "/")):
            plan.append((name, path))
    if tk:
        plan += [(f"tcl/{name}", path) for name, path in sorted(tk.library.items())]
    dll = view.from_files(plan).interpreter_dll
    if dll is None or dll not in {name.lower() for name, _ in plan}:
        raise Refusal(f"{label}: no python3XY.dll at its top")
    plan, left_out = without_unneeded(plan, keep)
    return Plan(plan, dll, None, tk, left_out)


def sources_covered(plan, covers, folders):
    """{runtime/ name: cover} for the Plan's files whose input (a folder in
    `folders`, {input: folder it was read from}) a container vouches for."""
    found = {}
    for name, path in plan.files:
        for given, folder in folders.items():
            if given in covers and os.path.commonpath([os.path.abspath(path),
                                                       os.path.abspath(folder)]) == \
                    os.path.abspath(folder):
                found[view.PREFIX + name] = covers[given]
    return found


def assemble_from_parts(args, scratch, staged, given):
    """CPython's parts, checked and written to `staged`: the full package,
    or the embeddable ZIP and the Tcl/Tk parts. (refusals, report lines,
    the index's entry or None); `given` is the run's Given, filled with the
    parts (inputs())."""
    labelled = [(label, path) for label, path in (("--embeddable", given.embeddable),
                                                  ("--tcltk", given.tcltk),
                                                  ("--download", given.full)) if path]
    refusals = check_pins(labelled, args.sha256)
    if refusals:
        raise Refusal("\n".join(refusals))
    covers = dict(given.covers)
    for _, path in labelled:
        if args.sha256 and path not in covers:
            covers[path] = f"--sha256 of {os.path.basename(path)}"
    if given.tcltk and given.tcltk.lower().endswith(".msi") and \
            os.path.isfile(given.tcltk) and given.tcltk not in covers:
        problems, verify = trust(args, scratch, given)
        if problems:
            raise Refusal("\n".join(problems))
        cover = msi_cover(given.tcltk, args.signer, verify)
        if cover:
            covers[given.tcltk] = cover
    folders = {}
    if given.full:
        folders[given.full], _ = parts.unpack(given.full, scratch, "--download")
        plan = plan_full(folders[given.full], os.path.basename(given.full), args.keep)
    else:
        folders[given.embeddable], _ = parts.unpack(given.embeddable, scratch, "--embeddable")
        embeddable = parts.embeddable_files(folders[given.embeddable], "--embeddable")
        folders[given.tcltk], _ = parts.unpack(given.tcltk, scratch, "--tcltk")
        plan = plan_runtime(embeddable, find_tk_parts(folders[given.tcltk], given.tcltk),
                            args.keep)

    refusals = check_images(plan)
    covered_files = sources_covered(plan, covers, folders)
    problems, verify = trust(args, scratch, given)
    found, counts, covered = signatures.check(
        [(view.PREFIX + name, path) for name, path in plan.files], verify, covered_files) \
        if verify else (problems, {}, {})
    refusals += found
    write_tree(plan, staged)
    uncovered = sorted(view.PREFIX + name for name, _ in plan.files if not is_pe_name(name)
                       and view.PREFIX + name not in covered_files)
    lines = given.report + lines_about_parts(counts, covered, uncovered,
                                             plan.tk.left_out if plan.tk else [],
                                             plan.tk.tk9 if plan.tk else False)
    lines += unneeded.report(plan.left_out)
    return refusals, lines, given.entry


def check_entry_version(entry, facts):
    """A refusal when the index's entry names another release than the
    package's python3XY.dll says it is."""
    if entry is None:
        return []
    found = examination.cpython_version(facts)
    named = Version(str(entry["sort-version"])).base_version
    if found and Version(found).base_version != named:
        return [f"the index's entry {entry['id']} names CPython {entry['sort-version']}, but "
                f"its package's interpreter DLL is CPython {found}"]
    return []


def copy_runtime(args, staged):
    """A runtime folder the user has, copied to `staged` to have packages
    added: its own files are never changed. Its signatures are its
    maker's business; the examination below still applies."""
    given = args.runtime
    # --trust still serves --visual-cpp-runtime's check of Microsoft's DLLs.
    if args.embeddable or args.tcltk or args.download or args.sha256 or args.signer or \
            (args.trust and not args.visual_cpp_runtime):
        raise Refusal("--runtime takes a runtime folder as it is: give it without "
                          "--embeddable, --tcltk, --download, --sha256, --signer and --trust")
    if not args.requirements and not args.visual_cpp_runtime:
        raise Refusal("--runtime copies a runtime to add --requirements to it: give "
                          "--requirements too (or --visual-cpp-runtime)")
    if not os.path.isfile(os.path.join(given, INTERPRETER)):
        raise Refusal(f"--runtime {given}: no {INTERPRETER}: not a runtime")
    parts.files_under(given)  # refuses a symbolic link
    if os.path.commonpath([os.path.abspath(given), staged]) == os.path.abspath(given):
        raise Refusal(f"--out {args.out}: inside --runtime {given}")
    shutil.copytree(given, staged)
    return [], []


def add_requirements(args, staged, facts, scratch):
    """(refusals, report lines): --requirements installed into the staged
    runtime's site-packages, for its own CPython."""
    version = examination.cpython_version(facts)
    if version is None:
        return ["--requirements: the runtime's CPython version is unknown (no python3XY.dll "
                "with a version block), so nothing can be resolved for it"], []
    for label, path, kind in (("--requirements", args.requirements, os.path.isfile),
                              ("--wheels", args.wheels, os.path.isdir)):
        if path and not kind(path):
            return [f"{label} {path}: no such {'file' if kind is os.path.isfile else 'folder'}"], []
    os.makedirs(os.path.join(staged, "Lib", "site-packages"), exist_ok=True)
    # uv checks and fetches into a folder of scratch; PyPA's installer then
    # installs by Windows' scheme into the staged runtime.
    checked = os.path.join(scratch, "checked-by-uv")
    recorded, refusals, installed = requirements.install(
        os.path.abspath(args.requirements), checked, version,
        args.wheels and os.path.abspath(args.wheels), scratch, runtime=staged,
        keep_scripts="scripts" in args.keep)
    if refusals:
        return refusals, []
    lock.write(recorded, staged)
    names = ", ".join(f"{package['name']} {package['version']}" for package in recorded["packages"])
    return [], [f"requirements: {len(recorded['packages'])} distribution(s) for CPython {version} "
                f"on Windows x64, resolved by {recorded['tool']['quenlow']['resolver']}: {names}",
                *installed]


def signature_census(runtime, verify):
    """(the signatures: line, warnings) for every PE of the Runtime that
    the interpreter loads, the packages' and Microsoft's added ones
    included: who signed how many, and which carry no signature, as
    their wheels ship them."""
    counts, unsigned, warnings = {}, [], []
    loaded = [file for name, file in runtime.files.items()
              if is_pe_name(name) and examination.loads_into_interpreter(name)]
    # Any signer counts here; who must have signed CPython's own parts
    # was checked when they were taken.
    found = tools.each_at_once(lambda file: verify(file.path, file.entry, set()), loaded)
    for file, (signer, problem, kind) in zip(loaded, found):
        if kind == signatures.UNSIGNED:
            unsigned.append(file.entry)
        elif kind == signatures.BROKEN:
            warnings.append(problem)
        else:
            counts[signer] = counts.get(signer, 0) + 1
    line = "signatures: " + (", ".join(f"{count} by {signer}" for signer, count in
                                       sorted(counts.items())) or "none") + ", every one verified"
    if unsigned:
        shown = ", ".join(unsigned[:3]) + (f" and {len(unsigned) - 3} more"
                                           if len(unsigned) > 3 else "")
        line += f"; {len(unsigned)} without a signature, as their packages ship them: {shown}"
    return line, warnings


def staged_runtime(staged):
    """The Runtime of the staged folder, which this script wrote from
    parts the walk took already: a problem here is this script's fault."""
    runtime, problems = view.from_folder(staged)
    if problems:
        raise Refusal("\n".join(f"the staged runtime: {problem}" for problem in problems))
    return runtime


def assemble(args, scratch):
    """Every check, then the write; returns the report's lines and
    warnings."""
    out = check_output(args.out)
    refusals = unneeded.check_keep(args.keep)
    if set(args.keep) - {"scripts"} and args.runtime:
        refusals.append("--keep chooses what is taken from CPython's parts, but --runtime "
                        "takes a runtime folder as it is (only --keep scripts, for the "
                        "packages' scripts, goes with it)")
    if refusals:
        raise Refusal("\n".join(refusals))
    # Written beside its final name, examined there, and renamed into place
    # only when nothing is refused: a refusal or an interruption leaves no
    # runtime behind.
    staged = f"{out}.partial-{os.getpid()}"
    entry, given, cache_key = None, Given(), None
    needs = extensions.needs_of(args)
    if args.runtime:
        refusals, lines = copy_runtime(args, staged)
    else:
        given = inputs(args, scratch, given)
        cache_key = None if runtime_cache.names_a_folder(args.requirements) else \
            runtime_cache.key(args, [path for path in (given.embeddable, given.tcltk,
                                                       given.full) if path])
        kept = runtime_cache.taken(cache_key, staged)
        if kept:
            lines, warnings, (cpython, openssl) = kept
            # Today's, not the day it was kept.
            warnings += end_of_life.warnings(cpython, openssl)
            return placed(staged, out, given.report + lines + [
                "runtime: taken from the cache, assembled before from the same parts, packages "
                "and options; every file's SHA-256 checked"], warnings)
        refusals, lines, entry = assemble_from_parts(args, scratch, staged, given)
    examined, warnings, facts = examination.examine(staged_runtime(staged), needs)
    refusals += examined + check_entry_version(entry, facts)
    if refusals:
        raise Refusal("\n".join(refusals))
    if args.requirements:
        refusals, added = add_requirements(args, staged, facts, scratch)
        if refusals:
            raise Refusal("\n".join(refusals))
        lines += added
    if args.visual_cpp_runtime:
        problems, verify = trust(args, scratch, given)
        refusals, added = visual_cpp.add(args.visual_cpp_runtime, staged, verify, scratch) \
            if verify else (problems, [])
        if refusals:
            raise Refusal("\n".join(refusals))
        lines += added
    if args.requirements or args.visual_cpp_runtime:
        runtime = staged_runtime(staged)
        examined, warnings, facts = examination.examine(runtime, needs)
        site_refusals, site_warnings = site_packages.check(runtime,
                                                           examination.cpython_version(facts))
        refusals = examined + site_refusals
        warnings += site_warnings
        if refusals:
            raise Refusal("\n".join(refusals))
        # The parts' signatures line counted the parts alone: this one
        # counts every PE the runtime now holds.
        problems, verify = trust(args, scratch, given)
        if verify:
            census, census_warnings = signature_census(runtime, verify)
            warnings += census_warnings
            at = next((number for number, line in enumerate(lines)
                       if line.startswith("signatures: ")), len(lines))
            lines[at:at + 1 if at < len(lines) else at] = [census]

    versions = (examination.cpython_version(facts), examination.product_version(facts, "openssl"))
    lines[:0] = size_lines(facts, staged)
    lines += examination.data_binaries_lines(facts)
    if cache_key:
        runtime_cache.keep(cache_key, staged, [line for line in lines if line not in given.report],
                           warnings, versions)
        lines.append("runtime: assembled from its parts, and kept in the cache for the next run")
    warnings += end_of_life.warnings(*versions)
    return placed(staged, out, lines, warnings)


def placed(staged, out, lines, warnings):
    """The staged runtime renamed to `out`; the report's lines and warnings."""
    if os.path.isdir(out):
        os.rmdir(out)  # empty: checked above
    os.rename(staged, out)
    return lines + [f"wrote {out}"], warnings


def main():
    args = parse_arguments()
    scratch = tempfile.mkdtemp(prefix="quenlow-runtime-")
    staged = f"{os.path.abspath(args.out)}.partial-{os.getpid()}"
    try:
        lines, warnings = assemble(args, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
        shutil.rmtree(staged, ignore_errors=True)
    for warning in warnings:
        print(f"warning: {warning}", file=sys.stderr)
    for line in lines:
        print(line)
    stage_result.hand_over(stage_result.StageResult(warnings=tuple(warnings),
                                                    files=(os.path.abspath(args.out),)))

