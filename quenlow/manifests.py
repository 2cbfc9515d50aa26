"""The package managers' manifests of a release, in FILE.manifests/ beside
the archive, made from what the release itself knows (its digests, the
installer's ProductCode, the file types, the version, the date), so that
nothing is copied into them by hand:

  winget/manifests/q/Quenlow/Quenlow/<version>/
      Quenlow.Quenlow.yaml                   the version manifest
      Quenlow.Quenlow.locale.en-US.yaml      the default locale's texts
      Quenlow.Quenlow.installer.yaml         the MSI, per user and per machine
  scoop/quenlow.json                         a Scoop manifest of the ZIP

The winget folder is laid out as the community repository
(microsoft/winget-pkgs) files it, so it can be copied into a fork as it
is. The YAML is written by PyYAML, the JSON by the json module.
"""
import hashlib
import json
import os
import re
import time
import urllib.parse

import yaml

from . import installer, product

WINGET_MANIFEST_VERSION = "1.10.0"
WINGET_LOCALE = "en-US"
# The line that tells editors (and winget's own validation) the file's
# schema, one per manifest type.
WINGET_SCHEMA_LINE = ("# yaml-language-server: $schema=https://aka.ms/winget-manifest."
                      "{kind}.{version}.schema.json\n")
# winget's PackageVersion: none of \ / : * ? " < > | or control characters,
# at most 128 characters.
PACKAGE_VERSION_PATTERN = re.compile(r'[^\\/:*?"<>|\x01-\x1f]{1,128}')
# winget itself runs on Windows 10 (1809) and later only; the runtime's
# CPython needs no older Windows than that either.
MINIMUM_OS_VERSION = "10.0.0.0"
# The switch that makes the one MSI install for every user: the property
# its per-machine condition tests.
PER_MACHINE_SWITCH = installer.PER_MACHINE_CONDITION
VERSION_PLACEHOLDER = "{version}"
# Scoop's autoupdate writes the new version where this stands.
SCOOP_VERSION_VARIABLE = "$version"
# A folder of release files: an https URL without query or fragment, as
# file names are appended to it.
URL_FORBIDDEN = re.compile(r"[\s\x00-\x1f\x7f?#]")
MAX_URL_CHARACTERS = 2048
# What a manifest's file is at most; each is a few kilobytes.
MAX_MANIFEST_BYTES = 64 << 10
# The folder holds four; anything far beyond is not one.
MAX_MANIFEST_FILES = 64


def path_beside(archive):
    return archive + ".manifests"


def winget_folder(identity):
    """The release's folder in winget's repository: by its identifier and
    its version."""
    identifier = product.package_identifier(identity)
    return "/".join(["winget", "manifests", identifier[0].lower(),
                     *identifier.split("."), identity.version])


def winget_names(identity):
    """{manifest type: relative path} of the three winget files."""
    folder, identifier = winget_folder(identity), product.package_identifier(identity)
    return {"version": f"{folder}/{identifier}.yaml",
            "defaultLocale": f"{folder}/{identifier}.locale.{WINGET_LOCALE}.yaml",
            "installer": f"{folder}/{identifier}.installer.yaml"}


def scoop_name(identity):
    return f"scoop/{product.moniker(identity)}.json"


def relative_paths(identity):
    """Every file the manifests folder holds, relative to it."""
    return sorted([*winget_names(identity).values(), scoop_name(identity)])


def foreign_files(folder, identity):
    """The files under the manifests folder `folder` that the release
    `identity` does not write, relative to it and sorted."""
    found = {os.path.relpath(os.path.join(parent, name), folder).replace(os.sep, "/")
             for parent, _, names in os.walk(folder) for name in names}
    return sorted(found - set(relative_paths(identity)))


