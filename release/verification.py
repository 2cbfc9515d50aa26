"""Checks a release against its record and a rebuild of its commit:

  1. the archive's digest matches ARCHIVE.sha256;
  2. its Quenlow.exe, signature removed, is byte-identical to the launcher
     rebuilt from the recorded commit in a temporary clone;
  3. the signature verifies;
  4. the build record matches what was found.

One line each; the exit status is 1 when any fails.
"""
import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

from cryptography import x509
from cryptography.hazmat.primitives.serialization import pkcs7
from cryptography.x509.oid import ExtendedKeyUsageOID

from . import authenticode, record as records, signing

BUILD_TIMEOUT_SECONDS = 900
COMMON_SHELL = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                            "scripts", "lib", "common.sh")


def parse_arguments():
    parser = argparse.ArgumentParser(prog="scripts/verify-release",
                                     description="Verify a Quenlow release against a rebuild.")
    parser.add_argument("archive", metavar="ARCHIVE")
    parser.add_argument("--ca", metavar="FILE",
                        help="the signature's root certificate, when the system does not hold it")
    parser.add_argument("--project", required=True, help=argparse.SUPPRESS)
    return parser.parse_args()


def report(results, name, failure, success):
    """Prints one check's line and keeps its outcome."""
    results.append(failure is None)
    print(f"{'ok  ' if failure is None else 'FAIL'} {name}: {success if failure is None else failure}")


def check_digest(archive, data):
    try:
        with open(archive + ".sha256", encoding="utf-8") as listed:
            line = listed.read().strip()
    except OSError:
        return f"no {os.path.basename(archive)}.sha256 beside the archive"
    found = re.fullmatch(r"([0-9a-f]{64}) [ *](.+)", line)
    if not found or found.group(2) != os.path.basename(archive):
        return f"{archive}.sha256 does not list {os.path.basename(archive)}"
    actual = hashlib.sha256(data).hexdigest()
    if actual != found.group(1):
        return f"the archive's SHA-256 is {actual}, not {found.group(1)}: it changed after release"
    return None


def rebuild(project, commit, work):
    """(launcher bytes, version, failure) from `commit` of `project`."""
    clone = os.path.join(work, "source")
    build = os.path.join(work, "build")
    cloned = subprocess.run(["git", "clone", "--quiet", "--no-checkout", project, clone],
                            capture_output=True, text=True)
    checked_out = cloned.returncode == 0 and subprocess.run(
        ["git", "-C", clone, "checkout", "--quiet", commit], capture_output=True).returncode == 0
    if not checked_out:
        return None, None, f"commit {commit} is not in {project}"
    # The same build as the reproducibility check's, from the same helper.
    built = subprocess.run(["bash", "-c", 'source "$1" && build_launcher "$2" "$3"', "build",
                            COMMON_SHELL, clone, build], capture_output=True,
                           timeout=BUILD_TIMEOUT_SECONDS)
    if built.returncode != 0:
        return None, None, f"commit {commit} does not build here"
    with open(os.path.join(build, "launcher", "Quenlow.exe"), "rb") as image:
        launcher = image.read()
    return launcher, records.project_version(clone), None


def check_rebuild(record, launcher, project, work):
    """(failure, rebuilt launcher, version at the commit)."""
    commit = record.get("Commit", "unknown")
    if record.get("Uncommitted-Changes") != "no":
        return ("the release was made from a work tree with uncommitted changes, so its "
                f"launcher cannot be rebuilt from commit {commit}"), None, None
    rebuilt, version, failure = rebuild(project, commit, work)
    if failure:
        return failure, None, None
    try:
        unsigned = authenticode.without_signature(launcher)
    except ValueError as error:
        return f"the archive's Quenlow.exe: {error}", rebuilt, version
    offset = authenticode.first_difference(unsigned, rebuilt)
    if offset is not None:
        return (f"the archive's Quenlow.exe without its signature differs from the rebuild "
                f"of {commit[:12]}, first at offset {offset:#x}"), rebuilt, version
    return None, rebuilt, version


def check_signature(record, launcher_path, launcher, ca, work):
    signed = authenticode.certificate_table(launcher)[1] > 0
    if record.get("Signature") == "none":
        return "the launcher carries a signature the record does not list" if signed else None
    if not signed:
        return "the launcher carries no signature"
    roots = signing.verification_roots(work, ca)
    ok, output = signing.verify(launcher_path, roots, record.get("Signature-Time", "").startswith(
        "time-stamp"))
    if not ok:
        return "osslsigncode verify: " + signing.verify_failure(output)
    return None


