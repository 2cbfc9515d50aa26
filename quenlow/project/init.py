"""scripts/release init [FOLDER]: a new project, from examples/studio: a
pyproject.toml with every key of [tool.quenlow] shown and explained, the
studio beside it, and tests/ with a test of the example application
(examples/tests) for scripts/release test. A new folder that already has
a studio or tests is refused, and nothing is written.

In a folder whose pyproject.toml is already there (an application kept as
its developer keeps it), init adds [tool.quenlow] at its end, with the
same commented keys and a new upgrade-code, and leaves every other byte
of the file as it was. It says which entry point the release will start,
or asks for one. A file that has [tool.quenlow] already is refused."""
import argparse
import os
import re
import shutil
import tempfile
import textwrap
import tomllib
import uuid

from ..refusal import Refusal
from .. import options, script_entry, shipped
from ..runtime import end_of_life
from .config import DEFAULT_STUDIO, FILE_NAME, script_targets, started_functions

# The example a new project starts from: the checkout's examples/, else the
# copy that scripts/build puts into the wheel.
EXAMPLES = (os.path.join(shipped.checkout(), "examples") if shipped.checkout()
            else os.path.join(shipped.PACKAGE, "example"))
EXAMPLE = os.path.join(EXAMPLES, "studio")
EXAMPLE_TESTS = os.path.join(EXAMPLES, "tests")
# What each kind of key looks like, commented out, in the new file.
SAMPLES = {options.FLAG: "false", options.TEXT: '"{metavar}"', options.PATH: '"{metavar}"',
           options.TEXTS: '["{metavar}"]', options.PATHS: '["{metavar}"]',
           options.SECONDS: "240"}
HEADER = """\
# The project file of a Quenlow release. `scripts/release` reads it and
# writes the signed ZIP and MSI into dist/ beside it (docs/shipping.md).

[project]
name = "{name}"
# The release's version: in its file names, its installer and its
# manifests. Raise it for every release: MAJOR[.MINOR[.BUILD]], each part a
# number (docs/installer.md says why pre-releases are not taken).
version = "1.0"
# The application's packages, from PyPI. scripts/release locks them for
# CPython on Windows x64 into pylock.toml, beside this file.
dependencies = [
    # "pillow",
]

[dependency-groups]
# The tests' packages (PEP 735): scripts/release test runs tests/ inside the
# release with them, by the release's own python.exe under Wine.
test = ["pytest"]

[tool.quenlow]
# The installer's identity, made for this application alone: the same for
# every release of it, so that each installs over the one before it. Never
# change it, and never copy it to another application.
upgrade-code = "{upgrade_code}"
# The CPython line to lock for and to ship, X.Y, or one release, X.Y.Z;
# without embeddable and tcltk it is fetched through CPython's signed index.
# {python} is the newest line that still ships Windows binaries: an older
# line's security fixes come as source only, and never reach a release.
python = "{python}"
# The application's folder, with app.py.
studio = "{studio}"
# The Windows Installer package beside the ZIP.
msi = true
# The modules compiled once, by the runtime's own interpreter under Wine,
# so that no start of the release compiles them: true unless set false.
compile-with-runtime = true

# Every other key is an option of scripts/runtime or scripts/package, named
# without its dashes, or one of scripts/release's own, at the end. A path is
# relative to this file, a flag is true or false, and a repeatable option is
# a list. A password, PIN or access token never goes here: name its file
# (sign-password-file, sign-credential-file) or its variable
# (sign-password-env, sign-credential-env).
"""


def project_name(folder_name):
    """A name that [project] can hold (a distribution's name) for a
    folder's: "My App" becomes "My-App"."""
    return re.sub(r"[^A-Za-z0-9._-]+", "-", folder_name).strip("-._") or "studio"


def default_python(today=None):
    """The line a new project starts on: the newest that still ships
    Windows binaries, as the dated table has it."""
    return end_of_life.newest_line_with_binaries(today) or \
        max(end_of_life.CPYTHON_BINARIES, key=end_of_life.line_key)


