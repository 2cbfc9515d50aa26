"""The project file: an application's pyproject.toml, read and checked
before any work.

    [project]
    name = "topology-shell"                   # PEP 621: the release's files are named by it
    version = "1.2"                           # the release's version (quenlow/versions.py)
    dependencies = ["pillow", "tkcalendar"]   # the application's packages

    [tool.quenlow]
    upgrade-code = "…"                        # the installer's, written once by init
    python = "3.14"                           # the CPython line, locked for and fetched
    studio = "studio"                         # the application's folder (the default)
    msi = true                                # every option of scripts/runtime and
    sign-pkcs12 = "keys/release.p12"          # scripts/package, without its dashes

compile-with-runtime is true unless the file sets it (or compile-with):
without caches the release compiles its modules at every start.

The keys are the options' table's (quenlow/options.py). A path is
relative to the project file. A secret never goes in the file: a
password or PIN comes from the file that sign-password-file or
sign-pin-file names, or from the environment variable that
sign-password-env or sign-pin-env names. Every finding is reported at
once, each by its table path.
"""
import difflib
import os
import re
import tomllib
import uuid
import zipfile
from dataclasses import dataclass

from packaging.requirements import InvalidRequirement, Requirement
from packaging.utils import canonicalize_name

from ..refusal import Refusal
from .. import jsign, options, product, versions
from ..assembly.main import is_cpython_version
from ..runtime.cpython_names import INTERPRETER_DLL, python_version

FILE_NAME = "pyproject.toml"
TABLE = "[tool.quenlow]"
DEFAULT_STUDIO = "studio"
# Key names that would hold a secret, and where the secret goes instead.
SECRET_WORDS = ("password", "passphrase", "pin", "secret", "token")
# The variables the signing code reads its secrets from (quenlow/signing.py).
SECRET_VARIABLES = {"sign-password-env": "QUENLOW_SIGN_PASSWORD",
                    "sign-pin-env": "QUENLOW_SIGN_PIN",
                    "sign-credential-env": "QUENLOW_SIGN_CREDENTIAL",
                    "sign-key-credential-env": "QUENLOW_SIGN_KEY_CREDENTIAL"}
# A distribution's name, as PEP 508 writes it.
DISTRIBUTION_NAME = re.compile(r"[A-Z0-9]([A-Z0-9._-]*[A-Z0-9])?", re.IGNORECASE)
TYPE_NAMES = {options.TEXT: "a string", options.PATH: "a path (a string)",
              options.FLAG: "a boolean (true or false)",
              options.TEXTS: "a list of strings", options.PATHS: "a list of paths (strings)",
              options.SECONDS: "a number of seconds, above 0 and at most a day"}



@dataclass(frozen=True)
class Project:
    file: str             # the pyproject.toml, absolute
    folder: str           # the folder that holds it: paths are relative to it
    dependencies: tuple   # [project]'s dependencies, as written
    name: str | None      # [project]'s name, as written
    version: str          # [project]'s version: the release's
    python: str           # the CPython line or release: locked for, and fetched
    studio: str           # the application's folder, absolute
    values: dict          # {option name: value} of the keys given, paths made absolute
    variables: dict       # {QUENLOW_SIGN_PASSWORD or _PIN: the variable that holds it}
    builds_itself: bool = False   # a [build-system]: the project is its own package
    entry_point: str | None = None    # "package.module:function" that starts it, if so

    @property
    def lock(self):
        return os.path.join(self.folder, "pylock.toml")

    @property
    def dist(self):
        return os.path.join(self.folder, "dist")

    @property
    def release_base(self):
        """The release's files' name without their extension:
        NAME-VERSION-win64, by [project]'s name and version."""
        return f"{self.name or self.values['product-name']}-{self.version}-win64"

    @property
    def archive(self):
        """Where the release ZIP of this version is, once published."""
        return os.path.join(self.dist, self.release_base + ".zip")

    @property
    def has_parts(self):
        return bool(self.values.get("embeddable") or self.values.get("tcltk"))


def find(given):
    """The project file that `given` names: the file, or the folder that
    holds one."""
    path = os.path.abspath(given or ".")
    if os.path.isdir(path):
        path = os.path.join(path, FILE_NAME)
    if not os.path.isfile(path):
        raise Refusal(f"{path}: no such project file (scripts/release init makes one)")
    return path


