"""The distributions in the runtime's site-packages, as Windows and pip see
them for the runtime's own interpreter, not for this machine's.

A common way to fill site-packages is `pip install --target` on the
packaging machine, which brings Linux wheels: their extensions can never
load on Windows, and in a windowless interpreter the ImportError is never
seen. So, read with Debian's python3-packaging, the reference
implementation of these rules:
  - refused: a WHEEL whose tags the runtime cannot load (another
    interpreter, manylinux, macosx, 32-bit Windows), a .so or .dylib
    extension, and a Requires-Python that excludes the runtime's version;
  - named, not refused: the .so and .dylib files of a pure wheel
    (py3-none-any), which carries every platform's binaries and loads the
    one that fits at run time (tkinterdnd2's tkdnd): Windows never loads
    the others, so they are dead weight, kept as the wheel installed them;
  - warned about, as `pip check` does: each Requires-Dist whose markers
    hold for the runtime that is not installed, or not at a version that
    meets it.
"""
import email.parser
import importlib.metadata
import pathlib
import re

from packaging.markers import InvalidMarker, UndefinedComparison, UndefinedEnvironmentName
from packaging.requirements import InvalidRequirement, Requirement
from packaging.specifiers import InvalidSpecifier, SpecifierSet
from packaging.tags import compatible_tags, cpython_tags, parse_tag
from packaging.utils import canonicalize_name
from packaging.version import InvalidVersion, Version

from .cpython_names import is_dist_info

PLATFORM = "win_amd64"
# Extensions of other systems: Linux's (name.so, libname.so.1) and macOS's.
FOREIGN_EXTENSION = re.compile(r"\.(so(\.\d+)*|dylib)$")


def marker_environment(version):
    """PEP 508's environment of CPython `version` (X.Y.Z) on 64-bit
    Windows 10 or later, the oldest the release supports."""
    major_minor = ".".join(version.split(".")[:2])
    return {"implementation_name": "cpython", "implementation_version": version,
            "os_name": "nt", "platform_machine": "AMD64", "platform_release": "10",
            "platform_system": "Windows", "platform_version": "10.0",
            "python_full_version": version, "platform_python_implementation": "CPython",
            "python_version": major_minor, "sys_platform": "win32", "extra": ""}


def supported_tags(version):
    """The wheel tags CPython `version` on 64-bit Windows loads, as pip
    computes them for it."""
    python = tuple(int(part) for part in version.split(".")[:2])
    interpreter = "cp%d%d" % python
    return set(cpython_tags(python, [interpreter], [PLATFORM])) | \
        set(compatible_tags(python, interpreter, [PLATFORM]))


def dist_info_folders(runtime):
    """[File] of the *.dist-info folders of the runtime's site-packages."""
    return [folder for name, folder in runtime.folders.items() if is_dist_info(folder.entry)]


def wheel_tags(distribution):
    """The Tag lines of the distribution's WHEEL file ([] without one)."""
    text = distribution.read_text("WHEEL")
    if not text:
        return []
    return email.parser.Parser().parsestr(text).get_all("Tag") or []


def installed(runtime):
    """[(dist-info File, "name version", distribution)] of the runtime's
    site-packages, read with importlib.metadata."""
    found = []
    for folder in dist_info_folders(runtime):
        distribution = importlib.metadata.PathDistribution(pathlib.Path(folder.path))
        name = distribution.metadata.get("Name")
        if name:
            found.append((folder, f"{name} {distribution.version}", distribution))
    return found


def file_owners(found):
    """{lower-case name below the runtime of a file: (dist-info entry,
    "name version")} from the RECORD of each distribution in `found`."""
    owners = {}
    for folder, shown, distribution in found:
        site = folder.name.rpartition("/")[0]
        for file in distribution.files or []:
            owners[f"{site}/{file.as_posix()}".lower()] = (folder.entry.rstrip("/"), shown)
    return owners


