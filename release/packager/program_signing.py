"""--sign-runtime: every program file of runtime/ and studio/ that its
maker left unsigned, signed with the release's key (release/signing.py),
so that Smart App Control and App Control for Business, which judge each
DLL a process loads, find a signer for every one.

A program file is a PE image by its name (.exe, .dll, .pyd) and its
headers. Its maker's signature is kept, byte for byte, and must verify
against the system's roots, Windows' code-signing roots and the ones the
signing options name: a release would otherwise ship a signature that
Windows rejects. Every file signed here is checked with the signer's own
verification, must give back its maker's bytes with its signature taken
off, and, for Tcl/Tk 9's DLLs, must still carry the script library Tcl
reads from it.

Signing without a time-stamp server records the archive's time, so two
builds of the same inputs with the same key give the same bytes.
"""
import hashlib
import os
import typing

from .. import archive, authenticode, signing
from ..runtime import tcl_archive
from ..runtime.components import TK_DLL
from ..runtime.examination import TCL9_LIBRARY, TCL9_MAJOR, library_refusal, tcl_major_of


# Enough of a file for its PE headers, however long its MS-DOS stub.
HEADER_BYTES = 64 << 10


class SignedFile(typing.NamedTuple):
    """A file the release signed, as the record and the bill of materials
    name it."""
    name: str              # its entry in the archive
    maker_sha256: str
    signed_sha256: str
    maker_checksum: int    # the header checksum its maker left


class Survey(typing.NamedTuple):
    unsigned: list         # [(entry name, path)] to sign
    maker_signed: dict     # {signer organisation: count}


def program_files(entries):
    """[(entry name, path, whether it carries a signature)] of the PE
    images under runtime/ and studio/."""
    found = []
    for name, path, is_folder in entries:
        if is_folder or not archive.is_program_entry(name):
            continue
        with open(path, "rb") as source:
            head = source.read(HEADER_BYTES)
        try:
            signed = authenticode.certificate_table(head)[1] > 0
        except ValueError:
            # Named like a program but none: data, as the examiner says.
            continue
        found.append((name, path, signed))
    return found


def survey(entries, plan, scratch):
    """(Survey, refusals): which program files carry no signature, and the
    makers' signatures, each verified; one that does not verify is refused."""
    options = plan["options"]
    bundle = authenticode.code_signing_bundle(os.path.join(scratch, "program-roots.pem"),
                                              options["sign_chain"], options["sign_ca"])
    unsigned, makers, refusals = [], {}, []
    for name, path, signed in program_files(entries):
        if not signed:
            unsigned.append((name, path))
            continue
        returncode, output = authenticode.run_verify(path, bundle,
                                                     f"checking the signature of {name}")
        problem = authenticode.verdict(output, returncode)
        if problem:
            refusals.append(f"{name} {problem}; --sign-runtime keeps a maker's signature as it "
                            "is, so the release would ship one that does not verify: take the "
                            "file as its maker ships it")
            continue
        signer = authenticode.signer_certificate(path, scratch)
        organisation = authenticode.organization(signer) if signer else "an unnamed signer"
        makers[organisation] = makers.get(organisation, 0) + 1
    return Survey(unsigned, makers), refusals


def tcl9_library(name):
    """("Tcl" or "Tk", the script library member) that the Tcl/Tk 9 DLL
    `name` carries, or None for any other file."""
    base = name.rpartition("/")[2].lower()
    if tcl_major_of(base) != TCL9_MAJOR:
        return None
    label = "Tk" if TK_DLL.fullmatch(base) else "Tcl"
    return label, TCL9_LIBRARY[label]


def signed_path_of(name, scratch):
    return os.path.join(scratch, "signed-programs", *name.split("/"))


def checked(name, path, signed_path):
    """(SignedFile, refusals) for the program file `name` from `path`,
    signed into `signed_path`: signing may have changed its signature and
    checksum alone."""
    with open(path, "rb") as source:
        maker = source.read()
    with open(signed_path, "rb") as source:
        image = source.read()
    record = SignedFile(name, hashlib.sha256(maker).hexdigest(), hashlib.sha256(image).hexdigest(),
                        authenticode.checksum_of(maker))
    if authenticode.restored(image, record.maker_checksum, record.maker_sha256) != maker:
        return None, [f"signing {name} changed more than its signature: the signer rewrote "
                      "the image"]
    library = tcl9_library(name)
    if library:
        label, member = library
        _, problem = tcl_archive.member_text(signed_path, member)
        if problem:
            return None, ["once signed, " + library_refusal(name, label, name.rpartition("/")[2],
                                                            problem)]
    return record, []


def sign_all(plan, unsigned, scratch, epoch):
    """({entry name: signed copy}, [SignedFile], refusals) for `unsigned`,
    signed together (jsign starts once for them all) and each verified."""
    jobs = [(path, signed_path_of(name, scratch), name) for name, path in unsigned]
    refusals = signing.sign_and_verify_all(plan, jobs, scratch, epoch)
    if refusals:
        return {}, [], refusals
    replacements, records = {}, []
    for name, path in unsigned:
        record, problems = checked(name, path, signed_path_of(name, scratch))
        refusals += problems
        if record:
            replacements[name] = signed_path_of(name, scratch)
            records.append(record)
    return replacements, records, refusals


def report_line(replacements, found):
    """The report's line on what --sign-runtime signed (`replacements` of
    the Survey `found`'s unsigned files) and kept."""
    added = sum(os.path.getsize(path) for path in replacements.values()) - \
        sum(os.path.getsize(path) for _, path in found.unsigned)
    kept = ", ".join(f"{count} by {signer}" for signer, count in
                     sorted(found.maker_signed.items())) or "none"
    return (f"signed {len(replacements)} program file(s) of runtime/ and studio/ with the "
            f"release's key "
            f"({added} bytes of signatures), each verified; kept their makers' signatures: {kept}")
