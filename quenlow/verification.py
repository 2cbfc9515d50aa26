"""Checks a release against its record and a rebuild of its commit:

  1. the archive's digest matches ARCHIVE.sha256;
  2. its Quenlow.exe, signature removed, is byte-identical to the launcher
     rebuilt from the recorded commit in a temporary clone;
  3. the signature verifies;
  4. the build record matches what was found;
  5. the bill of materials is the recorded one, lists the archive's
     Quenlow.exe, and is valid CycloneDX;
  6. the package managers' manifests, where the release has them, are the
     recorded ones and give the release's digests, URLs and ProductCode;
  7. every signature on a program file of runtime/ and studio/ verifies;
     when the release signed them (--sign-runtime), every one carries a
     signature, each it signed is the recorded file by the recorded
     signer, unchanged since, and its maker's bytes with the signature
     taken off; the installer installs those same bytes.

One line each; the exit status is 1 when any fails.
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import tempfile
import zipfile
import zlib

from . import (authenticode, digest, installer, maker_signatures, manifests, product,
               record as records, sbom, script_entry, shipped, signing, stage_result, tools)
from .archive import is_program_entry
from .runtime.pe import MAX_PE_BYTES
from .refusal import Refusal

# The launcher is about 50 KB; anything far larger is not one, and a
# downloaded archive must not make this tool read gigabytes.
MAX_LAUNCHER_BYTES = 4 << 20
# A record names each program file the release signed on a line of its own.
MAX_RECORD_BYTES = 1 << 20
MAX_DIGEST_FILE_BYTES = 4 << 10
# A bill of materials lists a few hundred components at most.
MAX_SBOM_BYTES = 16 << 20
COMMON_SHELL = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                            "scripts", "lib", "common.sh")


def parse_arguments():
    parser = argparse.ArgumentParser(prog=script_entry.shown_name("scripts/verify-release"),
                                     description="Verify a Quenlow release against a rebuild.",
                                     epilog="What each check compares: docs/releasing.md.")
    parser.add_argument("archive", metavar="ARCHIVE")
    parser.add_argument("--ca", metavar="FILE",
                        help="the signature's root certificate, when the system does not hold it")
    parser.add_argument("--project", help=argparse.SUPPRESS)
    return parser.parse_args()


def attempt(check, *arguments, failed=lambda why: why):
    """What `check` returns, or, when a tool it runs is refused, what
    `failed` makes of the refusal: that check's FAIL line."""
    try:
        return check(*arguments)
    except Refusal as refusal:
        return failed(" ".join(str(refusal).splitlines()))


def report(results, name, failure, success):
    """Prints one check's line and keeps its outcome."""
    results.append((name, failure is None))
    print(f"{'ok  ' if failure is None else 'FAIL'} {name}: {success if failure is None else failure}")


def read_listed_digest(archive):
    """(digest, refusal): the SHA-256 that ARCHIVE.sha256 lists for the
    archive, in sha256sum's format: one line, the digest, a blank, a blank
    or star, and the archive's own name."""
    name = os.path.basename(archive)
    try:
        with open(archive + ".sha256", "rb") as listed:
            data = listed.read(MAX_DIGEST_FILE_BYTES + 1)
    except OSError as error:
        return None, f"no {name}.sha256 beside the archive ({error.strerror})"
    try:
        text = data.decode("ascii") if len(data) <= MAX_DIGEST_FILE_BYTES else ""
    except UnicodeDecodeError:
        text = ""
    found = re.fullmatch(r"([0-9a-f]{64}) [ *]([^\n]+)\n?", text)
    if not found:
        return None, (f"{name}.sha256 is not in sha256sum's format "
                      "(a line of 64 hex digits, a blank, a blank or *, and the name)")
    if found.group(2) != name:
        return None, f"{name}.sha256 lists {found.group(2)}, not {name}"
    return found.group(1), None


