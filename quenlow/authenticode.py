"""Authenticode in one place: where a signature sits in a PE image and
the image as it was before signing, and the verification of a signature
with osslsigncode, which the launcher's signing, scripts/verify-release
and scripts/runtime's check of CPython's parts all use:
  - the trust bundle: the system's roots and the ones a caller adds;
  - osslsigncode verify's output, read one way: the signature must
    verify, and a time-stamp, when there is one or when one is required,
    must verify too;
  - the trust store for code signing: the system's roots (Debian's, from
    Mozilla's program) and the roots that Windows trusts for code signing,
    which Mozilla's program does not carry because it takes no
    code-signing roots: windows-code-signing-roots.pem, each root pinned
    below by its SHA-256 fingerprint. Without them no CPython 3.13 binary
    verifies on Linux at all: the Foundation signs through Microsoft's
    Trusted Signing, whose chain ends at "Microsoft Identity Verification
    Root Certificate Authority 2020";
  - a verdict in the words a user can act on, and a signer's name;
  - the signer's certificate, picked by one rule: the certificate that
    the signature's SignerInfo names by issuer and serial number, which is
    the one whose key made the signature, whatever else the signature
    carries (its chain, a time-stamping authority's certificates, or
    another leaf a signer embedded).

Signing appends a certificate table (WIN_CERTIFICATE records) at the end
of the file, points the security data directory (entry 4) at it and
updates the header checksum. Nothing else changes, so removing those three
gives back the image that was signed, byte for byte.

Revocation has one policy, for every check here: it is not checked at
build time. osslsigncode 2.8 and later would fetch each certificate's CRL
over the network, and a build machine may have none: the check would hang
or fail for a reason that is not the signature's. Windows checks
revocation itself, when it loads a signed image under a policy that asks
for it; no option here asks for it, so none passes it over silently.
"""
import base64
import functools
import hashlib
import os
import re
import shutil
import struct
import tempfile
import threading
import warnings

from asn1crypto import cms
from cryptography import x509
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.serialization import pkcs7
from cryptography.x509.oid import NameOID

from . import tools
from .runtime.cpython_names import SYSTEM_CA_BUNDLE
from .runtime.pe import PE_OFFSET_FIELD, PE_SIGNATURE_AND_FILE_HEADER

SIGNATURE_OK = "Signature verification: ok"
# osslsigncode 2.5 and 2.9 print this line alike, and only for a signature
# that carries a time-stamp.
TIMESTAMP_LINE = "Timestamp Server Signature verification"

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
PEM_BLOCK = re.compile(rb"-----BEGIN CERTIFICATE-----.+?-----END CERTIFICATE-----", re.S)
CHECKSUM_IN_OPTIONAL_HEADER = 64
# The data directories start 96 bytes into a PE32 optional header and 112
# into a PE32+ one; each entry is (virtual address, size).
DATA_DIRECTORIES = {0x10B: 96, 0x20B: 112}
SECURITY_DIRECTORY = 4


def header_offsets(image):
    """(checksum offset, security directory offset) in `image`'s bytes;
    ValueError when `image` is no PE image or too short to hold them."""
    if len(image) < PE_OFFSET_FIELD + 4 or image[:2] != b"MZ":
        raise ValueError("not a PE image")
    pe = struct.unpack_from("<I", image, PE_OFFSET_FIELD)[0]
    optional = pe + PE_SIGNATURE_AND_FILE_HEADER
    if image[pe:pe + 4] != b"PE\0\0" or len(image) < optional + 2:
        raise ValueError("not a PE image")
    magic = struct.unpack_from("<H", image, optional)[0]
    if magic not in DATA_DIRECTORIES:
        raise ValueError(f"unknown optional header magic {magic:#x}")
    if len(image) < optional + DATA_DIRECTORIES[magic] + 8 * (SECURITY_DIRECTORY + 1):
        raise ValueError("the PE headers are truncated")
    return (optional + CHECKSUM_IN_OPTIONAL_HEADER,
            optional + DATA_DIRECTORIES[magic] + 8 * SECURITY_DIRECTORY)


def certificate_table(image):
    """(file offset, size) of the certificate table; (0, 0) when unsigned."""
    _, security = header_offsets(image)
    return struct.unpack_from("<II", image, security)


def pe_checksum(image, checksum_offset):
    """The PE header checksum: the 16-bit one's-complement sum of the file
    with the checksum field taken as zero, plus the file's length."""
    data = bytes(image[:checksum_offset]) + b"\0\0\0\0" + bytes(image[checksum_offset + 4:])
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"<{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total + len(image)


def without_signature(image):
    """`image` with its certificate table, the directory entry that points
    at it and the checksum it changed taken out."""
    checksum, security = header_offsets(image)
    offset, size = struct.unpack_from("<II", image, security)
    if size == 0:
        return bytes(image)
    if offset + size != len(image):
        raise ValueError("the certificate table is not at the end of the image")
    stripped = bytearray(image[:offset])
    struct.pack_into("<II", stripped, security, 0, 0)
    struct.pack_into("<I", stripped, checksum, pe_checksum(stripped, checksum))
    return bytes(stripped)


def checksum_of(image):
    """The header checksum field of `image`, as its maker left it."""
    checksum, _ = header_offsets(image)
    return struct.unpack_from("<I", image, checksum)[0]