def check_url(option, url):
    """Refusals for a URL that is not https, or that has no host."""
    parts = urllib.parse.urlsplit(url)
    if parts.scheme != "https" or not parts.netloc:
        return [f"{option} {url}: give an https:// URL"]
    if URL_FORBIDDEN.search(url):
        return [f"{option} {url}: a URL here holds no blanks, control characters, query (?) "
                "or fragment (#)"]
    if len(url) > MAX_URL_CHARACTERS:
        return [f"{option}: the URL is longer than the manifests hold "
                f"({MAX_URL_CHARACTERS} characters)"]
    return []


def release_folder(release_url, version):
    """The release's folder URL, --release-url with the version in it, or
    None without --release-url."""
    if release_url is None:
        return None
    return release_url.replace(VERSION_PLACEHOLDER, version)


def check_options(args, version):
    """Refusals for --release-url, --manifests and their options."""
    refusals = []
    if args.release_url is not None:
        folder = release_folder(args.release_url, version)
        found = check_url("--release-url", folder)
        if not found and not folder.endswith("/"):
            found = [f"--release-url {args.release_url}: the folder URL must end with /, as "
                     "the release's file names are appended to it"]
        refusals += found
    if not args.manifests:
        for option, value in (("--checkver-url", args.checkver_url), ("--license", args.license),
                              ("--homepage", args.homepage)):
            if value is not None:
                refusals.append(f"{option} goes into the package managers' manifests: give "
                                "--manifests too")
        return refusals
    if args.release_url is None:
        refusals.append("--manifests needs --release-url: the manifests say where the files "
                        "are downloaded from")
    if not args.msi:
        refusals.append("--manifests needs --msi: winget installs the Windows Installer package")
    if args.license is None or not 3 <= len(args.license.strip()) <= 512:
        refusals.append("--manifests needs --license NAME (3 to 512 characters, an SPDX "
                        "identifier such as MIT where there is one): winget and Scoop show it")
    elif re.search(r"[\x00-\x1f\x7f]", args.license):
        refusals.append("--license: the license's name may hold no control characters")
    if args.homepage is None:
        refusals.append("--manifests needs --homepage URL: winget and Scoop link to it")
    else:
        refusals += check_url("--homepage", args.homepage)
    if args.checkver_url is not None:
        refusals += check_url("--checkver-url", args.checkver_url)
    if not PACKAGE_VERSION_PATTERN.fullmatch(version):
        refusals.append(f"version {version}: winget's PackageVersion holds none of "
                        '\\ / : * ? " < > | or control characters, and at most 128 characters')
    return refusals


def winget_text(kind, document):
    """One winget manifest: the schema line, then the YAML, keys in the
    order given."""
    header = WINGET_SCHEMA_LINE.format(kind=kind, version=WINGET_MANIFEST_VERSION)
    return header + yaml.safe_dump(document, sort_keys=False, allow_unicode=True,
                                   default_flow_style=False, width=1000)


def winget_manifests(release, texts):
    """{relative path: text} of the three winget files; `release` as
    described in build()."""
    identity = release["identity"]
    version = identity.version
    names = winget_names(identity)
    common = {"PackageIdentifier": product.package_identifier(identity),
              "PackageVersion": version}
    documents = {
        "version": {**common, "DefaultLocale": WINGET_LOCALE},
        "defaultLocale": {**common, "PackageLocale": WINGET_LOCALE,
                          "Publisher": texts["publisher"], "PackageName": texts["name"],
                          "PackageUrl": texts["homepage"], "License": texts["license"],
                          "ShortDescription": texts["description"],
                          "Moniker": product.moniker(identity)},
        "installer": {**common, "Installers": [installer_entry(release, texts, scope)
                                               for scope in ("user", "machine")]},
    }
    return {names[kind]: winget_text(kind, {**document, "ManifestType": kind,
                                            "ManifestVersion": WINGET_MANIFEST_VERSION})
            for kind, document in documents.items()}


