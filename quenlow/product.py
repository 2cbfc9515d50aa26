"""What the release says about Quenlow, held once: the names the installer
registers and the package managers' manifests show. The texts come from
the launcher's version block (resources/quenlow.rc.in) where it has them;
what it cannot say (the license, the home page) the packager's options
give.
"""
import os
import re
import uuid
from dataclasses import dataclass

from . import archive_names, shipped, versions

PUBLISHER = "Quenlow"
PRODUCT_NAME = "Quenlow"
# Quenlow's own UpgradeCode: its releases replace the ones before them.
UPGRADE_CODE = "6c3f7f0e-4b8a-4f63-9d55-2f1b8f5a0c41"
# Characters that Windows Installer reads as formatting in a name it shows.
NAME_FORBIDDEN = re.compile(r"[\[\]{}\x00-\x1f\x7f]")
MAX_NAME_CHARACTERS = 64
# winget's identifier is Publisher.Package; the community repository files
# it under its first letter and parts.
PACKAGE_IDENTIFIER = "Quenlow.Quenlow"
# The short name `winget install quenlow` finds it by.
MONIKER = "quenlow"


def version_strings(project):
    """{name: value} of the StringFileInfo strings in the launcher's
    resource script; with no project (an installed tool), the ones its
    shipped launcher was built with."""
    if project is None:
        return dict((shipped.built() or {}).get("version-strings") or {})
    with open(os.path.join(project, "resources", "quenlow.rc.in"), encoding="utf-8") as script:
        return dict(re.findall(r'VALUE\s+"(\w+)",\s*"([^"]*)"', script.read()))


def texts(project, license_name, homepage, identity=None):
    """The texts the manifests show: {"publisher", "name", "description",
    "license", "homepage"}: the release's Identity's, else the launcher's
    version block's."""
    strings = version_strings(project)
    if identity is not None and not identity.is_quenlows_own:
        return {"publisher": identity.publisher, "name": identity.name,
                "description": identity.name, "license": license_name, "homepage": homepage}
    return {"publisher": strings.get("CompanyName") or PUBLISHER,
            "name": strings.get("ProductName") or PRODUCT_NAME,
            "description": strings.get("FileDescription") or PRODUCT_NAME,
            "license": license_name, "homepage": homepage}


@dataclass(frozen=True)
class Identity:
    """What the release is to Windows Installer, its file names and the
    package managers: the application at its version. The launcher inside
    is Quenlow.exe with its own version block, whatever this says."""
    version: str            # the release's version as written: "1.2"
    installer_version: str  # Windows Installer's ProductVersion: "1.2.0"
    name: str               # Installed apps, the Start menu, the install folder
    publisher: str
    upgrade_code: str       # lower-case, without braces

    @property
    def is_quenlows_own(self):
        return self.upgrade_code == UPGRADE_CODE


def name_problem(label, name):
    """Why `name` cannot name the product or its publisher, or None: it is
    a folder's and a shortcut's name too."""
    if len(name) > MAX_NAME_CHARACTERS:
        return f"{label} {name!r}: at most {MAX_NAME_CHARACTERS} characters"
    if NAME_FORBIDDEN.search(name):
        return f"{label} {name!r}: Windows Installer reads brackets and braces as formatting"
    problem = archive_names.character_problem(name)
    return f"{label} {name!r}: {problem}" if problem else None


def identity(version, product_name, publisher, upgrade_code, launcher_version):
    """(Identity, refusals) of scripts/package's options: each left out is
    Quenlow's own (the launcher's version, its names, its UpgradeCode)."""
    refusals = []
    if version is None:
        release = versions.ReleaseVersion(launcher_version, launcher_version)
    else:
        release, problem = versions.parsed(version)
        if problem:
            refusals.append(f"--version {problem}")
    name = product_name or PRODUCT_NAME
    publisher = publisher or (product_name or PUBLISHER)
    for label, text in (("--product-name", name), ("--publisher", publisher)):
        problem = name_problem(label, text)
        if problem:
            refusals.append(problem)
    code = UPGRADE_CODE
    if upgrade_code is not None:
        try:
            code = str(uuid.UUID(upgrade_code.strip("{}")))
        except ValueError:
            refusals.append(f"--upgrade-code {upgrade_code}: not a UUID "
                            "(e.g. 0f8fad5b-d9cb-469f-a165-70867728950e)")
    if refusals:
        return None, refusals
    return Identity(release.text, release.installer_version, name, publisher, code), []


