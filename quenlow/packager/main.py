"""scripts/package: the distribution ZIP, Quenlow.exe, runtime/ and studio/
at its root, with its release record beside it.

One pass: every check first, then one write. Checked before anything is
written: the layout must let the launcher start, every input must be a
plain file or folder with a name Windows can hold, no two names may be one
on Windows, every path must fit within Windows' limit, the interpreter must
be a Windows program (interpreter.py), the runtime must hold every DLL it
needs and a Tk that will start (quenlow/runtime/examination.py), its
site-packages only what it can load (quenlow/runtime/site_packages.py),
the modules asked for must compile, and a signing key must be able to
sign. A refusal names every offending path at once. Only a scratch folder
is written to before that: caches made hash-based (bytecode.py, with
wine.py for --compile-with-runtime), the standard library's archive
(stdlib_zip.py), the signed launcher (quenlow/signing.py) and, with --msi,
the installer of the same entries (quenlow/installer.py); with
--sign-runtime, every program file of the runtime and the studio that
its maker left unsigned, signed the same way (program_signing.py).

The archive, the installer, the record (quenlow/record.py) and the bill of
materials (quenlow/sbom.py) are written beside their final names and
renamed into place at the end (quenlow/placing.py), so an interrupted run
never leaves a partial file under those names. Two runs on the same inputs give
byte-identical archives.
"""
import argparse
import dataclasses
import json
import os
import shutil
import sys
import tempfile
import time

from ..refusal import Refusal
from .. import (archive, digest, installer, manifests, options, placing, product, record, sbom,
               signing, stage_result, walk, archive_names)
from .. import script_entry
from ..runtime import end_of_life, examination, extensions, site_packages, view
from ..wine import prefix as wine
from . import bytecode, interpreter, program_signing, stdlib_zip, studio_imports



def parse_arguments():
    parser = argparse.ArgumentParser(
        prog=script_entry.shown_name("scripts/package"),
        description="Assemble the Quenlow distribution ZIP.",
        epilog="The checks, refusals and --stdlib-zip: docs/packaging.md. The installer "
               "(--msi, --associate): docs/installer.md. Signing, --release-url and "
               "--manifests: docs/releasing.md.")
    parser.add_argument("--runtime", required=True, metavar="DIR",
                        help="folder with pythonw.exe and tcl/ (becomes runtime/)")
    parser.add_argument("--out", metavar="FILE",
                        help="archive to write (default dist/Quenlow-<version>-win64.zip)")
    options.add_arguments(parser, options.PACKAGE, required=("studio",))
    options.suppressed(parser, "launcher")
    # The launcher's checkout, whose commit and version the record names; an
    # installed tool has none, and its shipped launcher's record says them.
    parser.add_argument("--project", help=argparse.SUPPRESS)
    return parser.parse_args()


def project_version(project):
    version = record.project_version(project)
    if not version:
        raise Refusal("CMakeLists.txt names no project version")
    return version


def collect(folder, prefix):
    """(entries, refusals): every folder and file under `folder`, as the
    archive's (entry name, path, is_folder) under `prefix`, by the one walk
    (quenlow/walk.py). What it leaves out, and every name Windows cannot
    hold, is refused, so nothing outside the input folders is packaged and
    the refusal names every offender at once."""
    found, problems = walk.walk(folder)
    refusals = [str(problem) for problem in problems]
    entries = [(prefix + "/", folder, True)]
    for entry in found:
        problem = archive_names.character_problem(entry.relative.rpartition("/")[2])
        if problem:
            refusals.append(f"{walk.shown(entry.path)}: {problem}")
        entries.append((f"{prefix}/{entry.relative}" + ("/" if entry.is_folder else ""),
                        entry.path, entry.is_folder))
    return entries, refusals


