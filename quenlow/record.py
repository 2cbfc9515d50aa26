"""The release record beside the archive, ARCHIVE.buildinfo: what the
launcher was built from and with, so that anyone can rebuild it and
compare (scripts/verify-release), one "Key: value" per line. placing.py
puts it in place with the archive.
"""
import os
import re

from . import product, shipped, tools
from .digest import sha256_of, sha256_of_text
from .refusal import Refusal

RECORD_FORMAT = "quenlow-buildinfo 1"
# The Debian packages whose versions decide the launcher's bytes.
TOOLCHAIN_PACKAGES = (("Toolchain-Compiler", "g++-mingw-w64-x86-64-posix"),
                      ("Toolchain-Binutils", "binutils-mingw-w64-x86-64"),
                      ("Toolchain-Windows-Headers", "mingw-w64-x86-64-dev"),
                      ("Toolchain-CMake", "cmake"))
# The keys build_record writes into every record, beside the toolchain's;
# a signed release's record holds SIGNED_KEYS too, an unsigned one
# "Signature: none".
REQUIRED_KEYS = ("Format", "Version", "Commit", "Uncommitted-Changes", "Archive-Time",
                 "Launcher-Unsigned-SHA256")
SIGNED_KEYS = ("Signature-Time", "Signer-Tool", "Launcher-Signed-SHA256", "Signer-Subject",
               "Signer-SHA256-Fingerprint")
# With --sign-runtime: how many program files the release signed, then one
# line for each, "MAKER-SHA256 SIGNED-SHA256 MAKER-CHECKSUM ENTRY", the
# one key that repeats. The maker's header checksum is what signing
# rewrote beside the signature (quenlow/authenticode.py's restored).
SIGNED_PROGRAMS = "Signed-Programs"
SIGNED_FILE = "Signed-File"
SIGNED_FILE_LINE = re.compile(r"([0-9a-f]{64}) ([0-9a-f]{64}) ([0-9a-f]{8}) (\S.*)")
# One line for each of those whose maker's signature ended at a retired
# root (quenlow/maker_signatures.py) and was taken off before the release
# signed it: "ORIGINAL-SHA256 ENTRY", the maker's file as it came.
RESIGNED_FILE = "Resigned-File"
RESIGNED_FILE_LINE = re.compile(r"([0-9a-f]{64}) (\S.*)")
# One line for each wheel the release built from its source distribution
# (quenlow/assembly/source_builds.py): "WHEEL-SHA256 from SDIST-SHA256 SDIST".
BUILT_WHEEL = "Built-Wheel"
# One line for each package the release built or took from a Git
# repository, an archive or a folder: "NAME VERSION WHEEL-SHA256 from WHERE".
BUILT_FROM = "Built-From"
# One line for each signature taken from the cache rather than made by this
# run (quenlow/signature_cache.py): "ENTRY WHEN", when its signature was made.
KEPT_SIGNATURE = "Kept-Signature"


def project_version(project):
    """The version from the project() line of the project's CMakeLists.txt,
    its one home, or None; with no project (an installed tool), the one its
    shipped launcher was built at."""
    if project is None:
        return (shipped.built() or {}).get("version")
    with open(os.path.join(project, "CMakeLists.txt"), encoding="utf-8") as cmake:
        found = re.search(r"project\(\s*Quenlow\s+VERSION\s+([0-9.]+)", cmake.read())
    return found.group(1) if found else None


def package_version(package):
    ran = tools.run(["dpkg-query", "-W", "-f=${Version}", package],
                    f"reading {package}'s version for the record", check=False)
    return ran.stdout.strip() if ran.returncode == 0 and ran.stdout.strip() else "not installed"


def toolchain(project):
    """[(record key, "package version")] of the installed toolchain; with no
    project (an installed tool), the one that built its shipped launcher."""
    if project is None:
        recorded = (shipped.built() or {}).get("toolchain") or {}
        return [(key, recorded.get(key, "unknown")) for key, _ in TOOLCHAIN_PACKAGES]
    return [(key, f"{package} {package_version(package)}") for key, package in TOOLCHAIN_PACKAGES]


def commit_state(project):
    """(commit, has uncommitted changes) of the project's work tree.
    Untracked files count as changes: the build might read them. With no
    project (an installed tool), the shipped launcher's commit and state."""
    if project is None:
        fields = shipped.built() or {}
        return fields.get("commit"), fields.get("uncommitted-changes")
    head = tools.run(["git", "-C", project, "rev-parse", "HEAD"], "reading the commit",
                     check=False)
    status = tools.run(["git", "-C", project, "status", "--porcelain"],
                       "reading the work tree's changes", check=False)
    if head.returncode != 0 or status.returncode != 0:
        if os.path.exists(os.path.join(project, ".git")):
            # A work tree whose git fails: the record would lie about its commit.
            failed = head if head.returncode != 0 else status
            raise Refusal(f"reading the commit of {project}: git ended with exit status "
                          f"{failed.returncode}: {tools.last_lines(failed.output) or 'no message'}")
        return None, None
    return head.stdout.strip(), bool(status.stdout.strip())