def own_identity(version):
    """Quenlow's own release at the launcher's `version`."""
    return Identity(version, version, PRODUCT_NAME, PUBLISHER, UPGRADE_CODE)


def recorded_identity(record):
    """The Identity a parsed build record gives: an application's, else
    Quenlow's own at the record's Version."""
    if "Release-Upgrade-Code" not in record:
        return own_identity(record.get("Version", ""))
    return Identity(record.get("Release-Version", ""), record.get("Release-Installer-Version", ""),
                    record.get("Release-Name", ""), record.get("Release-Publisher", ""),
                    record["Release-Upgrade-Code"])


def identifier_part(text):
    """A part of winget's PackageIdentifier: letters, digits and -, at most
    32 characters."""
    return re.sub(r"[^A-Za-z0-9-]+", "", text)[:32] or "Application"


def package_identifier(identity):
    """winget's PackageIdentifier, Publisher.Package."""
    if identity.is_quenlows_own:
        return PACKAGE_IDENTIFIER
    return f"{identifier_part(identity.publisher)}.{identifier_part(identity.name)}"


# Quenlow's own AppUserModelID, which its releases have always carried.
APP_USER_MODEL_ID = "Quenlow.Quenlow"
# Microsoft's limits: an AppUserModelID of at most 128 characters with no
# spaces, CompanyName.ProductName; a ProgID of at most 39 characters,
# letters and digits in parts joined by periods, not starting with a digit.
MAX_APP_USER_MODEL_ID = 128
MAX_PROG_ID = 39
WORDS = re.compile(r"[^\W_]+")
ASCII_WORDS = re.compile(r"[A-Za-z0-9]+")


def pascal_case(text, words=WORDS):
    """`text`'s words run together, each capitalised: "topo works" is
    "TopoWorks"."""
    return "".join(word[:1].upper() + word[1:] for word in words.findall(text))


def app_user_model_id(identity):
    """The AppUserModelID that groups the application's windows, its
    shortcut and its files' Jump List on the taskbar: Publisher.Product,
    from the release's publisher and product name, each part its words in
    Pascal case. Two applications of one publisher differ by their names;
    a name with no letters or digits at all falls back to one derived from
    the UpgradeCode, which is the application's alone."""
    if identity.is_quenlows_own:
        return APP_USER_MODEL_ID
    fallback = "App" + identity.upgrade_code.replace("-", "")[:12].upper()
    half = (MAX_APP_USER_MODEL_ID - 1) // 2
    publisher = pascal_case(identity.publisher)[:half] or fallback
    name = pascal_case(identity.name)[:half] or fallback
    return f"{publisher}.{name}"


def prog_id(identity, extension):
    """The ProgID of the application's file type `extension` (".qlproj"):
    Publisher.Product.ext within a ProgID's 39 characters, so that two
    applications that open one type each keep their own. The ASCII
    letters and digits of each part (one with none is App and 6
    hexadecimal digits of the UpgradeCode); parts too long are cut, and
    the UpgradeCode's digits then keep them apart."""
    code = identity.upgrade_code.replace("-", "").upper()
    type_part = "".join(ASCII_WORDS.findall(extension)) or "File"
    parts = []
    for text in (identity.publisher, identity.name):
        part = pascal_case(text, ASCII_WORDS)
        if not part:
            part = "App" + code[:6]
        elif part[0].isdigit():
            part = "App" + part
        parts.append(part)
    whole = ".".join(parts + [type_part])
    if len(whole) <= MAX_PROG_ID:
        return whole
    # 39 = two parts of 8 and the code's 6, their periods, and up to 15 of
    # the type's (an extension has at most 32 characters: the rest go).
    short = f"{parts[0][:8]}.{parts[1][:8]}{code[:6]}"
    return f"{short}.{type_part[:MAX_PROG_ID - len(short) - 1]}"


def registration_key(identity):
    """The registry key, below HKCU or HKLM, that holds the application's
    own settings of the installer: Software\\Publisher\\Product."""
    return f"Software\\{identity.publisher}\\{identity.name}"


def moniker(identity):
    """The short name `winget install` and Scoop find the application by."""
    if identity.is_quenlows_own:
        return MONIKER
    return re.sub(r"[^a-z0-9-]+", "-", identity.name.lower()).strip("-") or "application"