def read_record(archive):
    """(record, refusal): ARCHIVE.buildinfo as {key: value}, refused when it
    is not UTF-8, lists a key twice or lacks one that every release has."""
    name = os.path.basename(archive) + ".buildinfo"
    try:
        with open(archive + ".buildinfo", "rb") as source:
            data = source.read(MAX_RECORD_BYTES + 1)
    except OSError as error:
        return None, f"no {name} beside the archive ({error.strerror})"
    if len(data) > MAX_RECORD_BYTES:
        return None, f"{name} is larger than a build record can be"
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        return None, f"{name} is not UTF-8 text (byte {error.start})"
    fields, doubled = records.parse_record(text), records.doubled_keys(text)
    if fields.get("Format") != records.RECORD_FORMAT:
        return None, f"{name} is not a build record (no Format: {records.RECORD_FORMAT})"
    if doubled:
        return None, f"{name} lists {', '.join(doubled)} more than once"
    missing = [key for key in records.required_keys(fields.get("Signature") != "none")
               if key not in fields]
    if missing:
        return None, f"{name} lacks {', '.join(missing)}"
    if not re.fullmatch(r"[0-9a-f]{40}", fields["Commit"]):
        return None, (f"{name}: Commit {fields['Commit']!r} is not a full commit id "
                      "(40 hex digits); a branch or tag name could name anything")
    return fields, None


def read_launcher(archive):
    """(launcher bytes, refusal): the archive's Quenlow.exe, read no further
    than a launcher can be long, whatever size the archive claims."""
    try:
        with zipfile.ZipFile(archive) as opened:
            try:
                info = opened.getinfo("Quenlow.exe")
            except KeyError:
                return None, f"{archive}: no Quenlow.exe at the archive's root"
            if info.file_size > MAX_LAUNCHER_BYTES:
                return None, (f"{archive}: its Quenlow.exe claims {info.file_size} bytes; "
                              f"a launcher is at most {MAX_LAUNCHER_BYTES}")
            with opened.open(info) as entry:
                launcher = entry.read(MAX_LAUNCHER_BYTES + 1)
    # RuntimeError is zipfile's answer to an encrypted entry: a release is
    # never one.
    except (zipfile.BadZipFile, zlib.error, EOFError, NotImplementedError, ValueError,
            RuntimeError) as error:
        return None, f"{archive}: not a readable ZIP archive ({error})"
    except OSError as error:
        return None, f"{archive}: cannot read it ({error.strerror or error})"
    if len(launcher) > MAX_LAUNCHER_BYTES:
        return None, f"{archive}: its Quenlow.exe is larger than {MAX_LAUNCHER_BYTES} bytes"
    return launcher, None


def check_digest(archive, listed):
    actual = digest.sha256_of(archive)
    if actual != listed:
        return f"the archive's SHA-256 is {actual}, not {listed}: it changed after release"
    return None


def rebuild(project, commit, work):
    """(launcher bytes, version, failure) from `commit` of `project`."""
    clone = os.path.join(work, "source")
    build = os.path.join(work, "build")
    cloned = tools.run(["git", "clone", "--quiet", "--no-checkout", project, clone],
                       f"cloning {project} to rebuild the launcher", check=False)
    if cloned.returncode != 0:
        return None, None, f"git could not clone {project}: {tools.last_lines(cloned.output)}"
    checked_out = tools.run(["git", "-C", clone, "checkout", "--quiet", commit],
                            f"checking out {commit}", check=False)
    if checked_out.returncode != 0:
        return None, None, f"commit {commit} is not in {project}"
    # The same build as the reproducibility check's, from the same helper.
    built = tools.run(["bash", "-c", 'source "$1" && build_launcher "$2" "$3"', "build",
                       COMMON_SHELL, clone, build], f"rebuilding the launcher of {commit}",
                      tool="build", check=False)
    if built.returncode != 0:
        return None, None, (f"commit {commit} does not build here (the launcher's build: "
                            f"{tools.last_lines(built.output) or 'no message'})")
    with open(os.path.join(build, "launcher", "Quenlow.exe"), "rb") as image:
        launcher = image.read()
    return launcher, records.project_version(clone), None


def check_shipped(record, launcher):
    """(failure, the shipped launcher, its version): with no checkout to
    rebuild from (an installed tool), the archive's launcher is checked
    against the one this tool ships and the commit it records instead."""
    commit = record["Commit"]
    built = shipped.built()
    path = shipped.program(shipped.LAUNCHER)
    if built is None or path is None:
        return ("no checkout to rebuild the launcher from, and no shipped launcher whose "
                "digest this tool records"), None, None
    if built.get("commit") != commit:
        return (f"the release's launcher is of commit {commit[:12]}, and this tool ships the "
                f"one of {str(built.get('commit'))[:12]}: no checkout here to rebuild it "
                "from"), None, None
    with open(path, "rb") as image:
        ships = image.read()
    try:
        unsigned = authenticode.without_signature(launcher)
    except ValueError as error:
        return f"the archive's Quenlow.exe: {error}", ships, built.get("version")
    if unsigned != ships:
        return (f"the archive's Quenlow.exe without its signature is not the launcher this "
                f"tool ships for {commit[:12]}"), ships, built.get("version")
    return None, ships, built.get("version")