def record_text(fields):
    return "".join(f"{key}: {value}\n" for key, value in fields)


def parse_record(text):
    """{key: value} of a build record."""
    fields = {}
    for line in text.splitlines():
        key, separator, value = line.partition(": ")
        if separator:
            fields[key] = value
    return fields


def required_keys(signed):
    """The keys a record of a signed or unsigned release must hold."""
    return REQUIRED_KEYS + tuple(key for key, _ in TOOLCHAIN_PACKAGES) + \
        (SIGNED_KEYS if signed else ())


def doubled_keys(text):
    """The keys that a build record's text lists more than once, sorted;
    Signed-File, Resigned-File, Built-Wheel, Built-From and Kept-Signature
    are one line for each file."""
    keys = [line.partition(": ")[0] for line in text.splitlines() if ": " in line]
    return sorted({key for key in keys
                   if keys.count(key) > 1 and key not in (SIGNED_FILE, RESIGNED_FILE,
                                                          BUILT_WHEEL, BUILT_FROM,
                                                          KEPT_SIGNATURE)})


def repeated_lines(text, key, form):
    """([the matches of `form`], the lines not in it) of the values of a
    build record's lines of the one-per-file `key`."""
    found, malformed = [], []
    for line in text.splitlines():
        name, _, value = line.partition(": ")
        if name != key:
            continue
        matched = form.fullmatch(value)
        if matched:
            found.append(matched)
        else:
            malformed.append(line)
    return found, malformed


def resigned_files(text):
    """({entry: the maker's original SHA-256}, the lines not in the form)
    of a build record's Resigned-File lines."""
    found, malformed = repeated_lines(text, RESIGNED_FILE, RESIGNED_FILE_LINE)
    return {matched.group(2): matched.group(1) for matched in found}, malformed


def signed_files(text):
    """([(maker SHA-256, signed SHA-256, maker checksum, entry)], the lines
    not in the form) of a build record's Signed-File lines."""
    found, malformed = repeated_lines(text, SIGNED_FILE, SIGNED_FILE_LINE)
    return [(maker, signed, int(checksum, 16), entry)
            for maker, signed, checksum, entry in (matched.groups() for matched in found)], \
        malformed


def build_record(version, project, archive_epoch, signing, unsigned, signed, installer=None,
                 programs=None, identity=None):
    """The build record's fields: Version is the launcher's, and an
    application's release (an Identity that is not Quenlow's own) adds its
    own version, name, publisher and UpgradeCode. `signing` is None for an unsigned
    release, else (signature time, subject, fingerprint, signer tool); `installer` None
    or (its final path, the package as built, its ProductCode); `programs`
    None, or with --sign-runtime the SignedFile records of what the
    release signed."""
    commit, dirty = commit_state(project)
    fields = [("Format", RECORD_FORMAT), ("Version", version),
              ("Commit", commit or "unknown"),
              ("Uncommitted-Changes", "unknown" if dirty is None else ("yes" if dirty else "no")),
              ("Archive-Time", str(archive_epoch))]
    if identity is not None and not identity.is_quenlows_own:
        fields += [("Release-Version", identity.version),
                   ("Release-Installer-Version", identity.installer_version),
                   ("Release-Name", identity.name), ("Release-Publisher", identity.publisher),
                   ("Release-Upgrade-Code", identity.upgrade_code),
                   ("Release-App-User-Model-ID", product.app_user_model_id(identity))]
    fields += toolchain(project)
    fields.append(("Launcher-Unsigned-SHA256", sha256_of(unsigned)))
    if signing:
        signature_time, subject, fingerprint, signer_tool = signing
        fields += [("Signature-Time", signature_time), ("Signer-Tool", signer_tool),
                   ("Launcher-Signed-SHA256", sha256_of(signed)),
                   ("Signer-Subject", subject), ("Signer-SHA256-Fingerprint", fingerprint)]
        if programs is not None:
            fields.append((SIGNED_PROGRAMS, str(len(programs))))
            fields += [(SIGNED_FILE, f"{program.maker_sha256} {program.signed_sha256} "
                                     f"{program.maker_checksum:08x} {program.name}")
                       for program in programs]
            fields += [(RESIGNED_FILE, f"{program.original_sha256} {program.name}")
                       for program in programs if program.original_sha256]
    else:
        fields.append(("Signature", "none"))
    if installer:
        _, package, product_code = installer
        fields += [("Installer-SHA256", sha256_of(package)),
                   ("Installer-Product-Code", product_code)]
    return fields


def shipped_launcher_digest(fields):
    """The SHA-256 of the Quenlow.exe that ships: the signed one when signed."""
    found = dict(fields)
    return found.get("Launcher-Signed-SHA256") or found["Launcher-Unsigned-SHA256"]


def sbom_field(bom):
    """The record's line for the bill of materials' text `bom`."""
    return ("SBOM-SHA256", sha256_of_text(bom))


def release_version(record):
    """The release's version in a parsed record: the application's, else
    the launcher's."""
    return record.get("Release-Version") or record.get("Version")


def release_name(record, default):
    return record.get("Release-Name") or default
