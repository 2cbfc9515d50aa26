"""The Windows Installer package beside the ZIP: the same entries, installed
per user into %LOCALAPPDATA%\\Programs\\Quenlow (or, with ALLUSERS=1, per
machine into %ProgramFiles%\\Quenlow), with a Start menu shortcut that
carries the application's AppUserModelID, the file types asked for, each
under a ProgID of the application's own and in "Open with", and an
Installed apps entry.

It is written by msitools: wixl compiles a WiX source made here, and
msibuild mends what wixl 0.101 gets wrong or lacks:
  - wixl writes Root=4 for HKMU, a root Windows Installer does not know,
    so the value would be written nowhere; the Registry table gets -1,
    which is HKMU (HKCU per user, HKLM per machine);
  - wixl has no ShortcutProperty element, so the MsiShortcutProperty
    table that gives the shortcut its AppUserModelID is imported;
  - wixl makes a new package code and writes the time of the run into the
    summary stream; msibuild sets a package code derived from the
    package's contents, and both tools run under faketime at the archive's
    time, so two runs give the same bytes.

What the package is comes from the release's Identity (quenlow/product.py):
its name (Installed apps, the Start menu entry, the install folder), its
publisher, its version and its UpgradeCode, the application's own for every
release of it. The ProductCode comes from the UpgradeCode and the version,
the component GUIDs from both and each entry's install-relative path, the
PackageCode from everything the package holds: all UUIDv5 in a namespace of
our own, so the same inputs give the same bytes. A newer version of the
same UpgradeCode replaces the older as a major upgrade, the older removed
first (RemoveExistingProducts right after InstallValidate), so that every
file is replaced whatever its version resource says, and nothing the older
held stays; two applications, each with its own UpgradeCode, install side
by side.
"""
import hashlib
import os
import re
import time
import uuid
import xml.etree.ElementTree as ET

from . import product, tools, archive_names
from .wine import msi_text

UPGRADE_CODE = product.UPGRADE_CODE
# The namespace of every derived GUID; any fixed UUID would do.
GUID_NAMESPACE = uuid.UUID("1f0b7c6e-3d0e-5a4b-8f0c-9e2d4b6a8c10")
PUBLISHER = product.PUBLISHER
PRODUCT_NAME = product.PRODUCT_NAME
# PKEY_AppUserModel_ID, as MsiShortcutProperty names a property key.
APP_USER_MODEL_ID_KEY = "{9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3} 5"
DOWNGRADE_MESSAGE = ("A newer version of {name} is already installed. To install this "
                     "older version, remove the newer one first.")
# The per-machine folder is set between FileCost (900) and CostFinalize
# (1000), which resolves the folders. An explicit number: wixl places
# Before="CostFinalize" differently from run to run.
PER_MACHINE_FOLDER_SEQUENCE = 990
HKMU_AS_WIXL_WRITES_IT = "4"
HKMU = "-1"
# A cabinet holds at most 65,535 files, and wixl writes one.
MAX_CABINET_FILES = 65535
# The package's text is held in one code page, named in the package so
# that every machine reads it alike. Without one (code page 0, neutral), a
# name outside ASCII is read in each machine's own ANSI code page: é is
# another letter on a Cyrillic or Japanese Windows. Quirk: wixl 0.101
# writes code page 0 whatever its Codepage attribute says (read back by
# Wine's MsiDatabaseExport of _ForceCodepage), so the code page is set
# afterwards: none for a package all in ASCII, as Microsoft recommends;
# Windows-1252 by msibuild's _ForceCodepage while every name and text fits
# it, which msitools write whole; otherwise 65001 (UTF-8), which holds any,
# written by Wine's msi.dll, as msitools 0.101 store such names empty in
# any other code page (quenlow/wine/msi_text.py).
CODEPAGE = 1252
CODEPAGE_NAME = "cp1252"
# Where a user's per-user install lands, with a user name of 20
# characters (the longest a local account's name can be).
TYPICAL_INSTALL_FOLDER = "C:\\Users\\" + "u" * 20 + "\\AppData\\Local\\Programs\\Quenlow"
# Extensions that Windows runs, or that its shell treats as more than a
# document: taking them over would make Quenlow open programs.
SPECIAL_EXTENSIONS = frozenset("""
    .exe .com .bat .cmd .lnk .msi .msp .mst .ps1 .psm1 .psd1 .ps1xml .py .pyw .pyc .pyo
    .pyz .pyzw .dll .scr .pif .cpl .sys .drv .ocx .vbs .vbe .js .jse .wsf .wsh .ws .hta
    .msc .reg .inf .jar .url .scf .application .appref-ms .gadget .msix .appx .appxbundle
    .msixbundle .chm .shs .diagcab .library-ms .settingcontent-ms .search-ms .vb""".split())