def template(name, today=None, upgrade_code=None):
    """The new project file's text: every key, each with its help, and a
    new UpgradeCode of its own."""
    return HEADER.format(name=name, python=default_python(today), studio=DEFAULT_STUDIO,
                         upgrade_code=upgrade_code or uuid.uuid4()) + commented_keys()


# The table that init adds to a project file that is already there.
ADDED = """
[tool.quenlow]
# Quenlow's release of this project: `quenlow release` reads this table and
# writes the signed ZIP and MSI into dist/ beside this file
# (docs/shipping.md). The installer's identity, made for this application
# alone: the same for every release of it. Never change it, and never copy
# it to another application.
upgrade-code = "{upgrade_code}"
# The CPython line to lock for and to ship, X.Y, or one release, X.Y.Z.
python = "{python}"
{start}# The Windows Installer package beside the ZIP.
msi = true
# The modules compiled once, by the runtime's own interpreter under Wine.
compile-with-runtime = true

# Every other key is an option of scripts/runtime or scripts/package, named
# without its dashes, or one of scripts/release's own, at the end. A path is
# relative to this file. A password, PIN or access token never goes here.
"""


def commented_keys(left_out=("python", "studio", "msi", "compile-with-runtime",
                             "upgrade-code")):
    """Every other key of [tool.quenlow], commented out, with its help."""
    lines = []
    heading = None
    for key, option in options.keys().items():
        if key in left_out:
            continue
        script = ", ".join(option.scripts) or "scripts/release"
        if script != heading:
            lines.append(f"\n# {script}\n")
            heading = script
        described = option.help.replace("%(default)s", "CPython's own")
        lines.append(textwrap.fill(f"{key}: {described}", width=76, initial_indent="# ",
                                   subsequent_indent="#   ") + "\n")
        sample = SAMPLES[option.kind].format(metavar=option.metavar or "VALUE")
        lines.append(f"# {key} = {sample}\n")
    return "".join(lines)


def start_lines(document, folder):
    """(the lines of the added table that say where the application starts,
    what init says of it, whether the release knows where it starts): the
    entry point its scripts name, its own studio/app.py, or a request for
    one."""
    has_app = os.path.isfile(os.path.join(folder, DEFAULT_STUDIO, "app.py"))
    distinct = started_functions(script_targets(document.get("project")))
    ask = ('# The function that starts the application, package.module:function:\n'
           '# entry-point = "package.module:function"\n')
    if has_app:
        return (f'# The application\'s folder, with app.py.\nstudio = "{DEFAULT_STUDIO}"\n',
                f"the release starts {DEFAULT_STUDIO}/app.py", True)
    if not isinstance(document.get("build-system"), dict):
        return (ask, "the file has no [build-system], so the project is not a package to "
                     "build: add one, or a studio/app.py, before scripts/release", False)
    if len(distinct) == 1:
        return ("# The release writes studio/app.py, which starts the entry point that\n"
                "# [project]'s scripts name; entry-point = \"package.module:function\"\n"
                "# names another.\n",
                f"the release starts {distinct[0]}, the entry point that [project]'s scripts "
                "name", True)
    if distinct:
        return (ask, "[project]'s scripts start " + ", ".join(distinct) + ": name the one the "
                     f'release starts in [tool.quenlow], e.g. entry-point = "{distinct[0]}"',
                False)
    return (ask, "no entry point is named in [project]'s scripts: name the function that "
                 "starts the application with entry-point in [tool.quenlow]", False)