def check_layout(runtime, studio, launcher):
    for label, folder in (("--runtime", runtime), ("--studio", studio)):
        if not os.path.isdir(folder):
            raise Refusal(f"{label} {folder}: no such folder")
        if os.path.islink(folder):
            raise Refusal(f"{label} {folder}: a symbolic link, not a folder")
    if not os.path.isfile(launcher):
        raise Refusal(f"no launcher at {launcher}")
    missing = [name for name, path in (("studio/app.py", os.path.join(studio, "app.py")),
                                        ("runtime/pythonw.exe", os.path.join(runtime, "pythonw.exe")))
               if not os.path.isfile(path) or os.path.islink(path)]
    if missing:
        raise Refusal("the layout would not start: missing " + " and ".join(missing))


def check_output(out, inputs, with_installer, manifests_of=None):
    """Refuses an --out whose files could not be written, or whose
    manifests folder (for the release Identity `manifests_of`) holds anything this
    run would not write again: replacing it would lose that."""
    parent = os.path.dirname(os.path.abspath(out)) or "."
    if not os.path.isdir(parent):
        raise Refusal(f"--out {out}: no folder {parent} to write into")
    written = [out, out + ".sha256", out + ".buildinfo", sbom.path_beside(out)]
    if with_installer:
        written += [installer.path_beside(out), installer.path_beside(out) + ".sha256"]
    for path in written:
        if os.path.isdir(path):
            raise Refusal(f"--out {out}: {path} is a folder")
    folder = manifests.path_beside(out)
    if manifests_of and os.path.lexists(folder):
        if os.path.islink(folder) or not os.path.isdir(folder):
            raise Refusal(f"--out {out}: {folder} is not a folder")
        others = manifests.foreign_files(folder, manifests_of)
        if others:
            raise Refusal(f"--out {out}: {folder} holds {', '.join(others)}, which this run "
                          "would not write again; move it away first")
    for folder in inputs:
        if os.path.commonpath([os.path.realpath(out), os.path.realpath(folder)]) == \
                os.path.realpath(folder):
            raise Refusal(f"--out {out}: inside the input folder {folder}")


def add_findings(refusals, warnings, found):
    more_refusals, more_warnings = found
    refusals += more_refusals
    warnings += more_warnings


def with_replacements(entries, replacements):
    """`entries` with the files in `replacements` {entry name: path} put in
    place of the inputs' ones, or added along with their folder."""
    names = {name for name, _, _ in entries}
    result = [(name, replacements.get(name, path), is_folder) for name, path, is_folder in entries]
    for name, path in sorted(replacements.items()):
        parent, _, _ = name.rpartition("/")
        if parent and parent + "/" not in names:
            result.append((parent + "/", None, True))
            names.add(parent + "/")
        if name not in names:
            result.append((name, path, False))
    return sorted(result, key=lambda entry: entry[0].encode("utf-8"))


def chosen_compiler(args):
    """(the bytecode.Compiler that --compile-with or --compile-with-runtime
    names, or None; the refusals of what is wrong with it)."""
    if args.compile_with and args.compile_with_runtime:
        return None, ["--compile-with and --compile-with-runtime both name the compiler: give "
                      "one"]
    if args.compile_with:
        return bytecode.compiler([args.compile_with], f"--compile-with {args.compile_with}"), []
    if not args.compile_with_runtime:
        return None, []
    python = os.path.join(args.runtime, "python.exe")
    if not os.path.isfile(python) or os.path.islink(python):
        return None, [f"--compile-with-runtime: the runtime has no python.exe ({python}) to "
                      "compile with"]
    command = wine.command(wine.windows_path(python))
    if isinstance(command, str):
        return None, [f"--compile-with-runtime: {command}"]
    return bytecode.compiler(command, "--compile-with-runtime (runtime/python.exe under Wine)",
                             windows=True, variables=wine.environment()), []


