"""Every program and DLL of a runtime's parts checked for its Authenticode
signature with osslsigncode, before anything is assembled from them.

A part is usable when it is covered, in one of these ways:
  - its own signature verifies (the image is the one that was signed), its
    chain ends at a trusted root, and its signer is one that is expected
    for it: the Python Software Foundation for CPython's own binaries,
    Microsoft for the Visual C++ runtime's DLLs, which CPython
    redistributes as Microsoft signed them;
  - or it came in a container whose integrity is proven as a whole: an MSI
    whose own signature verifies by the expected signer, a ZIP whose
    SHA-256 CPython's signed index gives (cpython_index.py), or an input
    the user pinned with --sha256. CPython ships some PEs unsigned (Tcl's
    build helper, Tix's DLL, Tcl/Tk 9's DLLs), and only their container
    vouches for them.
A PE in a container that carries a signature all the same must still
verify: a broken signature is a changed file, whatever covers it.

The trust store is the system's (Debian's, from Mozilla's root program)
plus the roots that Windows trusts for code signing and Mozilla's program
does not carry, because Mozilla takes no code-signing roots:
windows-code-signing-roots.pem, each pinned below by its SHA-256
fingerprint. Without them no CPython 3.13 binary verifies on Linux at
all: the Foundation signs through Microsoft's Trusted Signing, whose chain
ends at "Microsoft Identity Verification Root Certificate Authority 2020".

Revocation is not checked here, as nowhere at build time
(release/authenticode.py says why).
"""
import os
import re
import warnings

from cryptography import x509
from cryptography.hazmat.primitives import hashes
from cryptography.x509.oid import NameOID

from .. import authenticode
from ..runtime.components import VISUAL_CPP_RUNTIME
from ..runtime.cpython_names import is_pe_name

WINDOWS_ROOTS = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                             "windows-code-signing-roots.pem")
# (subject common name, SHA-256 fingerprint) of each root in WINDOWS_ROOTS,
# as Microsoft's trusted root program lists them.
WINDOWS_ROOT_FINGERPRINTS = (
    ("Microsoft Identity Verification Root Certificate Authority 2020",
     "5367f20c7ade0e2bca790915056d086b720c33c1fa2a2661acf787e3292e1270"),
    ("Microsoft Root Certificate Authority 2010",
     "df545bf919a2439c36983b54cdfc903dfa4f37d3996d8d84b4c31eec6f3c163e"),
    ("Microsoft Root Certificate Authority 2011",
     "847df6a78497943f27fc72eb93f9a637320a02b561d0a91b09e87a7807ed7c61"),
    ("Microsoft Time Stamp Root Certificate Authority 2014",
     "65af95f4be86847344634282f941b2e605063ef0c8542f014ca088d182109e4f"),
)
FOUNDATION = "Python Software Foundation"
MICROSOFT = "Microsoft Corporation"
# What check_file found.
VERIFIED, UNSIGNED, OTHER_SIGNER, BROKEN = "verified", "unsigned", "other signer", "broken"
PEM_BLOCK = re.compile(rb"-----BEGIN CERTIFICATE-----.+?-----END CERTIFICATE-----", re.S)


def certificates_in(path):
    """The certificates of a PEM file, in order."""
    with open(path, "rb") as source:
        text = source.read()
    return [x509.load_pem_x509_certificate(block) for block in PEM_BLOCK.findall(text)]


def check_windows_roots():
    """None, or why windows-code-signing-roots.pem is not the pinned set."""
    try:
        found = certificates_in(WINDOWS_ROOTS)
    except (OSError, ValueError) as error:
        return f"{WINDOWS_ROOTS} cannot be read: {error}"
    fingerprints = sorted(certificate.fingerprint(hashes.SHA256()).hex() for certificate in found)
    if fingerprints != sorted(fingerprint for _, fingerprint in WINDOWS_ROOT_FINGERPRINTS):
        return f"{WINDOWS_ROOTS} does not hold exactly the pinned Windows roots"
    return None


def trust_bundle(scratch, extra_roots):
    """One CA file: the system's roots, Windows' code-signing roots and the
    ones given with --trust."""
    return authenticode.trust_bundle(os.path.join(scratch, "trusted-roots.pem"), WINDOWS_ROOTS,
                                     *extra_roots)