def check_rebuild(record, launcher, project, work):
    """(failure, rebuilt launcher, version at the commit)."""
    if project is None:
        return check_shipped(record, launcher)
    commit = record["Commit"]
    if record["Uncommitted-Changes"] != "no":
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
    try:
        signed = authenticode.certificate_table(launcher)[1] > 0
    except ValueError as error:
        return f"the archive's Quenlow.exe: {error}"
    if record.get("Signature") == "none":
        return "the launcher carries a signature the record does not list" if signed else None
    if not signed:
        return "the launcher carries no signature"
    return verify_signature(record, launcher_path, ca, work)


def verify_signature(record, path, ca, work):
    """osslsigncode's verdict on the signed file at `path`: None when it
    verifies against the system's roots and `ca`, with the time-stamp the
    record says it has."""
    ok, output = signing.verify(path, work, (ca,), record.get("Signature-Time", "").startswith(
        "time-stamp"))
    return None if ok else "osslsigncode verify: " + authenticode.verify_failure(output)


def check_record(record, launcher_path, launcher, rebuilt, version, work, project):
    """What in the record disagrees with what was found, or None."""
    mismatches = []
    if version and record.get("Version") != version:
        mismatches.append(f"version {record.get('Version')}, but the commit holds {version}")
    for key, installed in records.toolchain(project):
        if record.get(key) != installed:
            mismatches.append(f"{key} {record.get(key)}, but the rebuild used {installed}")
    if rebuilt is not None and record.get("Launcher-Unsigned-SHA256") != \
            hashlib.sha256(rebuilt).hexdigest():
        mismatches.append("the unsigned launcher's digest is not the rebuild's")
    if record.get("Signature") != "none":
        if record.get("Launcher-Signed-SHA256") != hashlib.sha256(launcher).hexdigest():
            mismatches.append("the signed launcher's digest is not the archive's Quenlow.exe")
        certificate = authenticode.signer_certificate(launcher_path, work)
        if certificate is None:
            mismatches.append("no code-signing certificate in the signature")
        else:
            subject, fingerprint = signing.signer_identity(certificate)
            if (subject, fingerprint) != (record.get("Signer-Subject"),
                                          record.get("Signer-SHA256-Fingerprint")):
                mismatches.append(f"signed by {subject} ({fingerprint[:16]}…), not the "
                                  "recorded signer")
    return "; ".join(mismatches) or None


def check_installer(record, archive, launcher, ca, work):
    """The installer beside the archive, if the release has one: its digest,
    the launcher it installs and its signature. None when it all holds."""
    msi = installer.path_beside(archive)
    recorded = record.get("Installer-SHA256")
    if not os.path.isfile(msi):
        return f"the record lists {os.path.basename(msi)}, but it is not beside the archive"
    if recorded is None:
        return f"{os.path.basename(msi)} lies beside the archive, but the record lists none"
    listed, refusal = read_listed_digest(msi)
    if refusal:
        return refusal
    actual = digest.sha256_of(msi)
    if actual != listed or actual != recorded:
        return (f"the installer's SHA-256 is {actual}, not the {listed} of its .sha256 "
                f"or the {recorded} of the record: it changed after release")
    name = records.release_name(record, installer.PRODUCT_NAME)
    installed, failure = installer.extract_launcher(msi, os.path.join(work, "installer"), name)
    if failure:
        return f"{os.path.basename(msi)}: {failure}"
    if installed != launcher:
        return "the installer's Quenlow.exe is not the archive's"
    different = check_installed_programs(archive, os.path.join(work, "installer"), name)
    if different:
        return f"{os.path.basename(msi)}: {different}"
    if record.get("Signature") != "none":
        return verify_signature(record, msi, ca, work)
    return None


