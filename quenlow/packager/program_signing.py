"""--sign-runtime: every program file of runtime/ and studio/ that its
maker left unsigned, signed with the release's key (quenlow/signing.py),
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

from .. import archive, authenticode, digest, maker_signatures, tools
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
    # The maker's file as it came, when its signature ended at a retired
    # root and was taken off before signing; maker_sha256 is then the file
    # without it.
    original_sha256: str = None


class Survey(typing.NamedTuple):
    unsigned: list         # [(entry name, path)] to sign
    maker_signed: dict     # {signer organisation: count} of the signatures kept
    resigned: dict         # {entry name: SHA-256 of its maker's file} of those whose
                           # signature ends at a retired root, signed anew
    judgements: list       # the maker_signatures.Judgement of each signed file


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


def survey(entries, roots, scratch, signs_runtime):
    """(Survey, refusals, warnings): which program files carry no
    signature, and each maker's signature judged (maker_signatures.py).
    With `signs_runtime`, a file whose maker's signature ends at a retired
    root is taken for unsigned: a copy of it without that signature, in
    `scratch`, is what the release signs."""
    bundle = authenticode.code_signing_bundle(os.path.join(scratch, "program-roots.pem"),
                                              *roots)
    unsigned, makers, resigned, judgements, refusals = [], {}, {}, [], []
    programs = list(program_files(entries))
    judged = dict(zip([name for name, _, signed in programs if signed], tools.each_at_once(
        lambda program: maker_signatures.judge(program[0], program[1], bundle, scratch),
        [program for program in programs if program[2]])))
    for name, path, signed in programs:
        if not signed:
            unsigned.append((name, path))
            continue
        judgement = judged[name]
        judgements.append(judgement)
        problem = maker_signatures.refusal(judgement, signs_runtime)
        if problem:
            refusals.append(f"{name} {problem}")
        elif judgement.verdict == maker_signatures.RETIRED_ROOT and signs_runtime:
            unsigned.append((name, without_dead_signature(name, path, scratch)))
            resigned[name] = digest.sha256_of(path)
        elif judgement.verdict == maker_signatures.SOUND:
            makers[judgement.organisation] = makers.get(judgement.organisation, 0) + 1
    warnings = [] if signs_runtime else (maker_signatures.retired_lines(judgements, False)
                                         + maker_signatures.unverified_lines(judgements))
    return Survey(unsigned, makers, resigned, judgements), refusals, warnings


def without_dead_signature(name, path, scratch):
    """A copy of the program file at `path` in `scratch` without its
    signature: the file as its maker built it, for the release to sign."""
    copy = os.path.join(scratch, "without-dead-signatures", *name.split("/"))
    os.makedirs(os.path.dirname(copy), exist_ok=True)
    with open(path, "rb") as source:
        stripped = authenticode.without_signature(source.read())
    with open(copy, "wb") as out:
        out.write(stripped)
    return copy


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


def checked(name, path, signed_path, original_sha256=None):
    """(SignedFile, refusals) for the program file `name` from `path`,
    signed into `signed_path`: signing may have changed its signature and
    checksum alone."""
    with open(path, "rb") as source:
        maker = source.read()
    with open(signed_path, "rb") as source:
        image = source.read()
    record = SignedFile(name, hashlib.sha256(maker).hexdigest(), hashlib.sha256(image).hexdigest(),
                        authenticode.checksum_of(maker), original_sha256)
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


def jobs(found, scratch):
    """The signing jobs (unsigned, signed copy, entry name) of the Survey
    `found`'s unsigned files, for signing.sign_and_verify_all."""
    return [(path, signed_path_of(name, scratch), name) for name, path in found.unsigned]


def signed_records(found, scratch):
    """({entry name: signed copy}, [SignedFile], refusals) once the jobs of
    `found` were signed and verified: each checked to have changed in its
    signature and checksum alone."""
    replacements, records, refusals = {}, [], []
    for name, path in found.unsigned:
        record, problems = checked(name, path, signed_path_of(name, scratch),
                                   found.resigned.get(name))
        refusals += problems
        if record:
            replacements[name] = signed_path_of(name, scratch)
            records.append(record)
    return replacements, records, refusals


def report_line(replacements, found, from_cache=()):
    """The report's line on what --sign-runtime signed (`replacements` of
    the Survey `found`'s unsigned files), what of it came signed from the
    cache (`from_cache`, their entry names), and the makers' signatures
    kept: a file taken from the cache is not said to be signed now."""
    inputs = dict(found.unsigned)
    made = [name for name in replacements if name not in from_cache]
    taken = len(replacements) - len(made)
    added = sum(os.path.getsize(replacements[name]) - os.path.getsize(inputs[name])
                for name in made)
    kept = ", ".join(f"{count} by {signer}" for signer, count in
                     sorted(found.maker_signed.items())) or "none"
    if made:
        line = (f"signed {len(made)} program file(s) of runtime/ and studio/ with the "
                f"release's key ({added} bytes of signatures), each verified"
                + (f", and took {taken} signed before from the cache" if taken else "")
                + f"; kept their makers' signatures: {kept}")
    elif taken:
        line = (f"{taken} program file(s) of runtime/ and studio/ signed before with the "
                "release's key, taken from the cache and each verified again; kept their "
                f"makers' signatures: {kept}")
    else:
        line = ("no program file of runtime/ and studio/ needed signing; kept their makers' "
                f"signatures: {kept}")
    return "\n".join([line, *maker_signatures.retired_lines(found.judgements, True)])
