"""An AWS KMS endpoint on this machine for the signing tests: moto's
server over TLS, with one RSA signing key and one IAM user allowed to use
it, made before the first request; after that every request must be
signed (SigV4) with that user's access key, as AWS asks.

Run by the interpreter that has moto (tests/release/kms.py installs it):

    kms_server.py CERTIFICATE KEY FACTS

FACTS is written, as JSON, once the server listens: its port, the key's id
and public key (PEM), and the user's access key and secret key.
"""
import json
import os
import sys

# Before moto reads its settings: no request goes unauthenticated.
os.environ["INITIAL_NO_AUTH_ACTION_COUNT"] = "0"
os.environ.setdefault("AWS_DEFAULT_REGION", "eu-west-3")

import botocore.auth  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import padding, utils  # noqa: E402
from moto.core import DEFAULT_ACCOUNT_ID  # noqa: E402
from moto.core.responses import ActionResult  # noqa: E402
from moto.iam.models import iam_backends  # noqa: E402
from moto.kms import responses  # noqa: E402
from moto.kms.models import kms_backends  # noqa: E402
from moto.moto_server.werkzeug_app import DomainDispatcherApplication, create_backend_app  # noqa: E402
from werkzeug.serving import make_server  # noqa: E402

REGION = "eu-west-3"
DIGESTS = {"RSASSA_PKCS1_V1_5_SHA_256": hashes.SHA256(),
           "RSASSA_PKCS1_V1_5_SHA_384": hashes.SHA384(),
           "RSASSA_PKCS1_V1_5_SHA_512": hashes.SHA512()}
SIGN_ONLY = json.dumps({"Version": "2012-10-17", "Statement": [
    {"Effect": "Allow", "Action": ["kms:Sign", "kms:DescribeKey", "kms:GetPublicKey",
                                   "kms:ListKeys"], "Resource": "*"}]})
raw_sign = responses.KmsResponse.sign


def sign(self):
    """kms:Sign as AWS does it. Quirk: moto 5.2.7 ignores MessageType, so
    a DIGEST (what every Authenticode signer sends) would be hashed once
    more and the signature would never verify; here a digest is signed as
    the digest it is."""
    if self._get_param("MessageType") != "DIGEST" or \
            self._get_param("SigningAlgorithm") not in DIGESTS:
        return raw_sign(self)
    self._authenticate_and_authorize_normal_action()
    algorithm = self._get_param("SigningAlgorithm")
    key = self.kms_backend._get_enabled_key(self._get_param("KeyId"))
    if key.key_usage != "SIGN_VERIFY":
        return raw_sign(self)
    signature = key.private_key.private_key.sign(
        self._get_param("Message"), padding.PKCS1v15(), utils.Prehashed(DIGESTS[algorithm]))
    return ActionResult({"KeyId": key.arn, "Signature": signature,
                         "SigningAlgorithm": algorithm})


def main(certificate, key_file, facts_path):
    responses.KmsResponse.sign = sign
    # Quirk: moto checks a request's SigV4 signature by signing it again
    # with botocore's client-side signer, which never signs User-Agent;
    # AWS signs every header the client lists, and jsign lists it.
    botocore.auth.SIGNED_HEADERS_BLACKLIST = []
    kms = kms_backends[DEFAULT_ACCOUNT_ID][REGION]
    key = kms.create_key(policy=None, key_usage="SIGN_VERIFY", key_spec="RSA_2048",
                         description="Quenlow test signing key", tags=None)
    iam = iam_backends[DEFAULT_ACCOUNT_ID]["global"]
    iam.create_user(REGION, "release-signer")
    iam.put_user_policy("release-signer", "sign", SIGN_ONLY)
    access = iam.create_access_key("release-signer")
    public = key.private_key.private_key.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)
    server = make_server("127.0.0.1", 0, DomainDispatcherApplication(create_backend_app),
                         threaded=True, ssl_context=(certificate, key_file))
    with open(facts_path + ".partial", "w") as out:
        json.dump({"port": server.port, "key_id": key.id, "public_key": public.decode(),
                   "access_key": access.access_key_id,
                   "secret_key": access.secret_access_key}, out)
    os.rename(facts_path + ".partial", facts_path)
    server.serve_forever()


if __name__ == "__main__":
    main(*sys.argv[1:4])