def prepare_bytecode(args, entries, runtime, scratch):
    """(entries, report lines, (refusals, warnings)) with the caches made
    to stay valid, and the modules compiled with --compile-with or
    --compile-with-runtime."""
    replacements, slow, unchanged, runtime_python = bytecode.plan(entries, runtime, scratch)
    report = []
    python, refusals = chosen_compiler(args)
    if python:
        sources = {name: path for name, path, _ in entries}
        compiled, compile_refusals, compiled_now = bytecode.compile_modules(
            python, slow, sources, runtime_python, scratch)
        refusals += compile_refusals
        if compiled:
            report.append(f"bytecode: {len(compiled)} module(s) as unchecked hash-based "
                          f"caches, {compiled_now} compiled now with {python.label}, "
                          f"{len(compiled) - compiled_now} taken from the cache")
            replacements.update(compiled)
            slow = {}
    warnings = bytecode.describe_unchanged(unchanged, replacements)
    warnings += filter(None, [bytecode.slow_warning(slow)])
    sizes = {name: os.path.getsize(path) for name, path, _ in entries if name in slow}
    # The runtime's interpreter first, then what was compiled, then what stays slow.
    described = bytecode.describe_slow(slow, sizes, runtime_python)
    report = described[:1] + report + described[1:]
    return with_replacements(entries, replacements), report, (refusals, warnings)


@dataclasses.dataclass
class Prepared:
    """What prepare() made ready. signed: None, or (the signed launcher,
    (signature time, subject, fingerprint, signer tool)); plan: the signing plan or
    None; facts: what the runtime holds (runtime/examination.py);
    associations: the file types --associate registers; signed_files:
    None, or with --sign-runtime the program_signing.SignedFile records of
    what it signed; warnings: what was warned of; signatures: the report's
    lines of the signatures made."""
    entries: list
    report: list
    signed: tuple
    plan: dict
    facts: object
    associations: list
    signed_files: list
    warnings: list
    signatures: list


# What the release tells the application about itself, read at its start:
# the AppUserModelID its windows must carry to group with its shortcut on
# the taskbar, its name, publisher and version, so that the application
# hard-codes none of them.
DESCRIPTION_ENTRY = "studio/quenlow-release.json"


def release_description(studio, identity, scratch):
    """(the (name, path, is_folder) entry of DESCRIPTION_ENTRY, written in
    `scratch`, or None; refusals)."""
    own = os.path.join(studio, DESCRIPTION_ENTRY.partition("/")[2])
    if os.path.lexists(own):
        return None, [f"{own}: the release writes this file, so the studio may not have one"]
    path = os.path.join(scratch, "described", os.path.basename(DESCRIPTION_ENTRY))
    os.makedirs(os.path.dirname(path))
    described = {"app_user_model_id": product.app_user_model_id(identity),
                 "name": identity.name, "publisher": identity.publisher,
                 "version": identity.version}
    with open(path, "w", encoding="utf-8", newline="\n") as out:
        out.write(json.dumps(described, indent=2, sort_keys=True, ensure_ascii=False) + "\n")
    return (DESCRIPTION_ENTRY, path, False), []