EXTENSION_PATTERN = re.compile(r"\.[A-Za-z0-9][A-Za-z0-9_-]{0,31}")
# Characters that Windows Installer reads as formatting in a registry
# value, or that a description has no use for.
DESCRIPTION_FORBIDDEN = re.compile(r"[\[\]{}\x00-\x1f\x7f]")


# Debian's libfaketime, which the faketime package brings.
LIBFAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"


def path_beside(archive):
    """FILE.msi beside FILE.zip."""
    return (archive[:-4] if archive.lower().endswith(".zip") else archive) + ".msi"


def extract(msi, folder, step):
    """The files of the Windows Installer package `msi`, unpacked into
    `folder` by msitools' msiextract, which reads the tables and cabinets
    and runs no custom action."""
    tools.run(["msiextract", "-C", folder, msi], step)


def install_folder(folder, name=PRODUCT_NAME):
    """Where msiextract lays out, under `folder`, the files the package of
    the product `name` installs: below the install folder's names, as the
    archive's are."""
    return os.path.join(folder, "Programs", name)


def extract_launcher(msi, folder, name=PRODUCT_NAME):
    """(bytes of the Quenlow.exe that `msi`, the package of the product
    `name`, installs, failure)."""
    extract(msi, folder, f"reading {os.path.basename(msi)}")
    launcher = os.path.join(install_folder(folder, name), "Quenlow.exe")
    if not os.path.isfile(launcher):
        return None, "it installs no Quenlow.exe in its install folder"
    with open(launcher, "rb") as source:
        return source.read(), None


def parse_associations(values):
    """([(extension, description)], refusals) from the --associate values,
    each .EXT=DESCRIPTION."""
    associations, refusals, seen = [], [], set()
    for value in values:
        extension, separator, description = value.partition("=")
        label = f"--associate {value}"
        if not separator or not description.strip():
            refusals.append(f"{label}: give .EXT=DESCRIPTION")
            continue
        if not extension.startswith("."):
            refusals.append(f"{label}: the extension must begin with its dot (.{extension})")
            continue
        if not EXTENSION_PATTERN.fullmatch(extension):
            refusals.append(f"{label}: an extension is a dot and up to 32 letters, digits, "
                            "_ or -, beginning with a letter or digit")
            continue
        if extension.lower() in SPECIAL_EXTENSIONS:
            refusals.append(f"{label}: Windows runs {extension.lower()} files or treats them "
                            "specially; Quenlow must not take them over")
            continue
        if extension.lower() in seen:
            refusals.append(f"{label}: {extension.lower()} is associated twice")
            continue
        if DESCRIPTION_FORBIDDEN.search(description):
            refusals.append(f"{label}: the description may hold no brackets, braces or "
                            "control characters")
            continue
        seen.add(extension.lower())
        associations.append((extension.lower(), description.strip()))
    return associations, refusals