def is_pure(distribution):
    """Whether the distribution was a pure wheel: every tag is *-none-any."""
    tags = wheel_tags(distribution)
    return bool(tags) and all(tag.endswith("-none-any") for tag in tags)


def check(runtime, version):
    """(refusals, warnings) for the distributions in the Runtime when it is
    CPython `version`; nothing when its version is unknown."""
    refusals, warnings = [], []
    found = installed(runtime)
    if not found or not version:
        return refusals, warnings
    supported = supported_tags(version)
    environment = marker_environment(version)
    versions = {canonicalize_name(distribution.metadata["Name"]): distribution.version
                for _, _, distribution in found}
    for folder, shown, distribution in found:
        entry = folder.entry.rstrip("/")
        tags = wheel_tags(distribution)
        loadable = [tag for tag in tags if parse_tag(tag) & supported]
        if tags and not loadable:
            refusals.append(f"{entry}: {shown} is a wheel for {', '.join(tags)}, which CPython "
                            f"{version} on 64-bit Windows cannot load")
        requires_python = distribution.metadata.get("Requires-Python")
        if requires_python:
            try:
                allowed = SpecifierSet(requires_python).contains(version, prereleases=True)
            except InvalidSpecifier:
                allowed = True  # pip ignores what it cannot read, and so does this
            if not allowed:
                refusals.append(f"{entry}: {shown} requires Python {requires_python}, but the "
                                f"runtime is {version}")
        warnings += unmet_requirements(shown, distribution, versions, environment)
    foreign_refusals, foreign_warnings = foreign_extensions(runtime, found)
    return refusals + foreign_refusals, warnings + foreign_warnings


def unmet_requirements(shown, distribution, installed, environment):
    """`pip check`'s findings for one distribution, in its words."""
    unmet = []
    for text in distribution.requires or []:
        try:
            requirement = Requirement(text)
            if requirement.marker and not requirement.marker.evaluate(environment):
                continue
        except (InvalidRequirement, InvalidMarker, UndefinedComparison,
                UndefinedEnvironmentName):
            continue
        have = installed.get(canonicalize_name(requirement.name))
        if have is None:
            unmet.append(f"{shown} requires {requirement.name}, which is not installed")
            continue
        try:
            met = requirement.specifier.contains(Version(have), prereleases=True)
        except InvalidVersion:
            met = True
        if not met:
            unmet.append(f"{shown} has requirement {text}, but {requirement.name} {have} is "
                         "installed")
    return unmet


def foreign_extensions(runtime, found):
    """(refusals, warnings) for the .so and .dylib files under the runtime,
    extensions that Windows cannot load, each named with the distribution
    whose RECORD lists it, if any: warnings when that is a pure wheel."""
    owners = file_owners(found)
    pure = {folder.entry.rstrip("/") for folder, _, distribution in found
            if is_pure(distribution)}
    by_owner = {}
    for name, file in runtime.files.items():
        if FOREIGN_EXTENSION.search(name):
            by_owner.setdefault(owners.get(name), []).append(file.entry)
    refusals, warnings = [], []
    for owner, names in sorted(by_owner.items(), key=lambda item: item[1][0]):
        more = f" and {len(names) - 1} more" if len(names) > 1 else ""
        if owner and owner[0] in pure:
            warnings.append(f"{owner[0]}: {owner[1]} is a pure wheel that holds {names[0]}{more}, "
                            "binaries for Linux or macOS that Windows never loads: the package "
                            "loads the one for the platform it runs on, so they are kept, as "
                            "dead weight")
        elif owner:
            refusals.append(f"{owner[0]}: {owner[1]} holds {names[0]}{more}, an extension for "
                            "Linux or macOS that Windows cannot load")
        else:
            refusals.append(f"{names[0]}{more}: an extension for Linux or macOS that Windows "
                            "cannot load")
    return refusals, warnings
