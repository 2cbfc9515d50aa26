"""What a maker's signature on a program file means for a release: one
judgement, which scripts/package and scripts/verify-release both make, so
that a release the packager writes is one its verifier passes.

A maker's signature is judged by osslsigncode against the system's roots,
Windows' code-signing roots and the roots the caller trusts:

  - sound: it verifies;
  - changed: the file's bytes are not the ones its maker signed. Always
    refused: it is a damaged or altered file, whoever ships it;
  - retired: it is intact, but its chain, or its time-stamp's, ends at a
    root that the trust stores of today no longer hold, one of RETIRED
    below, known by the certificate the chain stops at (pinned by its
    SHA-256). It is what the maker shipped, so it is warned of, not
    refused. With --sign-runtime the release takes it off and signs the
    file with its own key, recording the maker's file as its pedigree;
  - unverified: any other reason (a root nobody here knows, a certificate
    that had expired). Warned of; refused with --sign-runtime, which keeps
    a maker's signature as it is and would ship one that does not verify.

Windows judges each signature with its own root store, which is not this
machine's: a signature it cannot complete counts as no signature, and
Smart App Control and App Control for Business then treat the file as
unsigned.
"""
import typing

from cryptography.hazmat.primitives import hashes

from . import authenticode

SOUND, CHANGED, RETIRED_ROOT, UNVERIFIED = "sound", "changed", "retired", "unverified"
CHAIN_ENDS_NOWHERE = "is signed by a chain that ends at no trusted root"


class Retired(typing.NamedTuple):
    root: str      # the root's name
    chain: str     # "time-stamp" or "signer": whose chain it anchored
    why: str       # what is known of its end


# The certificate a chain stops at, by its SHA-256 fingerprint: each was
# issued by a root that once anchored code signatures on Windows and that
# today's stores no longer hold. Read from the Foundation's own files
# (CPython 3.8's tcl86t.dll, tk86t.dll, libffi-7.dll, venv's launchers).
RETIRED = {
    # Symantec Time Stamping Services CA - G2, the issuer of Symantec's
    # time-stamping signers until 2020.
    "0625fee1a80d7b897a9712249c2f55ff391d6661dbd8b87f9be6f252d88ced95": Retired(
        "Thawte Timestamping CA", "time-stamp",
        "Symantec's time-stamping root, whose certificate and this chain's expired at the end "
        "of 2020"),
    # StartCom Class 3 Object CA, which issued the Foundation's code-signing
    # certificate of 2016 to 2019.
    "fbfc9e3c65e04f343dd3542067683b33a7c474ffbd4e0a7d86225f29726290b2": Retired(
        "StartCom Certification Authority", "signer",
        "StartCom's root, which the browsers' root programs stopped trusting in October 2016 "
        "and Microsoft's in September 2017"),
}


class Judgement(typing.NamedTuple):
    name: str                 # the file's entry
    verdict: str              # SOUND, CHANGED, RETIRED_ROOT or UNVERIFIED
    problem: str = None       # authenticode.verdict's words, unless sound
    retired: tuple = ()       # the Retired roots its chains end at
    organisation: str = None  # the signer's organisation, when known


def retired_roots(path, scratch):
    """The Retired entries of the certificates the chains of the
    signature at `path` stop at (whose issuers it does not carry)."""
    found = authenticode.signature_certificates(path, scratch)
    if found is None:
        return ()
    certificates, _ = found
    subjects = {certificate.subject.public_bytes() for certificate in certificates}
    tops = [certificate.fingerprint(hashes.SHA256()).hex() for certificate in certificates
            if certificate.issuer.public_bytes() not in subjects]
    return tuple(RETIRED[top] for top in sorted(set(tops)) if top in RETIRED)


def judge(name, path, bundle, scratch):
    """The Judgement of the maker's signature of the program file `name`,
    written at `path`, against the roots of the CA file `bundle`."""
    returncode, output = authenticode.run_verify(path, bundle, f"checking the signature of {name}")
    problem = authenticode.verdict(output, returncode)
    signer = authenticode.signer_certificate(path, scratch)
    organisation = authenticode.organization(signer) if signer else "an unnamed signer"
    if problem is None:
        return Judgement(name, SOUND, organisation=organisation)
    if "MISMATCH" in output:
        return Judgement(name, CHANGED, problem, organisation=organisation)
    retired = retired_roots(path, scratch) if problem == CHAIN_ENDS_NOWHERE else ()
    return Judgement(name, RETIRED_ROOT if retired else UNVERIFIED, problem, retired,
                     organisation)


def refusal(judgement, signs_runtime):
    """Why the release must not ship `judgement`'s file as it is, after
    the file's name; or None."""
    if judgement.verdict == CHANGED:
        return (f"{judgement.problem}: its maker's signature no longer covers its bytes; take "
                "the file as its maker ships it")
    if judgement.verdict == UNVERIFIED and signs_runtime:
        return (f"{judgement.problem}; --sign-runtime keeps a maker's signature as it is, so "
                "the release would ship one that does not verify: take the file as its maker "
                "ships it")
    return None


def by_retired_root(judgements):
    """[(Retired, [the names of the files whose chains end there, sorted])],
    sorted by the root's name."""
    found = {}
    for judgement in judgements:
        for retired in judgement.retired:
            found.setdefault(retired, []).append(judgement.name)
    return [(retired, sorted(names)) for retired, names in sorted(found.items())]


def retired_lines(judgements, signs_runtime):
    """One line for each retired root, naming its files: a warning
    without --sign-runtime, the report's line with it."""
    lines = []
    for retired, names in by_retired_root(judgements):
        files = ", ".join(names)
        head = (f"{len(names)} program file(s) carry their makers' signatures, whose "
                f"{retired.chain} chain ends at {retired.root} ({retired.why}), a root that the "
                f"trust stores of today no longer hold: {files}")
        if signs_runtime:
            lines.append(f"{head}; their dead signatures were taken off and the release signed "
                         "them, recording each maker's file as its pedigree")
        else:
            lines.append(f"{head}. Windows counts such a signature only where its own root "
                         "store still holds that root, and elsewhere treats the file as "
                         "unsigned, as Smart App Control and App Control for Business do; "
                         "--sign-runtime signs these files with the release's key instead")
    return lines


def unverified_lines(judgements):
    """The warnings of makers' signatures that do not verify for another
    reason, which a release without --sign-runtime ships as they are."""
    return [f"{judgement.name} {judgement.problem}: its maker's signature is shipped as it is, "
            "and Windows may treat the file as unsigned"
            for judgement in judgements if judgement.verdict == UNVERIFIED]