def check_version(version):
    """Refusals for a version that Windows Installer would compare wrongly:
    it keeps a major and a minor part up to 255 and a build part up to
    65,535, and compares only those three."""
    parts = version.split(".")
    if len(parts) < 3 or not all(part.isdigit() for part in parts[:3]):
        return [f"version {version}: the installer needs MAJOR.MINOR.BUILD"]
    major, minor, build = (int(part) for part in parts[:3])
    if major > 255 or minor > 255 or build > 65535:
        return [f"version {version}: Windows Installer holds a major and a minor part up to "
                "255 and a build part up to 65,535, so it would compare this one wrongly"]
    return []


def check_limits(entry_names):
    """(refusals, warnings, report line) for the installed paths."""
    refusals, warnings = [], []
    files = [name for name in entry_names if not name.endswith("/")]
    if len(files) > MAX_CABINET_FILES:
        refusals.append(f"the installer would hold {len(files)} files; its cabinet holds at "
                        f"most {MAX_CABINET_FILES}")
    longest = max(entry_names, key=len)
    installed = TYPICAL_INSTALL_FOLDER + "\\" + longest.rstrip("/").replace("/", "\\")
    report = (f"installer: the longest installed path is {len(installed)} characters under "
              f"{TYPICAL_INSTALL_FOLDER}")
    if len(installed) > archive_names.MAX_PATH_CHARACTERS:
        warnings.append(f"installed per user under {TYPICAL_INSTALL_FOLDER}, "
                        f"{longest.rstrip('/')} is {len(installed)} characters long, past "
                        f"Windows' {archive_names.MAX_PATH_CHARACTERS}: for a user with a name that "
                        "long, the launcher could not find its files")
    return refusals, warnings, report


def derived_guid(*parts):
    return str(uuid.uuid5(GUID_NAMESPACE, "\0".join(parts))).upper()


def product_code(identity):
    """The ProductCode of the release `identity`: Quenlow's own from its
    version alone, as every release before the UpgradeCode was the
    application's; any other from its UpgradeCode and version."""
    if identity.is_quenlows_own:
        return "{" + derived_guid("product", identity.version) + "}"
    return "{" + derived_guid("product", identity.upgrade_code, identity.version) + "}"


def component_seed(identity):
    """What the component GUIDs derive from, with each entry's path: two
    applications never share a component."""
    if identity.is_quenlows_own:
        return identity.version
    return f"{identity.upgrade_code}\0{identity.version}"


def identifier(kind, name):
    """A table key for an entry: Windows Installer keys are identifiers of at
    most 72 characters, which entry names are not."""
    return kind + hashlib.sha256(name.encode("utf-8")).hexdigest()[:40]


WIX_NAMESPACE = "http://schemas.microsoft.com/wix/2006/wi"
# Windows Installer's condition for the per-machine scope.
PER_MACHINE_CONDITION = "ALLUSERS=1"


def element(parent, tag, **attributes):
    """A WiX element under `parent`, its attributes in the order given;
    ElementTree escapes every value."""
    return ET.SubElement(parent, f"{{{WIX_NAMESPACE}}}{tag}", attributes)


def add_component(parent, key_name, version, component_ids):
    """A 64-bit component for the entry `key_name`, in `parent`."""
    key = identifier("c", key_name)
    component_ids.append(key)
    return element(parent, "Component", Id=key, Guid=derived_guid(version, key_name), Win64="yes")


def add_directory(parent, folder, children, staged, version, component_ids):
    """The Directory and Component elements under `folder`. Each folder's
    first component also removes the folder when it is empty at removal:
    Windows removes a folder it created with its last component, but
    Wine's msiexec does not."""
    removal = folder != ""
    for name, is_folder in children[folder]:
        base = name.rstrip("/").rpartition("/")[2]
        if is_folder:
            key = name.rstrip("/")
            directory = element(parent, "Directory", Id=identifier("d", key), Name=base)
            if not children[key]:
                component = add_component(directory, name, version, component_ids)
                element(component, "CreateFolder")
                element(component, "RemoveFolder", Id=identifier("r", key), On="uninstall")
            add_directory(directory, key, children, staged, version, component_ids)
        else:
            component = add_component(parent, name, version, component_ids)
            element(component, "File", Id=identifier("f", name), Name=base, Source=staged[name],
                    KeyPath="yes")
            if removal:
                element(component, "RemoveFolder", Id=identifier("r", folder), On="uninstall")
                removal = False
    if removal and children[folder]:
        # Only folders inside: a component of its own removes it.
        component = add_component(parent, folder + "/", version, component_ids)
        element(component, "RemoveFolder", Id=identifier("r", folder), On="uninstall")


