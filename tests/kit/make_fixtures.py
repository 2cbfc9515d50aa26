#!/usr/bin/python3
"""The signed files the Windows test kit's trust checks need, made with a
throwaway root that exists only while this runs:

    make_fixtures.py FIXTURES LAUNCHER

FIXTURES gets root.der and LAUNCHER signed three ways: by a valid signer
(signed.exe), by an expired one (expired-signed.exe) and by one without the
code-signing purpose (wrong-usage-signed.exe). No key leaves the temporary
folder. Prints the root's SHA-1 thumbprint, by which run-tests.cmd removes
it from the store again.
"""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "release"))
import pki  # noqa: E402

SIGNERS = (("signed.exe", "signer_p12"), ("expired-signed.exe", "expired_p12"),
           ("wrong-usage-signed.exe", "no_code_signing_p12"))


def main():
    fixtures, launcher = sys.argv[1:3]
    work = tempfile.mkdtemp(prefix="quenlow-kit-pki-")
    try:
        infrastructure = pki.Pki(os.path.join(work, "pki"))
        for name, bundle in SIGNERS:
            # osslsigncode itself, not scripts/package: the packager rightly
            # refuses to sign with the expired and the wrong-usage signer.
            subprocess.run(["osslsigncode", "sign", "-pkcs12", getattr(infrastructure, bundle),
                            "-readpass", infrastructure.password_file, "-h", "sha256",
                            "-n", "Quenlow", "-time", "1700000000", "-in", launcher,
                            "-out", os.path.join(fixtures, name)],
                           check=True, capture_output=True)
        shutil.copy(infrastructure.root_der, os.path.join(fixtures, "root.der"))
        with open(infrastructure.root_der, "rb") as root:
            print(hashlib.sha1(root.read()).hexdigest())
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