def installer_entry(release, texts, scope):
    """One of the installer manifest's two entries: the MSI per user, or
    per machine with the switch that selects it."""
    code = release["product_code"]
    entry = {"Architecture": "x64", "InstallerType": "msi", "Scope": scope,
             "InstallerUrl": release["folder"] + urllib.parse.quote(release["msi_name"]),
             "InstallerSha256": release["msi_sha256"].upper()}
    if scope == "machine":
        entry["InstallerSwitches"] = {"Custom": PER_MACHINE_SWITCH}
        entry["ElevationRequirement"] = "elevationRequired"
    entry["ProductCode"] = code
    entry["UpgradeBehavior"] = "install"
    if release["associations"]:
        entry["FileExtensions"] = [extension[1:] for extension, _ in release["associations"]]
    entry["AppsAndFeaturesEntries"] = [{
        # As Installed apps shows them: the installer's name and version.
        "DisplayName": release["identity"].name if not release["identity"].is_quenlows_own
        else texts["name"], "Publisher": texts["publisher"],
        "DisplayVersion": release["identity"].installer_version, "ProductCode": code,
        "UpgradeCode": "{" + release["identity"].upgrade_code.upper() + "}"}]
    entry["ReleaseDate"] = time.strftime("%Y-%m-%d", time.gmtime(release["epoch"]))
    entry["MinimumOSVersion"] = MINIMUM_OS_VERSION
    return entry


def scoop_manifest(release, texts, checkver_url):
    """(text of scoop/quenlow.json, warnings)."""
    version, name = release["identity"].version, release["archive_name"]
    manifest = {"version": version, "description": texts["description"],
                "homepage": texts["homepage"], "license": texts["license"],
                "url": release["folder"] + urllib.parse.quote(name),
                "hash": release["archive_sha256"].lower(),
                "shortcuts": [["Quenlow.exe", release["identity"].name]]}
    warnings = []
    template = release["folder_template"]
    if version in name:
        before, _, after = name.partition(version)
        if checkver_url:
            manifest["checkver"] = {"url": checkver_url,
                                    "regex": re.escape(before) + r"([\w.+-]+)" + re.escape(after)}
        file_template = (urllib.parse.quote(before) + SCOOP_VERSION_VARIABLE
                         + urllib.parse.quote(after))
    elif VERSION_PLACEHOLDER in template:
        file_template = urllib.parse.quote(name)
    else:
        file_template = None
    if file_template is None:
        warnings.append(f"neither --release-url nor {name} holds the version, so Scoop could "
                        "not find a newer release: its manifest has no autoupdate")
    else:
        folder = template.replace(VERSION_PLACEHOLDER, SCOOP_VERSION_VARIABLE)
        # Each release has its FILE.sha256 beside it, in sha256sum's format.
        manifest["autoupdate"] = {"url": folder + file_template, "hash": {"url": "$url.sha256"}}
    if checkver_url and "checkver" not in manifest:
        warnings.append(f"{name} holds no version for --checkver-url's page to be searched "
                        "for: the Scoop manifest has no checkver")
    return json.dumps(manifest, indent=4, ensure_ascii=False) + "\n", warnings


def build(release, texts, checkver_url):
    """({relative path: text}, warnings): every manifest of the release.
    `release` holds "identity" (the release's product.Identity), "version",
    "epoch" (the archive's time), "folder" (the
    release URL with the version in it), "folder_template" (as given),
    "archive_name", "archive_sha256", "msi_name", "msi_sha256",
    "product_code" and "associations" ([(".ext", description)])."""
    files = winget_manifests(release, texts)
    files[scoop_name(release["identity"])], warnings = scoop_manifest(release, texts,
                                                                       checkver_url)
    return dict(sorted(files.items())), warnings


def digest(files):
    """The SHA-256 that the record gives the manifests folder: over each
    file's relative path and bytes, in path order."""
    total = hashlib.sha256()
    for relative in sorted(files):
        data = files[relative]
        data = data.encode("utf-8") if isinstance(data, str) else data
        total.update(relative.encode("utf-8") + b"\0" + str(len(data)).encode() + b"\0" + data)
    return total.hexdigest()