def registry_values(identity, associations):
    """[(key, value name or None, value)] the registration component
    writes under HKMU: the application's own key, and for each file type
    a ProgID of the application's own (product.prog_id), named, with its
    icon, its open command, its AppUserModelID and an Application subkey
    that names the application, listed under the type's OpenWithProgids.

    Every key is the application's own but one: the default value of
    Software\\Classes\\.EXT, which names the type's ProgID, is the type's,
    and two applications that take one type share it (the later install
    names its ProgID there; a removal deletes it). Both stay in "Open
    with" through OpenWithProgids. No key is named by the launcher's file
    name, Software\\Classes\\Applications\\Quenlow.exe, which every
    application's launcher has (docs/installer.md)."""
    command = '"[INSTALLDIR]Quenlow.exe" "%1"'
    icon = "[INSTALLDIR]Quenlow.exe,0"
    model_id = product.app_user_model_id(identity)
    registry = [(product.registration_key(identity), "InstallFolder", "[INSTALLDIR]")]
    for extension, description in associations:
        prog_id = product.prog_id(identity, extension)
        classes = f"Software\\Classes\\{prog_id}"
        registry += [(f"Software\\Classes\\{extension}", None, prog_id),
                     (f"Software\\Classes\\{extension}\\OpenWithProgids", prog_id, ""),
                     (classes, None, description),
                     (classes, "AppUserModelID", model_id),
                     (f"{classes}\\DefaultIcon", None, icon),
                     (f"{classes}\\shell\\open\\command", None, command),
                     (f"{classes}\\Application", "ApplicationName", identity.name),
                     (f"{classes}\\Application", "ApplicationCompany", identity.publisher),
                     (f"{classes}\\Application", "ApplicationIcon", icon),
                     (f"{classes}\\Application", "AppUserModelID", model_id)]
    return registry