def prepare(args, scratch, epoch, identity):
    """Runs every check and prepares every entry, writing only into
    `scratch`. Returns a Prepared; raises Refusal with every finding when
    the archive must not be written."""
    refusals, warnings = [], []
    associations = []
    if args.associate and not args.msi:
        refusals.append("--associate registers file types in the installer: give --msi too")
    elif args.msi:
        associations, found = installer.parse_associations(args.associate)
        refusals += found
        if args.version is None:
            refusals += installer.check_version(identity.version)
    refusals += manifests.check_options(args, identity.version)
    entries = [("Quenlow.exe", args.launcher, False)]
    for folder, prefix in ((args.runtime, view.FOLDER), (args.studio, "studio")):
        found, found_refusals = collect(folder, prefix)
        entries += found
        refusals += found_refusals
    described, found_refusals = release_description(args.studio, identity, scratch)
    refusals += found_refusals
    if described:
        entries.append(described)
    entries.sort(key=lambda entry: entry[0].encode("utf-8"))
    # The runtime as it was given: the bytecode pass below adds and
    # replaces only caches, which no check of the runtime reads.
    runtime = view.from_entries(entries)

    entries, report, found = prepare_bytecode(args, entries, runtime, scratch)
    add_findings(refusals, warnings, found)
    add_findings(refusals, warnings, archive_names.find_case_collisions(
        [name for name, _, _ in entries]))
    add_findings(refusals, warnings, interpreter.check_interpreter(
        os.path.join(args.runtime, "pythonw.exe"), "runtime/pythonw.exe"))
    *found, facts = examination.examine(runtime, extensions.needs_of(args))
    add_findings(refusals, warnings, found)
    add_findings(refusals, warnings, site_packages.check(runtime,
                                                         examination.cpython_version(facts)))
    warnings += studio_imports.warnings(args.studio, runtime)
    zip_refusals = stdlib_zip.check_options(args, runtime, facts.pth)
    refusals += zip_refusals
    if args.stdlib_zip and not zip_refusals:
        # Into the scratch folder, so that the installer's limits below
        # count the files it will hold.
        locked = {name for name, _ in facts.wheels}
        entries, zipped = stdlib_zip.apply(
            entries, runtime, (args.keep, args.keep_folder, args.zip_package, locked), scratch,
            time.gmtime(epoch)[:6])
        report += zipped
    # The paths the archive unpacks to: after --stdlib-zip, which takes
    # some into its archive and leaves out what no windowless application runs.
    *found, length_report = archive_names.check_path_lengths([name for name, _, _ in entries])
    add_findings(refusals, warnings, found)
    if args.msi:
        *found, installed_report = installer.check_limits([name for name, _, _ in entries])
        add_findings(refusals, warnings, found)
    plan = None
    if signing.requested(args):
        plan, signing_refusals = signing.prepare(args, scratch, probe=args.launcher)
        refusals += signing_refusals
    signs_runtime = bool(args.sign_runtime and plan is not None)
    found_programs, *found = program_signing.survey(entries, (args.sign_chain, args.sign_ca),
                                                    scratch, signs_runtime)
    add_findings(refusals, warnings, found)
    for warning in warnings:
        print(f"warning: {warning}", file=sys.stderr)
    if refusals:
        raise Refusal("\n".join(refusals))
    # Past its end of life is the release's business to know, not a fault
    # of the archive, so it is reported, not warned about.
    ended = end_of_life.warnings(examination.cpython_version(facts),
                                 examination.product_version(facts, "openssl"))
    report[:0] = ([examination.summary(facts), *[f"runtime: {line}" for line in ended],
                   *examination.data_line(facts), *examination.data_binaries_lines(facts),
                   length_report] +
                  ([installed_report] if args.msi else []))
    if plan is None:
        return Prepared(entries, report, None, None, facts, associations, None, warnings, [])
    found = found_programs if signs_runtime else None
    entries, signed, signed_files, signatures = sign_release_files(args, plan, found, entries,
                                                                   scratch, epoch)
    report += signatures
    return Prepared(entries, report, signed, plan, facts, associations, signed_files, warnings,
                    signatures)


def sign_release_files(args, plan, found, entries, scratch, epoch):
    """(entries, the signed launcher and its record fields, [SignedFile] or
    None, the report's lines): the launcher and, with --sign-runtime (the
    Survey `found`), the program files, signed in one pass (one jsign run
    for them all), each verified and put in place of its input;
    dist/Quenlow.exe stays unsigned."""
    signed = os.path.join(scratch, "signed", "Quenlow.exe")
    launcher_job = (args.launcher, signed, "launcher")
    program_jobs = program_signing.jobs(found, scratch) if found else []
    refusals = signing.sign_and_verify_all(plan, [launcher_job, *program_jobs], scratch, epoch)
    if refusals:
        raise Refusal("\n".join(refusals))
    entries, line, fields = launcher_signed(args, plan, entries, signed, epoch)
    kept = kept_line(plan, 1 + len(program_jobs))
    if found is None:
        return entries, (signed, fields), None, [line, *kept]
    replacements, signed_files, refusals = program_signing.signed_records(found, scratch)
    if refusals:
        raise Refusal("\n".join(refusals))
    return (with_replacements(entries, replacements), (signed, fields), signed_files,
            [line, program_signing.report_line(replacements, found, plan.get("kept", {})),
             *kept])


