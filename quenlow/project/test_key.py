"""scripts/release test-key DIR: a throwaway key to try signing with: a
code-signing root, and a certificate of its issue with its key in a
PKCS#12 file, whose password is in a file of its own. Nothing of it may
ever be committed, and no user's Windows trusts it: it proves the path
from a project file to a signed release, and verify-release trusts it
through sign-ca."""
import argparse
import datetime
import os
import secrets
import shutil
import tempfile

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives.serialization import pkcs12
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

from .. import script_entry
from ..refusal import Refusal


ROOT_NAME, PKCS12_NAME, PASSWORD_NAME = "test-root.pem", "test-signing.p12", "test-signing.password"
VALID_DAYS = 30
# RSA, whose PKCS#1 v1.5 signatures are the same bytes each time: two
# releases signed with the key at the same time are identical. An ECDSA
# signature is random.
RSA_BITS = 3072


def name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name),
                      x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Quenlow test key")])


def certificate(subject, issuer, public_key, signer_key, is_root, now):
    builder = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer)
               .public_key(public_key).serial_number(x509.random_serial_number())
               .not_valid_before(now - datetime.timedelta(minutes=5))
               .not_valid_after(now + datetime.timedelta(days=VALID_DAYS))
               .add_extension(x509.BasicConstraints(ca=is_root, path_length=None), critical=True)
               .add_extension(x509.SubjectKeyIdentifier.from_public_key(public_key),
                              critical=False))
    if is_root:
        builder = builder.add_extension(x509.KeyUsage(
            digital_signature=False, content_commitment=False, key_encipherment=False,
            data_encipherment=False, key_agreement=False, key_cert_sign=True, crl_sign=True,
            encipher_only=False, decipher_only=False), critical=True)
    else:
        builder = builder.add_extension(x509.KeyUsage(
            digital_signature=True, content_commitment=False, key_encipherment=False,
            data_encipherment=False, key_agreement=False, key_cert_sign=False, crl_sign=False,
            encipher_only=False, decipher_only=False), critical=True)
        builder = builder.add_extension(
            x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CODE_SIGNING]), critical=False)
        builder = builder.add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(signer_key.public_key()),
            critical=False)
    return builder.sign(signer_key, hashes.SHA256())


def make(folder, now=None):
    """Writes the root, the PKCS#12 file and its password into `folder`,
    which must be new or empty; returns their paths."""
    now = now or datetime.datetime.now(datetime.timezone.utc)
    root_key = rsa.generate_private_key(public_exponent=65537, key_size=RSA_BITS)
    root = certificate(name("Quenlow Test Root"), name("Quenlow Test Root"),
                       root_key.public_key(), root_key, True, now)
    key = rsa.generate_private_key(public_exponent=65537, key_size=RSA_BITS)
    leaf = certificate(name("Quenlow Test Signing"), root.subject, key.public_key(), root_key,
                       False, now)
    password = secrets.token_urlsafe(24)
    bundle = pkcs12.serialize_key_and_certificates(
        b"quenlow-test-signing", key, leaf, [root],
        serialization.BestAvailableEncryption(password.encode()))
    files = {ROOT_NAME: root.public_bytes(serialization.Encoding.PEM),
             PKCS12_NAME: bundle, PASSWORD_NAME: password.encode() + b"\n",
             # Should the folder be inside a work tree, git leaves it out.
             ".gitignore": b"*\n"}
    staged = tempfile.mkdtemp(prefix=".quenlow-test-key-", dir=folder)
    try:
        for file_name, data in files.items():
            descriptor = os.open(os.path.join(staged, file_name), os.O_WRONLY | os.O_CREAT, 0o600)
            with os.fdopen(descriptor, "wb") as out:
                out.write(data)
        for file_name in files:
            os.rename(os.path.join(staged, file_name), os.path.join(folder, file_name))
    finally:
        shutil.rmtree(staged, ignore_errors=True)
    return [os.path.join(folder, file_name) for file_name in (PKCS12_NAME, PASSWORD_NAME, ROOT_NAME)]


def main(arguments):
    parser = argparse.ArgumentParser(
        prog=script_entry.shown_name("scripts/release test-key"),
        description="Make a throwaway code-signing root and a key to sign with, to try "
                    "signing: never commit them, and never ship with them.")
    parser.add_argument("folder", metavar="DIR", help="a new or empty folder for the key")
    args = parser.parse_args(arguments)
    folder = os.path.abspath(args.folder)
    if os.path.lexists(folder) and (not os.path.isdir(folder) or os.listdir(folder)):
        raise Refusal(f"{folder}: not a new or empty folder")
    if not os.path.isdir(os.path.dirname(folder)):
        raise Refusal(f"{folder}: no folder {os.path.dirname(folder)} to make it in")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    pkcs12_file, password_file, root_file = make(folder)
    print(f"wrote a throwaway signing key into {folder}; never commit it. For [tool.quenlow]:")
    print(f'sign-pkcs12 = "{pkcs12_file}"')
    print(f'sign-password-file = "{password_file}"')
    print(f'sign-ca = "{root_file}"')