def wix_source(entries, staged, identity, associations, package_code, placeholders):
    """The WiX source, as UTF-8 bytes: `entries` as (name, path,
    is_folder) in the archive's order, `staged` {entry name: file to
    take}. Each name or text outside Windows-1252 is written as its
    placeholder, noted in `placeholders` (msi_text.hold)."""
    children = {"": []}
    for name, _, is_folder in entries:
        parent = name.rstrip("/").rpartition("/")[0]
        children.setdefault(parent, []).append((name, is_folder))
        if is_folder:
            children.setdefault(name.rstrip("/"), [])
    ET.register_namespace("", WIX_NAMESPACE)
    wix = ET.Element(f"{{{WIX_NAMESPACE}}}Wix")
    version = component_seed(identity)
    product_element = element(
        wix, "Product", Id=product_code(identity).strip("{}"), Name=identity.name,
        Language="1033", Codepage=str(CODEPAGE), Version=identity.installer_version,
        Manufacturer=identity.publisher, UpgradeCode=identity.upgrade_code.upper())
    element(product_element, "Package", Id=package_code, InstallerVersion="500",
            Compressed="yes", SummaryCodepage=str(CODEPAGE), InstallScope="perUser",
            Description=f"{identity.name} {identity.version}")
    # The older product is removed before anything is installed: Windows
    # Installer replaces a versioned file only by a higher version, and the
    # launcher and CPython's DLLs keep theirs from one release to the next.
    # wixl has no Schedule attribute (it warns of an unknown property and
    # ignores it) and always sequences RemoveExistingProducts right after
    # InstallValidate, which is that position; the tests read it back from
    # the built package's InstallExecuteSequence.
    element(product_element, "MajorUpgrade",
            DowngradeErrorMessage=DOWNGRADE_MESSAGE.format(name=identity.name))
    element(product_element, "Media", Id="1", Cabinet="quenlow.cab", EmbedCab="yes")
    element(product_element, "Icon", Id="Quenlow.exe", SourceFile=staged["Quenlow.exe"])
    element(product_element, "Property", Id="ARPPRODUCTICON", Value="Quenlow.exe")
    element(product_element, "Property", Id="ARPNOMODIFY", Value="1")
    target = element(product_element, "Directory", Id="TARGETDIR", Name="SourceDir")
    element(target, "Directory", Id="ProgramMenuFolder")
    local = element(target, "Directory", Id="LocalAppDataFolder")
    programs = element(local, "Directory", Id="UserPrograms", Name="Programs")
    install = element(programs, "Directory", Id="INSTALLDIR", Name=identity.name)
    registration = element(install, "Component", Id="registration",
                           Guid=derived_guid(version, "registration"), Win64="yes")
    for index, (key, name, value) in enumerate(registry_values(identity, associations)):
        attributes = {"Root": "HKMU", "Key": key}
        if name:
            attributes["Name"] = name
        attributes.update(Value=value, Type="string")
        if index == 0:
            attributes["KeyPath"] = "yes"
        element(registration, "RegistryValue", **attributes)
    element(registration, "RemoveFolder", Id="RemoveInstallFolder", On="uninstall")
    element(registration, "Shortcut", Id="StartMenuShortcut", Directory="ProgramMenuFolder",
            Name=identity.name, Target="[INSTALLDIR]Quenlow.exe", WorkingDirectory="INSTALLDIR",
            Icon="Quenlow.exe", IconIndex="0")
    component_ids = []
    add_directory(install, "", children, staged, version, component_ids)
    element(product_element, "CustomAction", Id="PerMachineInstallFolder", Property="INSTALLDIR",
            Value=f"[ProgramFiles64Folder]{identity.name}\\")
    for sequence in ("InstallExecuteSequence", "InstallUISequence"):
        custom = element(element(product_element, sequence), "Custom",
                         Action="PerMachineInstallFolder", Sequence=str(PER_MACHINE_FOLDER_SEQUENCE))
        custom.text = PER_MACHINE_CONDITION
    feature = element(product_element, "Feature", Id="Quenlow", Level="1")
    for component in component_ids + ["registration"]:
        element(feature, "ComponentRef", Id=component)
    for node in wix.iter():
        for attribute, value in node.attrib.items():
            node.set(attribute, msi_text.hold(value, CODEPAGE_NAME, placeholders))
    ET.indent(wix)
    return ET.tostring(wix, encoding="utf-8", xml_declaration=True) + b"\n"


def at_time(epoch, command, cwd=None):
    """`command` run at `epoch`'s time, for the installer: msitools write
    the time of the run into the package. A failure is a Refusal.

    Quirk: the faketime wrapper keeps a named semaphore and shared memory
    in /dev/shm, and when a signal ends it (a tool's time limit, an
    interruption) it leaves both behind. A later faketime whose process id
    is the same then fails ("sem_open: File exists"). So libfaketime is
    preloaded into the tool itself, as the wrapper does, without them."""
    if not os.path.isfile(LIBFAKETIME):
        raise tools.missing("libfaketime", "building the installer",
                            FileNotFoundError(2, f"no {LIBFAKETIME}"))
    # $LIB is ld.so's own token for the library folder, as the wrapper writes it.
    return tools.run(command, "building the installer", cwd=cwd,
                     env=dict(os.environ, TZ="UTC", FAKETIME=f"@{epoch_text(epoch)}",
                              LD_PRELOAD="/usr/$LIB/faketime/libfaketime.so.1"))


def epoch_text(epoch):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(epoch))


