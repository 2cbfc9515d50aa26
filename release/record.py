"""The release record beside the archive, and writing the three together.

ARCHIVE.sha256 is in sha256sum's format. ARCHIVE.buildinfo says what the
launcher was built from and with, so that anyone can rebuild it and compare
(scripts/verify-release): one "Key: value" per line.
"""
import hashlib
import os
import re
import shutil

from . import tools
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


def project_version(project):
    """The version from the project() line of the project's CMakeLists.txt,
    its one home, or None."""
    with open(os.path.join(project, "CMakeLists.txt"), encoding="utf-8") as cmake:
        found = re.search(r"project\(\s*Quenlow\s+VERSION\s+([0-9.]+)", cmake.read())
    return found.group(1) if found else None


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as source:
        while chunk := source.read(1 << 20):
            digest.update(chunk)
    return digest.hexdigest()


def package_version(package):
    ran = tools.run(["dpkg-query", "-W", "-f=${Version}", package],
                    f"reading {package}'s version for the record", check=False)
    return ran.stdout.strip() if ran.returncode == 0 and ran.stdout.strip() else "not installed"


def toolchain():
    """[(record key, "package version")] of the installed toolchain."""
    return [(key, f"{package} {package_version(package)}") for key, package in TOOLCHAIN_PACKAGES]


def commit_state(project):
    """(commit, has uncommitted changes) of the project's work tree.
    Untracked files count as changes: the build might read them."""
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
    """The keys that a build record's text lists more than once, sorted."""
    keys = [line.partition(": ")[0] for line in text.splitlines() if ": " in line]
    return sorted({key for key in keys if keys.count(key) > 1})


def build_record(version, project, archive_epoch, signing, unsigned, signed, installer=None):
    """The build record's fields. `signing` is None for an unsigned
    release, else (signature time, subject, fingerprint); `installer` None
    or (its final path, the package as built, its ProductCode)."""
    commit, dirty = commit_state(project)
    fields = [("Format", RECORD_FORMAT), ("Version", version),
              ("Commit", commit or "unknown"),
              ("Uncommitted-Changes", "unknown" if dirty is None else ("yes" if dirty else "no")),
              ("Archive-Time", str(archive_epoch))]
    fields += toolchain()
    fields.append(("Launcher-Unsigned-SHA256", sha256_of(unsigned)))
    if signing:
        signature_time, subject, fingerprint = signing
        fields += [("Signature-Time", signature_time),
                   ("Signer-Tool", f"osslsigncode {package_version('osslsigncode')}"),
                   ("Launcher-Signed-SHA256", sha256_of(signed)),
                   ("Signer-Subject", subject), ("Signer-SHA256-Fingerprint", fingerprint)]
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
    return ("SBOM-SHA256", hashlib.sha256(bom.encode("utf-8")).hexdigest())


def remove(path):
    """Removes the file or folder at `path`, if there is one."""
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.remove(path)


def write_release(out, archive_partial, record_fields, installer=None, texts=None, folders=None):
    """Puts the archive, ARCHIVE.sha256 and ARCHIVE.buildinfo (and the
    installer with its .sha256, when `installer` is (its final path, the
    package as built, ...), the files of `texts` {final path: text} and
    the folders of `folders` {final path: {relative path: text}}) in place
    together: each is written beside its final name first, and an earlier
    release under those names comes back if any step fails."""
    name = os.path.basename(out)
    digest = sha256_of(archive_partial)
    staged = {out + ".sha256": f"{digest}  {name}\n", out + ".buildinfo": record_text(record_fields)}
    staged.update(texts or {})
    folders = folders or {}
    partials = {out: archive_partial}
    suffix = archive_partial[len(out):]
    kept = {}
    placed = []
    try:
        if installer:
            final, package, _ = installer
            staged[final + ".sha256"] = f"{sha256_of(package)}  {os.path.basename(final)}\n"
            partials[final] = final + suffix
            shutil.copyfile(package, partials[final])
        for final, text in staged.items():
            partials[final] = final + suffix
            with open(partials[final], "w", encoding="utf-8") as target:
                target.write(text)
        for final, files in folders.items():
            partials[final] = final + suffix
            for relative, text in files.items():
                path = os.path.join(partials[final], *relative.split("/"))
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8", newline="\n") as target:
                    target.write(text)
        for final in partials:
            if os.path.exists(final):
                kept[final] = final + suffix + ".previous"
                if final not in folders:
                    os.link(final, kept[final])
        # The archive last: until it is in place, the old one and the new
        # record disagree, which the record's digest shows.
        for final in sorted(partials, key=lambda path: path == out):
            if final in folders and final in kept:
                # rename() replaces no folder that holds anything, so the
                # old one steps aside first.
                os.rename(final, kept[final])
            os.replace(partials[final], final)
            placed.append(final)
    except BaseException:
        for final in placed:
            remove(final)
        for final, previous in kept.items():
            if not os.path.lexists(final) and os.path.lexists(previous):
                os.replace(previous, final)
        raise
    finally:
        for path in list(partials.values()) + list(kept.values()):
            remove(path)
    return digest