def kept_line(plan, signed_count):
    """The report's line on the signatures taken from the cache rather than
    made in this run, or none."""
    kept = plan.get("kept") or {}
    if not kept:
        return []
    return [f"signatures: {len(kept)} kept from the cache (signed before with this "
            f"certificate), each verified again; {signed_count - len(kept)} made now"]


def kept_fields(plan):
    """The record's lines of the time-stamped signatures kept from the
    cache: ENTRY and its time-stamp. Without a time-stamp server a kept
    signature is the one this run would make, byte for byte (the same key,
    the archive's time), so the record of a warm release is a cold one's
    and only the report says what was kept; with one, a signature made now
    would carry another time-stamp, which the record gives."""
    if plan is None or not plan["options"].get("timestamp_url"):
        return []
    return [(record.KEPT_SIGNATURE, f"{'Quenlow.exe' if what == 'launcher' else what} "
                                    f"{when or 'with no time-stamp osslsigncode could read'}")
            for what, when in sorted(plan.get("kept", {}).items())]


def launcher_signed(args, plan, entries, signed, epoch):
    """(entries with the signed launcher, the report's line, the record's
    signature fields)."""
    subject, fingerprint = signing.signer_identity(plan["certificate"])
    signature_time = (f"time-stamp from {args.timestamp_url}" if args.timestamp_url
                      else str(epoch))
    added = os.path.getsize(signed) - os.path.getsize(args.launcher)
    tool = signing.signer_tool(plan)
    if "launcher" in plan.get("kept", {}):
        line = (f"Quenlow.exe: its signature for {subject} with {tool}, made before, kept from "
                "the cache and verified again")
    else:
        line = (f"signed Quenlow.exe for {subject} with {tool} ({added} bytes of signature), "
                "verified")
    return with_replacements(entries, {"Quenlow.exe": signed}), line, (
        signature_time, subject, fingerprint, tool)


def make_installer(args, entries, identity, scratch, epoch, plan, report, associations):
    """(msi in scratch, product code): the installer of `entries` as the
    release `identity`, with the file types of `associations`, signed and
    verified like the launcher when signing was asked for."""
    msi, code = installer.build(entries, identity, associations, scratch, epoch)
    if plan is not None:
        msi, refusals = signing.sign_and_verify(plan, msi, scratch, epoch, "installer")
        if refusals:
            raise Refusal("\n".join(refusals))
    report.append(f"installer: {os.path.getsize(msi)} bytes, ProductCode {code}"
                  + (", signed and verified" if plan is not None else ""))
    return msi, code


def make_manifests(args, out, partial, identity, epoch, fields, associations):
    """{relative path: text} of the manifests of the release being written:
    the archive at `partial` as it will be published under `out`'s name."""
    recorded = dict(fields)
    release = {"identity": identity, "version": identity.version, "epoch": epoch,
               "folder": recorded["Release-URL"],
               "folder_template": args.release_url, "archive_name": os.path.basename(out),
               "archive_sha256": digest.sha256_of(partial),
               "msi_name": os.path.basename(installer.path_beside(out)),
               "msi_sha256": recorded["Installer-SHA256"],
               "product_code": recorded["Installer-Product-Code"],
               "associations": associations}
    texts = product.texts(args.project, args.license.strip(), args.homepage, identity)
    files, warnings = manifests.build(release, texts, args.checkver_url)
    for warning in warnings:
        print(f"warning: {warning}", file=sys.stderr)
    return files, warnings


