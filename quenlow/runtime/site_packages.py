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
  - named once, as data: the shared libraries for Linux and macOS (.so,
    .dylib) that a wheel for Windows or a pure wheel carries, as a
    package that ships every platform's build and loads the one that fits
    at run time does (tkinterdnd2's tkdnd, sounddevice's PortAudio):
    Windows never loads them, and they are kept as the wheel installed
    them. An extension module built for those systems (its name carries
    CPython's tag: name.cpython-313-x86_64-linux-gnu.so, name.abi3.so) is
    what the package's code imports, so it is refused wherever it is;
  - warned about, as `pip check` does: each Requires-Dist whose markers
    hold for the runtime that is not installed, or not at a version that
    meets it.
"""
import email.parser
import importlib.metadata
import pathlib
import posixpath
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
# Of those, the extension modules: their names carry the interpreter's tag
# (CPython's EXTENSION_SUFFIXES on Linux and macOS).
FOREIGN_MODULE = re.compile(r"\.(cpython-\d+[^./]*|abi3|pypy[^./]*)\.so$")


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
            # A file of another scheme is listed as the nt scheme put it,
            # relative to site-packages: ../../share/..., ../../Include/...
            owners[posixpath.normpath(f"{site}/{file.as_posix()}").lower()] = (
                folder.entry.rstrip("/"), shown)
    return owners


def is_pure(distribution):
    """Whether the distribution was a pure wheel: every tag is *-none-any."""
    tags = wheel_tags(distribution)
    return bool(tags) and all(tag.endswith("-none-any") for tag in tags)


def is_for_windows(distribution):
    """Whether the distribution was a wheel that 64-bit Windows loads: each
    of its tags for any platform or for win_amd64 (which interpreter is
    check()'s to judge)."""
    tags = wheel_tags(distribution)
    return bool(tags) and all(tag.rpartition("-")[2] in ("any", PLATFORM) for tag in tags)


def windows_wheels(found):
    """The dist-info entries, among `found` (installed's), of the wheels
    that 64-bit Windows loads."""
    return {folder.entry.rstrip("/") for folder, _, distribution in found
            if is_for_windows(distribution)}


def other_systems_files(runtime, found):
    """(data, foreign) of the runtime's .so and .dylib files: data is
    {"name version": [(entry, "Linux" or "macOS")]} of the shared
    libraries a wheel for Windows installed, which Windows never loads (a
    package that carries every platform's build loads the one that fits,
    sounddevice's PortAudio and tkinterdnd2's tkdnd); foreign is {owner
    (dist-info entry, "name version") or None: [entries]} of the rest,
    extensions that Windows cannot load."""
    owners = file_owners(found)
    windows = windows_wheels(found)
    data, foreign = {}, {}
    for name, file in runtime.files.items():
        if not FOREIGN_EXTENSION.search(name):
            continue
        owner = owners.get(name)
        if owner and owner[0] in windows and not FOREIGN_MODULE.search(name):
            system = "macOS" if name.endswith(".dylib") else "Linux"
            data.setdefault(owner[1], []).append((file.entry, system))
        else:
            foreign.setdefault(owner, []).append(file.entry)
    return data, foreign


def other_systems_binaries(runtime, found):
    """The data of other_systems_files: what is named once, not refused."""
    return other_systems_files(runtime, found)[0]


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
    return refusals + foreign_extensions(runtime, found), warnings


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
    """Refusals for the .so and .dylib files under the runtime,
    extensions that Windows cannot load, each named with the distribution
    whose RECORD lists it, if any. Those a wheel for Windows carries are
    data (other_systems_files), not refused."""
    _, by_owner = other_systems_files(runtime, found)
    refusals = []
    for owner, names in sorted(by_owner.items(), key=lambda item: item[1][0]):
        more = f" and {len(names) - 1} more" if len(names) > 1 else ""
        if owner:
            refusals.append(f"{owner[0]}: {owner[1]} holds {names[0]}{more}, an extension for "
                            "Linux or macOS that Windows cannot load")
        else:
            refusals.append(f"{names[0]}{more}: an extension for Linux or macOS that Windows "
                            "cannot load")
    return refusals