def read(given):
    """The Project of the file `given` names; raises Refusal with
    every finding."""
    path = find(given)
    try:
        with open(path, "rb") as source:
            document = tomllib.load(source)
    except tomllib.TOMLDecodeError as error:
        raise Refusal(f"{path}: not valid TOML ({error})") from None
    except UnicodeDecodeError:
        raise Refusal(f"{path}: not UTF-8 text") from None
    folder = os.path.dirname(path)
    findings = []
    dependencies = read_dependencies(document.get("project", {}), findings)
    table = document.get("tool", {}).get("quenlow")
    if not isinstance(table, dict):
        findings.append(f"{TABLE}: no such table; it holds the release's keys, python at "
                        "least (scripts/release init shows them all)")
        table = {}
    values, variables = read_keys(table, folder, findings)
    version = read_identity(document.get("project", {}), values, findings)
    # A release compiles its modules unless the file says otherwise: an
    # install that cannot be written to would compile them at every start.
    if "compile-with" not in values:
        values.setdefault("compile-with-runtime", True)
    python = values.pop("download", None)
    if python is None and isinstance(table, dict) and table:
        findings.append(f"{TABLE} python: missing; name the CPython line to lock for and "
                        "ship, e.g. python = \"3.13\"")
    studio = values.pop("studio", None) or os.path.join(folder, DEFAULT_STUDIO)
    builds_itself = isinstance(document.get("build-system"), dict)
    found_before = len(findings)
    has_app = os.path.isfile(os.path.join(studio, "app.py"))
    entry_point = read_entry_point(document, values, builds_itself, has_app, findings)
    if len(findings) > found_before:
        pass  # the entry point's finding says what to do; app.py's would repeat it
    elif entry_point and has_app:
        findings.append(f"{TABLE} entry-point: the application starts at {entry_point}, and "
                        f"{os.path.join(studio, 'app.py')} starts it too: keep one (the release "
                        "writes studio/app.py for an entry point)")
    elif not entry_point and not has_app:
        findings.append(f"{TABLE} studio: {studio} holds no app.py, the application's "
                        "entry script" + ("; or name the function that starts the package with "
                                          "entry-point = \"package.module:function\""
                                          if builds_itself else ""))
    if python:
        findings += check_parts(values, python)
    if findings:
        raise Refusal("\n".join(f"{path}: {finding}" for finding in findings))
    name = document.get("project", {}).get("name") if isinstance(
        document.get("project"), dict) else None
    return Project(path, folder, tuple(dependencies), name, version, python, studio, values,
                   variables, builds_itself, entry_point)


# An entry point's object reference, as a package's scripts write it:
# importable.module:qualified.name.
ENTRY_POINT = re.compile(r"[A-Za-z_]\w*(\.[A-Za-z_]\w*)*:[A-Za-z_]\w*(\.[A-Za-z_]\w*)*")


def script_targets(project_table):
    """{script name: target} of [project.gui-scripts], else of
    [project.scripts]: a GUI application names its start among the first."""
    for table in ("gui-scripts", "scripts"):
        found = project_table.get(table) if isinstance(project_table, dict) else None
        if isinstance(found, dict) and found:
            return {name: target for name, target in found.items() if isinstance(target, str)}
    return {}


def started_functions(targets):
    """The functions that script `targets` start, each once and sorted,
    without their extras ("pkg.mod:run [gui]" is "pkg.mod:run")."""
    return sorted({target.split("[")[0].replace(" ", "") for target in targets.values()})


def read_entry_point(document, values, builds_itself, has_app, findings):
    """The function that starts a project that is its own package: the
    entry-point key, else the one target its scripts name; None for a
    project that is not, that has none, or whose own studio/app.py
    starts it (`has_app`), unless the key names one too."""
    given = values.get("entry-point")
    if given is not None:
        if not ENTRY_POINT.fullmatch(given.replace(" ", "")):
            findings.append(f"{TABLE} entry-point: {given!r} is not package.module:function")
            return None
        if not builds_itself:
            findings.append(f"{TABLE} entry-point: names a function of the project's own "
                            "package, and the file has no [build-system] to build it with")
            return None
        return given.replace(" ", "")
    if not builds_itself or has_app:
        return None
    targets = script_targets(document.get("project"))
    distinct = started_functions(targets)
    if len(distinct) > 1:
        findings.append(f"{TABLE} entry-point: missing, and the project's scripts start "
                        f"{len(distinct)} functions: "
                        + ", ".join(f"{name} = {target!r}" for name, target in
                                    sorted(targets.items()))
                        + '; name the one the release starts, e.g. entry-point = '
                        f'"{distinct[0]}"')
        return None
    if distinct and not ENTRY_POINT.fullmatch(distinct[0]):
        findings.append(f"[project] scripts: {distinct[0]!r} is not package.module:function")
        return None
    return distinct[0] if distinct else None


# What a project without a version is told, and one that leaves it to a
# build backend: a release knows its version before it locks.
VERSION_WANTED = ('[project] version: the release needs its version written in the file, '
                  'e.g. version = "1.0" (not dynamic: the release must know it before it locks)')