def read_folder(folder):
    """({relative path: bytes}, failure) of the regular files under
    `folder`, with / as separator."""
    files = {}
    for parent, folders, names in os.walk(folder):
        folders.sort()
        for name in sorted(names) + [name for name in folders
                                     if os.path.islink(os.path.join(parent, name))]:
            path = os.path.join(parent, name)
            relative = os.path.relpath(path, folder).replace(os.sep, "/")
            if os.path.islink(path) or not os.path.isfile(path):
                return None, f"{relative} is not a plain file"
            if os.path.getsize(path) > MAX_MANIFEST_BYTES:
                return None, f"{relative} is larger than a manifest can be"
            if len(files) == MAX_MANIFEST_FILES:
                return None, f"it holds more than {MAX_MANIFEST_FILES} files"
            with open(path, "rb") as source:
                files[relative] = source.read()
    return files, None


def disagreements(files, release):
    """What in the manifests' `files` {relative path: bytes} is not the
    release's: its version, download URLs, digests and ProductCode.
    `release` holds "identity", "version", "folder", "archive_name",
    "archive_sha256", "msi_name", "msi_sha256" and "product_code"."""
    identity = release["identity"]
    version = identity.version
    missing = [path for path in relative_paths(identity) if path not in files]
    if missing:
        return [f"it lacks {', '.join(missing)}"]
    documents, problems = {}, []
    for kind, path in winget_names(identity).items():
        try:
            documents[kind] = yaml.safe_load(files[path].decode("utf-8"))
        except (UnicodeDecodeError, yaml.YAMLError) as error:
            return [f"{path} is not YAML ({error})"]
        if not isinstance(documents[kind], dict):
            return [f"{path} is not a manifest"]
        if documents[kind].get("PackageVersion") != version:
            problems.append(f"{path}: PackageVersion is not {version}")
    where = winget_names(identity)["installer"]
    installers = documents["installer"].get("Installers")
    if not isinstance(installers, list) or not installers:
        return problems + [f"{where} lists no installer"]
    url = release["folder"] + urllib.parse.quote(release["msi_name"])
    for number, entry in enumerate(installers, 1):
        if not isinstance(entry, dict):
            problems.append(f"{where}: installer {number} is not a mapping")
            continue
        if str(entry.get("InstallerSha256", "")).lower() != release["msi_sha256"]:
            problems.append(f"{where}: installer {number}'s InstallerSha256 is not the SHA-256 "
                            f"of {release['msi_name']}")
        if entry.get("InstallerUrl") != url:
            problems.append(f"{where}: installer {number}'s InstallerUrl is not {url}")
        entries = entry.get("AppsAndFeaturesEntries")
        codes = [entry.get("ProductCode")] + [
            listed.get("ProductCode") for listed in (entries if isinstance(entries, list) else [])
            if isinstance(listed, dict)]
        if any(code != release["product_code"] for code in codes):
            problems.append(f"{where}: installer {number} gives a ProductCode other than the "
                            f"installer's {release['product_code']}")
    scoop_file = scoop_name(identity)
    try:
        scoop = json.loads(files[scoop_file].decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as error:
        return problems + [f"{scoop_file} is not JSON ({error})"]
    if not isinstance(scoop, dict):
        return problems + [f"{scoop_file} is not a manifest"]
    if scoop.get("version") != version:
        problems.append(f"{scoop_file}: version is not {version}")
    if str(scoop.get("hash", "")).lower() != release["archive_sha256"]:
        problems.append(f"{scoop_file}: hash is not the SHA-256 of {release['archive_name']}")
    url = release["folder"] + urllib.parse.quote(release["archive_name"])
    if scoop.get("url") != url:
        problems.append(f"{scoop_file}: url is not {url}")
    return problems