def signer_certificate(launcher_path, work):
    """The certificate that signed the launcher: of those the signature
    carries, the one for code signing that is no certificate authority."""
    extracted = os.path.join(work, "signature.pem")
    subprocess.run(["osslsigncode", "extract-signature", "-pem", "-in", launcher_path,
                    "-out", extracted], capture_output=True, check=True)
    with open(extracted, "rb") as source:
        certificates = pkcs7.load_pem_pkcs7_certificates(source.read())
    for certificate in certificates:
        try:
            usages = certificate.extensions.get_extension_for_class(x509.ExtendedKeyUsage).value
        except x509.ExtensionNotFound:
            continue
        try:
            authority = certificate.extensions.get_extension_for_class(
                x509.BasicConstraints).value.ca
        except x509.ExtensionNotFound:
            authority = False
        if ExtendedKeyUsageOID.CODE_SIGNING in usages and not authority:
            return certificate
    return None


def check_record(record, launcher_path, launcher, rebuilt, version, work):
    """What in the record disagrees with what was found, or None."""
    mismatches = []
    if version and record.get("Version") != version:
        mismatches.append(f"version {record.get('Version')}, but the commit holds {version}")
    for key, installed in records.toolchain():
        if record.get(key) != installed:
            mismatches.append(f"{key} {record.get(key)}, but the rebuild used {installed}")
    if rebuilt is not None and record.get("Launcher-Unsigned-SHA256") != \
            hashlib.sha256(rebuilt).hexdigest():
        mismatches.append("the unsigned launcher's digest is not the rebuild's")
    if record.get("Signature") != "none":
        if record.get("Launcher-Signed-SHA256") != hashlib.sha256(launcher).hexdigest():
            mismatches.append("the signed launcher's digest is not the archive's Quenlow.exe")
        try:
            certificate = signer_certificate(launcher_path, work)
        except (subprocess.CalledProcessError, ValueError):
            certificate = None
        if certificate is None:
            mismatches.append("no code-signing certificate in the signature")
        else:
            subject, fingerprint = signing.signer_identity(certificate)
            if (subject, fingerprint) != (record.get("Signer-Subject"),
                                          record.get("Signer-SHA256-Fingerprint")):
                mismatches.append(f"signed by {subject} ({fingerprint[:16]}…), not the "
                                  "recorded signer")
    return "; ".join(mismatches) or None


def main():
    args = parse_arguments()
    archive = args.archive
    try:
        with open(archive, "rb") as source:
            data = source.read()
        with open(archive + ".buildinfo", encoding="utf-8") as source:
            record = records.parse_record(source.read())
        with zipfile.ZipFile(archive) as opened:
            launcher = opened.read("Quenlow.exe")
    except (OSError, zipfile.BadZipFile, KeyError) as error:
        print(f"scripts/verify-release: cannot read the release: {error}", file=sys.stderr)
        return 1
    if record.get("Format") != records.RECORD_FORMAT:
        print(f"scripts/verify-release: {archive}.buildinfo is not a build record", file=sys.stderr)
        return 1
    if args.ca and not os.path.isfile(args.ca):
        print(f"scripts/verify-release: --ca {args.ca}: no such file", file=sys.stderr)
        return 1
    work = tempfile.mkdtemp(prefix="quenlow-verify-")
    try:
        launcher_path = os.path.join(work, "Quenlow.exe")
        with open(launcher_path, "wb") as out:
            out.write(launcher)
        results = []
        report(results, "digest", check_digest(archive, data),
               f"{os.path.basename(archive)} matches its .sha256")
        failure, rebuilt, version = check_rebuild(record, launcher, args.project, work)
        report(results, "rebuild", failure,
               f"Quenlow.exe without its signature is byte-identical to a rebuild of "
               f"{record.get('Commit', '')[:12]}")
        report(results, "signature", check_signature(record, launcher_path, launcher, args.ca, work),
               "none, as recorded" if record.get("Signature") == "none" else "verifies")
        report(results, "record", check_record(record, launcher_path, launcher, rebuilt, version,
                                               work),
               "version, toolchain, launcher digests and signer match")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