def add_to_existing(project_file, today=None, upgrade_code=None):
    """[tool.quenlow] added at the end of the project file that is there,
    every other byte of it kept; returns what init says of the start."""
    with open(project_file, "rb") as source:
        data = source.read()
    try:
        document = tomllib.loads(data.decode("utf-8"))
    except (tomllib.TOMLDecodeError, UnicodeDecodeError) as error:
        raise Refusal(f"{project_file}: not valid TOML in UTF-8 ({error}), so nothing is added "
                      "to it") from None
    tool = document.get("tool")
    if isinstance(tool, dict) and "quenlow" in tool:
        raise Refusal(f"{project_file}: has [tool.quenlow] already; init adds it to a project "
                      "file that has none, and changes no other")
    start, said, known = start_lines(document, os.path.dirname(project_file))
    # The start's own lines say entry-point: the list below does not again.
    added = ADDED.format(upgrade_code=upgrade_code or uuid.uuid4(),
                         python=default_python(today), start=start) + commented_keys(
        ("python", "studio", "msi", "compile-with-runtime", "upgrade-code", "entry-point"))
    newline = b"\r\n" if b"\r\n" in data else b"\n"
    text = (added.replace("\n", newline.decode())).encode("utf-8")
    joined = data + (b"" if data.endswith(b"\n") or not data else newline) + text
    try:
        tomllib.loads(joined.decode("utf-8"))
    except tomllib.TOMLDecodeError as error:
        raise Refusal(f"{project_file}: [tool.quenlow] cannot be added at its end ({error}); "
                      "add it by hand") from None
    partial = f"{project_file}.partial-{os.getpid()}"
    try:
        with open(partial, "wb") as out:
            out.write(joined)
        shutil.copymode(project_file, partial)
        os.replace(partial, project_file)
    finally:
        if os.path.exists(partial):
            os.remove(partial)
    return said, known


def main(arguments):
    parser = argparse.ArgumentParser(
        prog=script_entry.shown_name("scripts/release init"),
        description="Make a new project from examples/studio: pyproject.toml, with every key "
                    "shown, and studio/.")
    parser.add_argument("folder", nargs="?", default=".", metavar="FOLDER",
                        help="where the project goes (default: this folder)")
    args = parser.parse_args(arguments)
    folder = os.path.abspath(args.folder)
    project_file = os.path.join(folder, FILE_NAME)
    if os.path.isfile(project_file):
        said, known = add_to_existing(project_file)
        print(f"added [tool.quenlow] to {project_file}; every other byte of it is as it was")
        print(f"start: {said}")
        print(script_entry.shown_text(f"next: scripts/release {args.folder}" if known else
                                      f"next: say where it starts, then scripts/release "
                                      f"{args.folder}"))
        return
    studio = os.path.join(folder, DEFAULT_STUDIO)
    tests = os.path.join(folder, "tests")
    for path in (project_file, studio, tests):
        if os.path.lexists(path):
            raise Refusal(f"{path}: already there; init makes a new project, and "
                                 "changes none")
    if os.path.lexists(folder) and not os.path.isdir(folder):
        raise Refusal(f"{folder}: not a folder")
    parent = os.path.dirname(folder)
    if not os.path.isdir(parent):
        raise Refusal(f"{folder}: no folder {parent} to make it in")
    made = not os.path.exists(folder)
    os.makedirs(folder, exist_ok=True)
    staged = tempfile.mkdtemp(prefix=".quenlow-init-", dir=folder)
    try:
        shutil.copytree(EXAMPLE, os.path.join(staged, DEFAULT_STUDIO),
                        ignore=shutil.ignore_patterns("__pycache__"))
        shutil.copytree(EXAMPLE_TESTS, os.path.join(staged, "tests"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        with open(os.path.join(staged, FILE_NAME), "w", encoding="utf-8") as out:
            out.write(template(project_name(os.path.basename(folder))))
        os.rename(os.path.join(staged, DEFAULT_STUDIO), studio)
        os.rename(os.path.join(staged, "tests"), tests)
        os.rename(os.path.join(staged, FILE_NAME), project_file)
    except BaseException:
        shutil.rmtree(studio, ignore_errors=True)
        shutil.rmtree(tests, ignore_errors=True)
        if made:
            shutil.rmtree(folder, ignore_errors=True)
        raise
    finally:
        shutil.rmtree(staged, ignore_errors=True)
    print(f"wrote {project_file}, every key shown, {studio}/ from examples/studio and "
          f"{tests}/ with its tests")
    print(script_entry.shown_text(
        f"next: add your packages to dependencies, then scripts/release {args.folder}; "
        f"scripts/release test {args.folder} runs the tests inside the release"))