def organization(certificate):
    """The certificate's subject organisation, else its common name."""
    for oid in (NameOID.ORGANIZATION_NAME, NameOID.COMMON_NAME):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)
            values = certificate.subject.get_attributes_for_oid(oid)
        if values:
            return values[0].value
    return certificate.subject.rfc4514_string()


def verdict(output, returncode):
    """None when osslsigncode verified the signature and its time-stamp,
    else the reason, in the words a user can act on."""
    if "No signature found" in output or "Unable to extract existing signature" in output:
        return "is not signed"
    if authenticode.verified(returncode, output):
        return None
    # osslsigncode prints "Calculated message digest : ... MISMATCH!!!" for
    # an image whose bytes are not the ones that were signed.
    if "MISMATCH" in output:
        return "was changed after it was signed: its digest is not the signed one"
    if "unable to get local issuer certificate" in output or \
            "self-signed certificate" in output:
        return "is signed by a chain that ends at no trusted root"
    if "certificate has expired" in output:
        return "is signed with a certificate that had expired, and no time-stamp vouches for it"
    return "does not verify: osslsigncode verify says " + (
        output.strip().splitlines() or [f"nothing, with exit status {returncode}"])[-1]


def check_file(path, shown, expected, bundle, scratch):
    """(signer organisation or None, problem or None, kind) for one image,
    where `expected` is the set of organisations allowed to have signed it.
    The kind is VERIFIED, UNSIGNED, OTHER_SIGNER (a good signature by
    someone not expected) or BROKEN."""
    returncode, output = authenticode.run_verify(path, bundle, f"checking the signature of {shown}")
    problem = verdict(output, returncode)
    if problem == "is not signed":
        return None, f"{shown} {problem}: nothing shows who built it", UNSIGNED
    signer = authenticode.signer_certificate(path, scratch)
    name = organization(signer) if signer else None
    if problem:
        return name, f"{shown} {problem}" + (f" (signed by {name})" if name else ""), BROKEN
    if name not in expected:
        return name, (f"{shown} is signed by {name}, not by {' or '.join(sorted(expected))}"
                      " (name the signer with --signer to accept it)"), OTHER_SIGNER
    return name, None, VERIFIED


def expected_signers(name, signers):
    """Who may have signed the file called `name`: the --signer names when
    given, else the Foundation, and Microsoft for the Visual C++ runtime."""
    if signers:
        return set(signers)
    if VISUAL_CPP_RUNTIME.fullmatch(name.rpartition("/")[2].lower()):
        return {MICROSOFT}
    return {FOUNDATION}


def verifier(signers, extra_roots, scratch):
    """(refusals, verify): `verify(path, shown, expected=None)` gives
    check_file's (signer, problem, kind), with the trust the options name;
    the refusals say why there is none."""
    problem = check_windows_roots()
    if problem:
        return [problem], None
    for path in extra_roots:
        try:
            if not certificates_in(path):
                return [f"--trust {path}: no PEM certificate in it"], None
        except (OSError, ValueError) as error:
            return [f"--trust {path}: cannot be read as PEM certificates ({error})"], None
    bundle = trust_bundle(scratch, extra_roots)

    def verify(path, shown, expected=None):
        return check_file(path, shown, expected or expected_signers(shown, signers), bundle,
                          scratch)
    return [], verify


def check(files, verify, covers=None):
    """(refusals, {signer: count}, {cover: count}) for `files`, [(shown
    name, path)], of which every PE is checked with `verify` (verifier's).
    `covers` ({shown name: what vouches for it}) names the files that came
    in a verified container: unsigned, they are counted by their cover
    instead of refused."""
    covers = covers or {}
    refusals, counts, covered = [], {}, {}
    for shown, path in files:
        if not is_pe_name(shown):
            continue
        signer, problem, kind = verify(path, shown)
        cover = covers.get(shown)
        # Unsigned, or signed by another than expected, inside a container
        # that vouches for it: the container covers it.
        if cover and kind in (UNSIGNED, OTHER_SIGNER):
            covered[cover] = covered.get(cover, 0) + 1
        elif problem:
            refusals.append(problem)
        else:
            counts[signer] = counts.get(signer, 0) + 1
    return refusals, counts, covered