def check_sbom(record, archive, launcher):
    """The bill of materials beside the archive: the recorded digest, the
    archive's launcher in it, and valid CycloneDX. None when it all holds."""
    path = sbom.path_beside(archive)
    name = os.path.basename(path)
    recorded = record.get("SBOM-SHA256")
    if not os.path.isfile(path):
        return f"the record lists {name}, but it is not beside the archive"
    if recorded is None:
        return f"{name} lies beside the archive, but the record lists none"
    if os.path.getsize(path) > MAX_SBOM_BYTES:
        return f"{name} is larger than a bill of materials can be"
    actual = digest.sha256_of(path)
    if actual != recorded:
        return f"{name}'s SHA-256 is {actual}, not the recorded {recorded}: it changed after release"
    try:
        with open(path, "rb") as source:
            bom = json.loads(source.read().decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as error:
        return f"{name} is not JSON ({error})"
    listed = sbom.launcher_digest(bom) if isinstance(bom, dict) else None
    if listed != hashlib.sha256(launcher).hexdigest():
        return f"{name} gives the launcher's SHA-256 as {listed}, not the archive's Quenlow.exe's"
    invalid = sbom.validate(path)
    return f"{name} is not valid CycloneDX 1.6: {invalid}" if invalid else None


def archive_programs(archive):
    """{entry name: bytes} of the PE images under runtime/ and studio/ in
    the archive (read through a ZIP whose digest was checked first)."""
    found = {}
    with zipfile.ZipFile(archive) as opened:
        for info in opened.infolist():
            name = info.filename
            if info.is_dir() or not is_program_entry(name):
                continue
            if info.file_size > MAX_PE_BYTES:
                raise Refusal(f"{name} claims {info.file_size} bytes, more than a program holds")
            with opened.open(info) as entry:
                image = entry.read(MAX_PE_BYTES + 1)
            try:
                authenticode.header_offsets(image)
            except ValueError:
                continue
            found[name] = image
    return found


def read_record_text(archive):
    with open(archive + ".buildinfo", encoding="utf-8") as source:
        return source.read()


def recorded_programs(archive, record):
    """([(maker SHA-256, signed SHA-256, checksum, entry)], failure) from
    the record's Signed-File lines, which must be as many as it says."""
    listed, malformed = records.signed_files(read_record_text(archive))
    if malformed:
        return None, f"the record's {malformed[0]!r} is not MAKER SIGNED CHECKSUM ENTRY"
    if str(len(listed)) != record.get(records.SIGNED_PROGRAMS):
        return None, (f"the record says {record.get(records.SIGNED_PROGRAMS)} program files "
                      f"were signed but lists {len(listed)}")
    return listed, None


def program_problems(name, image, path, bundle, signed_by_release, record, work):
    """What is wrong with one program file of the archive, written at
    `path`: its signature must verify and, when the release signed it
    (`signed_by_release`, its Signed-File line), be the recorded one."""
    if authenticode.certificate_table(image)[1] == 0:
        return ["carries no signature, but the release signed every program file"] \
            if record.get(records.SIGNED_PROGRAMS) else []
    problems = []
    returncode, output = authenticode.run_verify(path, bundle, f"verifying the signature of {name}")
    problem = authenticode.verdict(output, returncode)
    if problem:
        problems.append(problem)
    maker, signed, checksum, _ = signed_by_release
    certificate = authenticode.signer_certificate(path, work)
    if certificate is not None and signing.signer_identity(certificate)[1] != \
            record.get("Signer-SHA256-Fingerprint"):
        problems.append(f"re-signed by {signing.signer_identity(certificate)[0]}, not the "
                        "recorded signer")
    if hashlib.sha256(image).hexdigest() != signed:
        problems.append("changed after signing: its SHA-256 is not the recorded one")
    try:
        if authenticode.restored(image, checksum, maker) is None:
            problems.append("with its signature taken off, it is not its maker's file (SHA-256 "
                            f"{maker[:16]}…)")
    except ValueError as error:
        problems.append(str(error))
    return problems


def maker_problems(judgement, record):
    """What verify-release fails a maker's signature for: what the
    packager would have refused (maker_signatures.py)."""
    signs_runtime = bool(record.get(records.SIGNED_PROGRAMS))
    problem = maker_signatures.refusal(judgement, signs_runtime)
    if problem:
        return [problem]
    if judgement.verdict == maker_signatures.RETIRED_ROOT and signs_runtime:
        return [f"{judgement.problem}, at a retired root, but a release with "
                + stage_result.named_setting("sign-runtime = true", "--sign-runtime")
                + " signs every such file anew"]
    return []


def maker_notes(judgements):
    """What the success line says of the makers' signatures that are
    shipped as they came although they do not verify."""
    notes = [f"{len(names)} maker's signature(s) end at {retired.root}, a retired root, and "
             f"ship as their makers made them: {', '.join(names)}"
             for retired, names in maker_signatures.by_retired_root(judgements)]
    others = sorted(judgement.name for judgement in judgements
                    if judgement.verdict == maker_signatures.UNVERIFIED)
    if others:
        notes.append(f"{len(others)} maker's signature(s) do not verify and ship as they came: "
                     + ", ".join(others))
    return "".join(f"; {note}" for note in notes)


def check_programs(record, archive, ca, work):
    """(failure or None, the success line) for every program file's
    signature in the archive; (None, None) when none carries one and the
    release signed none, so there is nothing to check."""
    listed, failure = ([], None)
    if record.get(records.SIGNED_PROGRAMS):
        listed, failure = recorded_programs(archive, record)
        if failure:
            return failure, None
    programs = archive_programs(archive)
    by_entry = {line[3]: line for line in listed}
    missing = sorted(set(by_entry) - set(programs))
    if missing:
        return f"the record lists {', '.join(missing)}, which the archive lacks", None
    resigned, malformed = records.resigned_files(read_record_text(archive))
    if malformed:
        return f"the record's {malformed[0]!r} is not ORIGINAL-SHA256 ENTRY", None
    bundle = authenticode.code_signing_bundle(os.path.join(work, "program-roots.pem"), ca)
    folder = os.path.join(work, "programs")
    failures, verified, judgements = [], 0, []
    written = []
    for name, image in sorted(programs.items()):
        path = os.path.join(folder, *name.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(image)
        written.append((name, image, path))

    def checked(program):
        """(problems, sound, the maker's Judgement or None) of one file."""
        name, image, path = program
        carries = authenticode.certificate_table(image)[1] > 0
        if carries and name not in by_entry:
            judgement = maker_signatures.judge(name, path, bundle, work)
            return maker_problems(judgement, record), \
                judgement.verdict == maker_signatures.SOUND, judgement
        return program_problems(name, image, path, bundle, by_entry.get(name), record,
                                work), carries, None

    for (name, _, _), (problems, sound, judgement) in zip(
            written, tools.each_at_once(checked, written)):
        if judgement is not None:
            judgements.append(judgement)
        if problems:
            failures.append(f"{name} " + ", ".join(problems))
        elif sound:
            verified += 1
    failures += [f"{name}: the record lists it as re-signed, but not as signed by the release"
                 for name in sorted(set(resigned) - set(by_entry))]
    if not failures and not judgements and not verified and \
            not record.get(records.SIGNED_PROGRAMS):
        return None, None
    if failures:
        shown = "; ".join(failures[:5]) + (f"; and {len(failures) - 5} more"
                                           if len(failures) > 5 else "")
        return shown, None
    notes = maker_notes(judgements)
    if not by_entry:
        return None, f"{verified} signature(s) verify, each its maker's{notes}"
    again = f", {len(resigned)} of them in place of their makers' retired ones" if resigned else ""
    return None, (f"{verified} signature(s) verify, {len(by_entry)} of them the release's{again}, "
                  f"each unchanged since and its maker's file beneath{notes}")


def check_installed_programs(archive, folder, name):
    """None when every program file the installer of the product `name`
    unpacked into `folder` is the archive's own, byte for byte."""
    root = installer.install_folder(folder, name)
    programs = archive_programs(archive)
    for name, image in sorted(programs.items()):
        path = os.path.join(root, *name.split("/"))
        if not os.path.isfile(path):
            return f"it does not install {name}"
        with open(path, "rb") as source:
            if source.read() != image:
                return f"its {name} is not the archive's"
    return None


def check_manifests(record, archive):
    """The manifests folder beside the archive: the recorded digest, and
    the release's own digests, URLs and ProductCode in it. None when it
    all holds."""
    folder = manifests.path_beside(archive)
    name = os.path.basename(folder) + "/"
    recorded = record.get("Manifests-SHA256")
    if not os.path.isdir(folder):
        return f"the record lists {name}, but it is not beside the archive"
    if recorded is None:
        return f"{name} lies beside the archive, but the record lists none"
    for key in ("Release-URL", "Installer-SHA256", "Installer-Product-Code"):
        if key not in record:
            return f"the record lists {name} but no {key}"
    files, failure = manifests.read_folder(folder)
    if failure:
        return f"{name}: {failure}"
    msi = installer.path_beside(archive)
    release = {"identity": product.recorded_identity(record),
               "version": records.release_version(record), "folder": record["Release-URL"],
               "archive_name": os.path.basename(archive),
               "archive_sha256": digest.sha256_of(archive),
               "msi_name": os.path.basename(msi),
               "msi_sha256": digest.sha256_of(msi) if os.path.isfile(msi) else None,
               "product_code": record["Installer-Product-Code"]}
    problems = manifests.disagreements(files, release)
    if problems:
        return f"{name}: " + "; ".join(problems)
    if manifests.digest(files) != recorded:
        return f"{name} is not the recorded one: a manifest changed after release"
    return None


def main():
    args = parse_arguments()
    archive = args.archive
    listed, refusal = read_listed_digest(archive)
    record, refusal = (None, refusal) if refusal else read_record(archive)
    launcher, refusal = (None, refusal) if refusal else read_launcher(archive)
    if not refusal and args.ca and not os.path.isfile(args.ca):
        refusal = f"--ca {args.ca}: no such file"
    if refusal:
        raise Refusal(refusal)
    work = tempfile.mkdtemp(prefix="quenlow-verify-")
    try:
        launcher_path = os.path.join(work, "Quenlow.exe")
        with open(launcher_path, "wb") as out:
            out.write(launcher)
        results = []
        report(results, "digest", attempt(check_digest, archive, listed),
               f"{os.path.basename(archive)} matches its .sha256")
        failure, rebuilt, version = attempt(check_rebuild, record, launcher, args.project, work,
                                            failed=lambda why: (why, None, None))
        report(results, "rebuild", failure,
               f"Quenlow.exe without its signature is byte-identical to a rebuild of "
               f"{record['Commit'][:12]}" if args.project else
               f"Quenlow.exe without its signature is the launcher this tool ships, built from "
               f"{record['Commit'][:12]} (SHA-256 {record.get('Launcher-Unsigned-SHA256', '')[:16]}…);"
               f" not rebuilt: no checkout of the launcher's sources here")
        report(results, "signature", attempt(check_signature, record, launcher_path, launcher,
                                             args.ca, work),
               "none, as recorded" if record.get("Signature") == "none" else "verifies")
        report(results, "record", attempt(check_record, record, launcher_path, launcher, rebuilt,
                                          version, work, args.project),
               "version, toolchain, launcher digests and signer match")
        if "Installer-SHA256" in record or os.path.exists(installer.path_beside(archive)):
            report(results, "installer", attempt(check_installer, record, archive, launcher,
                                                 args.ca, work),
                   f"{os.path.basename(installer.path_beside(archive))} matches its .sha256 and "
                   "the record, installs the archive's Quenlow.exe and program files"
                   + ("" if record.get("Signature") == "none" else ", and its signature verifies"))
        failure, verified = attempt(check_programs, record, archive, args.ca, work,
                                    failed=lambda why: (why, None))
        if failure or verified:
            report(results, "program signatures", failure, verified)
        if "SBOM-SHA256" in record or os.path.exists(sbom.path_beside(archive)):
            report(results, "bill of materials", attempt(check_sbom, record, archive, launcher),
                   f"{os.path.basename(sbom.path_beside(archive))} is the recorded one, lists "
                   "the archive's Quenlow.exe and is valid CycloneDX 1.6")
        if "Manifests-SHA256" in record or os.path.exists(manifests.path_beside(archive)):
            report(results, "manifests", attempt(check_manifests, record, archive),
                   f"{os.path.basename(manifests.path_beside(archive))}/ is the recorded one and "
                   "gives the release's digests, URLs and ProductCode")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    stage_result.hand_over(stage_result.StageResult(checks=tuple(results)))
    failed = [name for name, passed in results if not passed]
    if failed:
        raise Refusal(f"{len(failed)} of the release's {len(results)} checks failed (FAIL above)")


if __name__ == "__main__":
    script_entry.run(main, "scripts/verify-release")