def read_identity(project, values, findings):
    """[project]'s version, with the release's identity keys checked: the
    version as the installer will hold it, the name the release's files and
    the installer take, and the UpgradeCode; product-name defaults to the
    name. Returns the version, or None."""
    if not isinstance(project, dict):
        return None
    name, version = project.get("name"), project.get("version")
    if name is None and "product-name" not in values:
        findings.append('[project] name: missing; the release\'s files and its installer are '
                        'named by it, e.g. name = "my-app"')
    elif isinstance(name, str):
        values.setdefault("product-name", name)
    if "version" in (project.get("dynamic") or []) or version is None:
        findings.append(VERSION_WANTED)
        version = None
    elif not isinstance(version, str):
        findings.append(f"[project] version: a string is needed, not {shown_type(version)}")
        version = None
    else:
        problem = versions.parsed(version)[1]
        if problem:
            findings.append(f"[project] {problem}")
            version = None
    for key, label in (("product-name", f"{TABLE} product-name"),
                       ("publisher", f"{TABLE} publisher")):
        if isinstance(values.get(key), str):
            problem = product.name_problem(label, values[key])
            if problem:
                findings.append(problem)
    code = values.get("upgrade-code")
    if code is None:
        findings.append(f"{TABLE} upgrade-code: missing; it is the installer's identity, the same "
                        f"for every release of the application: add upgrade-code = "
                        f'"{uuid.uuid4()}" and never change it')
    else:
        try:
            uuid.UUID(code.strip("{}"))
        except ValueError:
            findings.append(f"{TABLE} upgrade-code: {code!r} is not a UUID")
    return version


def read_dependencies(project, findings):
    """[project]'s dependencies (PEP 621), each a PEP 508 requirement."""
    if not isinstance(project, dict):
        findings.append("[project]: not a table")
        return []
    name = project.get("name")
    if name is not None and (not isinstance(name, str) or not DISTRIBUTION_NAME.fullmatch(name)):
        findings.append(f"[project] name: {name!r} is not a distribution's name: letters, "
                        "digits, and -, _ or . between them")
    if "dependencies" in (project.get("dynamic") or []):
        findings.append("[project] dynamic: dependencies must be listed in the file, not "
                        "made by a build backend")
    dependencies = project.get("dependencies", [])
    if not isinstance(dependencies, list) or \
            not all(isinstance(item, str) for item in dependencies):
        findings.append("[project] dependencies: a list of strings is needed")
        return []
    for item in dependencies:
        try:
            requirement = Requirement(item)
        except InvalidRequirement as error:
            findings.append(f"[project] dependencies: {item!r} is not a requirement ({error})")
            continue
        problem = url_problem(requirement)
        if problem:
            findings.append(f"[project] dependencies: {item!r}: {problem}")
            continue
        # uv takes a dependency on the project's own name for the project
        # itself, and locks nothing for it: the release would ship without it.
        if isinstance(name, str) and canonicalize_name(requirement.name) == \
                canonicalize_name(name):
            findings.append(f"[project] dependencies: {item!r} has the project's own name "
                            f"({name!r}), so a lock would take it for the project and leave "
                            f"it out; rename the project, e.g. name = \"{name}-release\"")
    return dependencies


# The direct references that the lock pins: a Git repository at the
# commit its tag or branch names when locked, an archive by its SHA-256,
# and a local folder, wheel or sdist.
PINNED_SCHEMES = ("git+https", "git+ssh", "git+http", "git+file", "https", "http", "file")
RELATIVE_FORM = "file:///${PROJECT_ROOT}/"


def url_problem(requirement):
    """Why a direct reference cannot be locked and pinned, with what to
    write instead; None for one that can, or for a name from an index."""
    url = requirement.url
    if not url:
        return None
    scheme = url.split(":", 1)[0].lower() if ":" in url else ""
    name = requirement.name
    if scheme.endswith(("hg", "svn", "bzr")) or scheme.split("+")[0] in ("hg", "svn", "bzr"):
        return (f"a {scheme.split('+')[0]} repository cannot be locked here (uv locks Git "
                f"alone); name a Git repository at a tag, {name} @ git+https://…@TAG, or the "
                "URL of a wheel or a source distribution")
    if scheme not in PINNED_SCHEMES:
        return (f"not a form that can be pinned; a path relative to the project file is "
                f"{name} @ {RELATIVE_FORM}PATH, an absolute one {name} @ file:///PATH")
    if scheme == "file" and not url.startswith("file://"):
        return (f"a relative file: URL, which uv does not take; write {name} @ "
                f"{RELATIVE_FORM}{url[len('file:'):].lstrip('/')} for a path relative to the "
                "project file")
    return None


