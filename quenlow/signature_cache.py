"""Program files signed once: a file signed with a certificate is kept in
the cache as its signed bytes, so that the next release of the same file
with the same certificate takes it instead of signing it again. With a
cloud key every signature is a request over the network, and with some
services a billed one.

An entry is keyed by the unsigned file's SHA-256 and everything else that
decides the signed bytes: the certificate's SHA-256 fingerprint, the
signer, the "more information" link, the chain, and the signing time when
no time-stamp server is used (with one, any time-stamped signature of the
file will do). It is taken only after it is checked again, as a signature
made now would be:

  - its signature verifies (osslsigncode verify, against the same roots);
  - the certificate that made it is the release's, by its fingerprint;
  - that certificate is valid now;
  - its bytes without the signature are the file being signed, byte for
    byte, its checksum included (authenticode.restored).

An entry that fails any of these is removed and the file signed afresh.
The cache holds signed files only: never a key, a password or a PIN.
Only PE images are kept; the installer changes with every release.
`sign-again` (--sign-again) takes nothing and signs everything.
"""
import datetime
import hashlib
import os
import re
import shutil

from cryptography.hazmat.primitives import hashes

from . import authenticode
from .digest import sha256_of
from .runtime import cache_root, keep_file_in_cache

FOLDER = "signed-files"
# osslsigncode verify's line for a time-stamp's time.
TIMESTAMP_TIME = re.compile(r"(?m)^\s*Timestamp time:\s*(.+?)\s*$")


def key(plan, unsigned, signing_time, tool):
    """The cache key of `unsigned` signed by `plan` with `tool`."""
    options = plan["options"]
    fingerprint = plan["certificate"].fingerprint(hashes.SHA256()).hex()
    chain = sha256_of(options["sign_chain"]) if options.get("sign_chain") else ""
    when = "time-stamped" if options.get("timestamp_url") else str(signing_time)
    fields = [sha256_of(unsigned), fingerprint, tool, options.get("sign_url") or "", chain, when]
    return hashlib.sha256("\0".join(fields).encode()).hexdigest()


def entry_path(cache_key, unsigned):
    return os.path.join(cache_root(), FOLDER, cache_key[:2], cache_key,
                        os.path.basename(unsigned))


def is_image(path):
    with open(path, "rb") as source:
        return source.read(2) == b"MZ"


def taken(plan, unsigned, signed, cache_key, scratch, verify, now=None):
    """Whether the kept signed copy of `unsigned` passed every check and
    was copied to `signed`; `verify(path)` is the signer's own (ok,
    output). Returns (taken, the time its signature was made or None)."""
    kept = entry_path(cache_key, unsigned)
    if not os.path.isfile(kept):
        return False, None
    now = now or datetime.datetime.now(datetime.timezone.utc)
    certificate = plan["certificate"]
    fingerprint = certificate.fingerprint(hashes.SHA256())
    ok, output = verify(kept)
    signer = authenticode.signer_certificate(kept, scratch) if ok else None
    valid = certificate.not_valid_before_utc <= now <= certificate.not_valid_after_utc
    with open(unsigned, "rb") as source:
        original = source.read()
    with open(kept, "rb") as source:
        image = source.read()
    beneath = ok and authenticode.restored(image, authenticode.checksum_of(original),
                                           hashlib.sha256(original).hexdigest()) == original
    if not (ok and signer is not None and signer.fingerprint(hashes.SHA256()) == fingerprint
            and valid and beneath):
        # Changed, or for another certificate, or expired: signed afresh.
        shutil.rmtree(os.path.dirname(kept), ignore_errors=True)
        return False, None
    shutil.copyfile(kept, signed)
    stamped = TIMESTAMP_TIME.search(output or "")
    return True, stamped.group(1) if stamped else None


def keep(cache_key, unsigned, signed):
    """The signed copy `signed` of `unsigned` kept for `cache_key`, whole or
    not at all."""
    keep_file_in_cache(signed, entry_path(cache_key, unsigned))