def stage(entries, folder, epoch, identity, associations):
    """({entry name: path}, package code): copies of the files with the
    archive's time, which the cabinet records, and a GUID that changes
    whenever anything the package holds does, from the same one read of
    each file. The inputs are never touched."""
    staged = {}
    digest = hashlib.sha256()
    seed = identity.version if identity.is_quenlows_own else repr(identity)
    digest.update(f"{seed}\0{associations!r}\0".encode("utf-8"))
    os.makedirs(folder)
    for number, (name, path, is_folder) in enumerate(entries):
        digest.update(name.encode("utf-8") + b"\0")
        if is_folder:
            continue
        copy = os.path.join(folder, str(number))
        with open(path, "rb") as source, open(copy, "wb") as target:
            while chunk := source.read(1 << 20):
                digest.update(chunk)
                target.write(chunk)
        os.utime(copy, (epoch, epoch))
        staged[name] = copy
    return staged, derived_guid("package", digest.hexdigest())


def mend_registry_roots(msi, work, epoch):
    """Root -1 (HKMU) where wixl wrote 4."""
    exported = tools.run(["msiinfo", "export", msi, "Registry"],
                         "building the installer: reading its Registry table")
    lines = exported.stdout.splitlines()
    mended = lines[:3]
    for line in lines[3:]:
        fields = line.split("\t")
        if len(fields) > 1 and fields[1] == HKMU_AS_WIXL_WRITES_IT:
            fields[1] = HKMU
        mended.append("\t".join(fields))
    import_table(msi, work, epoch, "Registry", mended)


def add_shortcut_property(msi, work, epoch, identity, placeholders):
    model_id = msi_text.hold(product.app_user_model_id(identity), CODEPAGE_NAME, placeholders)
    import_table(msi, work, epoch, "MsiShortcutProperty", [
        "MsiShortcutProperty\tShortcut_\tPropertyKey\tPropVariantValue",
        "s72\ts72\ts255\ts255",
        "MsiShortcutProperty\tMsiShortcutProperty",
        f"AppUserModelID\tStartMenuShortcut\t{APP_USER_MODEL_ID_KEY}\t{model_id}"])


def import_table(msi, work, epoch, name, lines):
    """Puts the table `name`, as the lines of its .idt text (the column
    names, their types, the table's name and keys, then the rows), into
    `msi` in place of any table of that name."""
    table = os.path.join(work, f"{name}.idt")
    with open(table, "w", encoding="utf-8", newline="\r\n") as out:
        out.write("\n".join(lines) + "\n")
    at_time(epoch, ["msibuild", msi, "-i", table])


def build(entries, identity, associations, scratch, epoch):
    """(msi path, product code): the package of `entries` as the release
    `identity`, written in `scratch`; a tool that fails is a Refusal."""
    work = os.path.join(scratch, "installer")
    # wixl takes each source relative to the folder it runs in.
    staged, code = stage(entries, os.path.join(work, "files"), epoch, identity, associations)
    relative = {name: os.path.relpath(path, work) for name, path in staged.items()}
    source = os.path.join(work, "quenlow.wxs")
    placeholders = {}
    written = wix_source(entries, relative, identity, associations, code, placeholders)
    with open(source, "wb") as out:
        out.write(written)
    msi = os.path.join(work, "Quenlow.msi")
    at_time(epoch, ["wixl", "--arch", "x64", "--output", msi, source], cwd=work)
    mend_registry_roots(msi, work, epoch)
    add_shortcut_property(msi, work, epoch, identity, placeholders)
    at_time(epoch, ["msibuild", msi, "-s",
                    msi_text.hold(identity.name, CODEPAGE_NAME, placeholders),
                    msi_text.hold(identity.publisher, CODEPAGE_NAME, placeholders),
                    "x64;1033", "{" + code + "}"])
    # The WiX source holds every name and text but the AppUserModelID.
    if placeholders:
        msi_text.mended(msi, placeholders, work)
    elif not (written.isascii() and product.app_user_model_id(identity).isascii()):
        import_table(msi, work, epoch, "_ForceCodepage", ["", "", f"{CODEPAGE}\t_ForceCodepage"])
    return msi, product_code(identity)