def restored(image, checksum, sha256):
    """The image its maker gave, from the signed `image`, or None when it
    is not the one whose SHA-256 is `sha256`. Signing changed two things
    beside the appended table that without_signature cannot give back:
    the header checksum, recomputed over the signed file (`checksum` is the
    maker's), and the file's length, padded with up to 7 zero bytes to the
    8-byte boundary the certificate table must start on. The padding is
    found by the digest, so a maker's own trailing zeros stay its own."""
    stripped = bytearray(without_signature(image))
    offset, _ = header_offsets(stripped)
    struct.pack_into("<I", stripped, offset, checksum)
    for padding in range(8):
        if any(stripped[len(stripped) - padding:]):
            break
        candidate = stripped[:len(stripped) - padding]
        if hashlib.sha256(candidate).hexdigest() == sha256:
            return bytes(candidate)
    return None


def first_difference(first, second):
    """The first offset at which two byte strings differ, or None."""
    for offset, (a, b) in enumerate(zip(first, second)):
        if a != b:
            return offset
    return None if len(first) == len(second) else min(len(first), len(second))


def trust_bundle(path, *roots):
    """One CA file at `path`: the system's roots, then each PEM file of
    `roots` that is given and exists. Written beside and renamed into
    place: checks run side by side read it while another writes it anew."""
    partial = f"{path}.partial-{os.getpid()}-{threading.get_ident()}"
    with open(partial, "wb") as out:
        for source_path in (SYSTEM_CA_BUNDLE, *roots):
            if source_path and os.path.isfile(source_path):
                with open(source_path, "rb") as source:
                    out.write(source.read().rstrip(b"\n") + b"\n")
    os.replace(partial, path)
    return path


@functools.lru_cache(maxsize=None)
def offline_options():
    """osslsigncode's options that keep its verification off the network:
    from 2.8 it fetches each certificate's CRL, which 2.9's -ignore-crl
    turns off; 2.5 (Debian 12's own) fetches nothing and lacks the option."""
    ran = tools.run(["osslsigncode", "--help"], "reading osslsigncode's options", check=False)
    return ("-ignore-crl",) if "-ignore-crl" in ran.output else ()


def run_verify(path, bundle, step, environment=None):
    """(return code, stdout and stderr) of osslsigncode verify on the
    image at `path`, its chain and any time-stamp checked against
    `bundle`, for `step`; off the network, as every check here is."""
    ran = tools.run(["osslsigncode", "verify", *offline_options(), "-in", path,
                     "-CAfile", bundle, "-TSA-CAfile", bundle], step, check=False,
                    env=environment)
    return ran.returncode, ran.output


def verified(returncode, output, timestamp_required=False):
    """Whether osslsigncode's verify output says the signature verified,
    and its time-stamp too: one that is there must verify, and one that is
    required must be there."""
    if returncode != 0 or SIGNATURE_OK not in output:
        return False
    if TIMESTAMP_LINE in output:
        return f"{TIMESTAMP_LINE}: ok" in output
    return not timestamp_required


def verify_failure(output):
    """The reason in osslsigncode's verify output: OpenSSL's "Verify
    error: ..." when there is one, else its last line."""
    for line in output.splitlines():
        if "Verify error:" in line:
            return line.split("Verify error:", 1)[1].strip()
    lines = [line for line in output.splitlines() if line.strip()]
    return lines[-1] if lines else "no message"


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


def code_signing_bundle(path, *roots):
    """One CA file at `path` for code signatures: the system's roots,
    Windows' code-signing roots and each PEM file of `roots` given."""
    return trust_bundle(path, WINDOWS_ROOTS, *roots)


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
    if verified(returncode, output):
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


def signature_certificates(path, scratch):
    """(certificates, signer's issuer and serial number) of the signature
    of the image at `path`, or None when it has none osslsigncode can
    extract."""
    # A folder of its own: osslsigncode writes over no file.
    folder = tempfile.mkdtemp(prefix="signature-", dir=scratch)
    extracted = os.path.join(folder, "signature.pem")
    ran = tools.run(["osslsigncode", "extract-signature", "-pem", "-in", path, "-out", extracted],
                    f"reading the signature of {os.path.basename(path)}", check=False)
    try:
        if ran.returncode != 0:
            return None
        with open(extracted, "rb") as source:
            pem = source.read()
    except OSError:
        return None
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    try:
        certificates = pkcs7.load_pem_pkcs7_certificates(pem)
        der = b"".join(line for line in pem.splitlines() if not line.startswith(b"-----"))
        signed_data = cms.ContentInfo.load(base64.b64decode(der))["content"]
        sid = signed_data["signer_infos"][0]["sid"]
        issuer_and_serial = sid.chosen
        wanted = (issuer_and_serial["issuer"].dump(),
                  issuer_and_serial["serial_number"].native)
    except (ValueError, KeyError, IndexError, TypeError, AttributeError):
        return None
    return certificates, wanted


def signer_certificate(path, scratch):
    """The certificate that made the signature of the image at `path`: the
    one its SignerInfo names by issuer and serial number; None when there
    is no signature or no such certificate. cryptography warns of names
    that break its rules (a country of more than two letters); a stranger's
    certificate is refused by its chain, not by its spelling, so the
    warnings are not the user's to read."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        found = signature_certificates(path, scratch)
        if found is None:
            return None
        certificates, (issuer, serial) = found
        for certificate in certificates:
            if certificate.serial_number == serial and \
                    certificate.issuer.public_bytes() == issuer:
                return certificate
    return None