def main():
    args = parse_arguments()
    launcher_version = project_version(args.project)
    identity, refusals = product.identity(args.version, args.product_name, args.publisher,
                                          args.upgrade_code, launcher_version)
    if refusals:
        raise Refusal("\n".join(refusals))
    version = identity.version
    out = args.out or os.path.join(args.project or os.getcwd(), "dist",
                                   f"Quenlow-{version}-win64.zip")
    check_layout(args.runtime, args.studio, args.launcher)
    check_output(out, [args.runtime, args.studio], args.msi, args.manifests and identity)
    epoch, problem = archive.archive_time(args.project)
    if problem:
        raise Refusal(problem)

    scratch = tempfile.mkdtemp(prefix="quenlow-package-")
    partial = f"{out}.partial-{os.getpid()}"
    try:
        prepared = prepare(args, scratch, epoch, identity)
        entries, report, signed, plan, facts, associations, signed_files = (
            prepared.entries, prepared.report, prepared.signed, prepared.plan, prepared.facts,
            prepared.associations, prepared.signed_files)
        msi = code = None
        if args.msi:
            msi, code = make_installer(args, entries, identity, scratch, epoch, plan, report,
                                       associations)
            if plan is not None:
                prepared.signatures.append(report[-1])
        for line in report:
            print(line)
        archive.write_archive(partial, entries, time.gmtime(epoch)[:6])
        signed_launcher, signature = signed or (None, None)
        installed = (installer.path_beside(out), msi, code) if msi else None
        fields = record.build_record(launcher_version, args.project, epoch, signature,
                                     args.launcher, signed_launcher, installed,
                                     signed_files, identity)
        fields += kept_fields(plan)
        bom = sbom.build(facts, launcher_version, dict(fields)["Commit"], epoch,
                         record.shipped_launcher_digest(fields), signed_files or (), identity,
                         kept=dict(value.split(" ", 1) for key, value in fields
                                   if key == record.KEPT_SIGNATURE))
        fields.append(record.sbom_field(bom))
        if facts.requirements_sha256:
            fields.append(("Requirements-SHA256", facts.requirements_sha256))
        for (name, version), origin in sorted(facts.origins.items()):
            fields.append((record.BUILT_FROM, f"{name} {version} "
                                              f"{facts.wheels.get((name, version))} from {origin}"))
        for key, (sdist_name, sdist_sha256) in sorted(facts.sources.items()):
            fields.append((record.BUILT_WHEEL,
                           f"{facts.wheels[key]} from {sdist_sha256} {sdist_name}"))
        folders = {}
        release_url = manifests.release_folder(args.release_url, version)
        if release_url:
            fields.append(("Release-URL", release_url))
        if args.manifests:
            files, manifest_warnings = make_manifests(args, out, partial, identity, epoch,
                                                      fields, associations)
            prepared.warnings += manifest_warnings
            fields.append(("Manifests-SHA256", manifests.digest(files)))
            folders[manifests.path_beside(out)] = files
        archive_digest = placing.place_release(out, partial, fields, installed,
                                               {sbom.path_beside(out): bom}, folders)
    finally:
        if os.path.exists(partial):
            os.remove(partial)
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"wrote {out} ({len(entries)} entries, {os.path.getsize(out)} bytes, "
          f"SHA-256 {archive_digest}) with {os.path.basename(out)}.sha256, .buildinfo and "
          ".cdx.json")
    if args.msi:
        msi = installer.path_beside(out)
        print(f"wrote {msi} ({os.path.getsize(msi)} bytes) with {os.path.basename(msi)}.sha256")
    if args.manifests:
        print(f"wrote {manifests.path_beside(out)}/: winget's manifests under "
              f"{manifests.winget_folder(identity)}/ and Scoop's "
              f"{manifests.scoop_name(identity)}")
    written = [out, f"{out}.sha256", f"{out}.buildinfo", sbom.path_beside(out)]
    if args.msi:
        written += [installer.path_beside(out), f"{installer.path_beside(out)}.sha256"]
    if args.manifests:
        written.append(manifests.path_beside(out))
    stage_result.hand_over(stage_result.StageResult(
        warnings=tuple(prepared.warnings), signatures=tuple(prepared.signatures),
        files=tuple(os.path.abspath(path) for path in written)))