def read_keys(table, folder, findings):
    """({option name: value}, {secret's variable: the user's variable})
    of [tool.quenlow], every key checked for its name, type and path."""
    known = options.keys()
    values, variables = {}, {}
    for key, value in table.items():
        option = known.get(key)
        if option is None:
            findings.append(unknown_key(key, known))
            continue
        problem = type_problem(option, value)
        if problem:
            findings.append(f"{TABLE} {key}: {problem}")
            continue
        if key in SECRET_VARIABLES:
            variables[SECRET_VARIABLES[key]] = value
            continue
        if option.is_path:
            value, missing = absolute_paths(option, value, folder)
            findings += [f"{TABLE} {key}: {path}: no such file or folder" for path in missing]
        values[option.name] = value
    keystore_file(values, folder, findings)
    return values, variables


def keystore_file(values, folder, findings):
    """A key store that is a file (a .p12, a SunPKCS11 configuration) is a
    path relative to the project file, as every path key is; for the other
    kinds sign-keystore is a name, a region or an address."""
    store = jsign.BY_NAME.get(values.get("sign-store"))
    if store is None or not store.keystore_is_file or "sign-keystore" not in values:
        return
    path = os.path.normpath(os.path.join(folder, os.path.expanduser(values["sign-keystore"])))
    if not os.path.isfile(path):
        findings.append(f"{TABLE} sign-keystore: {path}: no such file")
    values["sign-keystore"] = path


def unknown_key(key, known):
    if any(word in key.lower().replace("_", "-").split("-") for word in SECRET_WORDS):
        return (f"{TABLE} {key}: a secret never goes in the project file; name the file that "
                "holds it (sign-password-file, sign-pin-file, sign-credential-file) or the "
                "environment variable (sign-password-env, sign-pin-env, sign-credential-env)")
    nearest = difflib.get_close_matches(key, sorted(known), n=1)
    return f"{TABLE} {key}: no such key" + (f"; did you mean {nearest[0]}?" if nearest else "")


def type_problem(option, value):
    """Why `value` is not of `option`'s type, or None."""
    if option.kind == options.FLAG:
        fits = isinstance(value, bool)
    elif option.kind == options.SECONDS:
        fits = isinstance(value, (int, float)) and not isinstance(value, bool) and \
            0 < value <= 24 * 3600
    elif option.repeatable:
        fits = isinstance(value, list) and all(isinstance(item, str) and item for item in value)
    else:
        fits = isinstance(value, str) and value != ""
    if fits:
        return None
    return f"{TYPE_NAMES[option.kind]} is needed, not {shown_type(value)}"


def shown_type(value):
    if isinstance(value, bool):
        return f"the boolean {str(value).lower()}"
    if isinstance(value, str):
        return "an empty string" if value == "" else f"the string {value!r}"
    if isinstance(value, list):
        return "a list with an item that is not a string, or is empty"
    if isinstance(value, dict):
        return "a table"
    return f"the {type(value).__name__} {value!r}"


def absolute_paths(option, value, folder):
    """(value with its paths made absolute, the paths that must be there
    and are not)."""
    given = value if option.repeatable else [value]
    paths = [os.path.normpath(os.path.join(folder, os.path.expanduser(item))) for item in given]
    missing = [path for path in paths if option.must_exist and not os.path.exists(path)]
    return (paths if option.repeatable else paths[0]), missing


def check_parts(values, python):
    """Findings on the CPython parts: both or neither, and of `python`'s line."""
    if not is_cpython_version(python):
        return [f"{TABLE} python: {python!r}: a CPython line X.Y, or a release X.Y.Z, is "
                "needed"]
    embeddable, tcltk = values.get("embeddable"), values.get("tcltk")
    if bool(embeddable) != bool(tcltk):
        return [f"{TABLE} embeddable and tcltk: give both CPython parts, or neither to have "
                f"python {python} fetched through CPython's signed index"]
    if not embeddable or not os.path.exists(embeddable):
        return []
    line = embeddable_line(embeddable)
    wanted = ".".join(python.split(".")[:2])
    if line is None:
        return [f"{TABLE} embeddable: {embeddable} holds no python3XY.dll"]
    if line != wanted:
        return [f"{TABLE} embeddable: {embeddable} is CPython {line}, not the python {python} "
                "the lock is made for"]
    return []


def embeddable_line(path):
    """The X.Y of the python3XY.dll that the embeddable ZIP or folder
    holds at its top, or None."""
    if os.path.isdir(path):
        names = os.listdir(path)
    else:
        try:
            with zipfile.ZipFile(path) as opened:
                names = [name for name in opened.namelist() if "/" not in name]
        except (zipfile.BadZipFile, OSError):
            return None
    found = sorted({python_version(name.lower()) for name in names
                    if INTERPRETER_DLL.fullmatch(name.lower())})
    return found[0] if len(found) == 1 else None
