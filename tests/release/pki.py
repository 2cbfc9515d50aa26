"""A throwaway public-key infrastructure for the release tests, made with
openssl at test time: a root, code-signing certificates good and bad, a
SoftHSM2 token that holds the signing key, and an RFC 3161 time-stamp
server on 127.0.0.1. No key is ever committed."""
import http.server
import os
import subprocess
import threading

SOFTHSM_MODULE = "/usr/lib/softhsm/libsofthsm2.so"
PASSWORD = "p12-Secret-7391"
PIN = "token-PIN-4826"
SO_PIN = "so-PIN-99120357"
TOKEN_LABEL = "quenlow-test"

CONFIG = """
[ req ]
distinguished_name = dn
prompt = no
[ dn ]
CN = Quenlow Test Root
[ root ]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[ code_signing ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ server_only ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
[ kms_tls ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:kms.eu-west-3.amazonaws.com
[ time_stamping ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, timeStamping
[ ca ]
default_ca = test_ca
[ test_ca ]
database = {folder}/index.txt
new_certs_dir = {folder}
serial = {folder}/serial
default_md = sha256
policy = any
unique_subject = no
[ any ]
commonName = supplied
organizationName = optional
[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
serial = {folder}/tsa-serial
signer_cert = {folder}/tsa.crt
certs = {folder}/root.crt
signer_key = {folder}/tsa.key
signer_digest = sha256
default_policy = 1.3.6.1.4.1.55555.1
digests = sha256, sha384, sha512, sha1
accuracy = secs:1
ess_cert_id_alg = sha256
"""


def openssl(*arguments, **options):
    subprocess.run(["openssl", *arguments], check=True, capture_output=True, **options)


class Pki:
    """The paths of everything made, as attributes."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder)
        self.config = self.path("openssl.cnf")
        with open(self.config, "w") as out:
            out.write(CONFIG.format(folder=folder))
        with open(self.path("index.txt"), "w"):
            pass
        for serial in ("serial", "tsa-serial"):
            with open(self.path(serial), "w") as out:
                out.write("01\n")
        self.root = self.path("root.crt")
        openssl("req", "-x509", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout",
                self.path("root.key"), "-out", self.root, "-days", "30",
                "-config", self.config, "-extensions", "root")
        self.root_der = self.path("root.der")
        openssl("x509", "-in", self.root, "-outform", "der", "-out", self.root_der)
        self.signer_cert = self.issue("signer", "Quenlow Test Signer", "code_signing")
        self.signer_p12 = self.bundle("signer")
        self.expired_p12 = self.bundle(self.issue_as("expired", "code_signing",
                                                     "20200101000000Z", "20210101000000Z"))
        self.future_p12 = self.bundle(self.issue_as("future", "code_signing",
                                                    "20990101000000Z", "21000101000000Z"))
        self.no_code_signing_p12 = self.bundle(self.issue_as("server", "server_only"))
        self.mismatched_p12 = self.mismatched_bundle()
        # Another code-signing key under the same root: a maker's, or the
        # one that re-signs a release's file.
        self.maker_p12 = self.bundle(self.issue_as("maker", "code_signing"))
        self.issue("tsa", "Quenlow Test Time-Stamps", "time_stamping")
        self.password_file = self.secret_file("password", PASSWORD)
        self.wrong_password_file = self.secret_file("wrong-password", "not-the-password")
        self.pin_file = self.secret_file("pin", PIN)
        self.wrong_pin_file = self.secret_file("wrong-pin", "000000")

    def path(self, name):
        return os.path.join(self.folder, name)

    def issue(self, name, common_name, extensions, start=None, end=None,
              organization="Quenlow Tests"):
        key, request, cert = (self.path(f"{name}.{kind}") for kind in ("key", "csr", "crt"))
        openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", request,
                "-subj", f"/CN={common_name}/O={organization}")
        dates = ["-startdate", start, "-enddate", end] if start else ["-days", "30"]
        openssl("ca", "-batch", "-config", self.config, "-cert", self.root, "-keyfile",
                self.path("root.key"), "-in", request, "-out", cert, "-extensions", extensions,
                "-notext", *dates)
        return cert

    def issue_for_key(self, name, common_name, public_key_pem, extensions="code_signing"):
        """A certificate of the root's for a key held elsewhere (a cloud
        service's), made from its public key alone."""
        public, cert = self.path(f"{name}.pub"), self.path(f"{name}.crt")
        with open(public, "w") as out:
            out.write(public_key_pem)
        self.serial = getattr(self, "serial", 0x5000) + 1
        openssl("x509", "-new", "-force_pubkey", public, "-subj",
                f"/CN={common_name}/O=Quenlow Tests", "-CA", self.root, "-CAkey",
                self.path("root.key"), "-extfile", self.config, "-extensions", extensions,
                "-days", "30", "-set_serial", str(self.serial), "-out", cert)
        return cert

    def issue_as(self, name, extensions, start=None, end=None):
        self.issue(name, f"Quenlow Test {name.title()}", extensions, start, end)
        return name

    def bundle(self, name):
        p12 = self.path(f"{name}.p12")
        openssl("pkcs12", "-export", "-inkey", self.path(f"{name}.key"), "-in",
                self.path(f"{name}.crt"), "-out", p12, "-passout", "env:QUENLOW_TEST_P12",
                env=dict(os.environ, QUENLOW_TEST_P12=PASSWORD))
        return p12

    def mismatched_bundle(self):
        """Another key with the signer's certificate: openssl will not pair
        them, so the certificate goes in beside the key, unpaired."""
        p12 = self.path("mismatched.p12")
        openssl("pkcs12", "-export", "-inkey", self.path("expired.key"), "-nocerts",
                "-certfile", self.signer_cert, "-out", p12, "-passout", "env:QUENLOW_TEST_P12",
                env=dict(os.environ, QUENLOW_TEST_P12=PASSWORD))
        return p12

    def secret_file(self, name, secret):
        path = self.path(name)
        with open(path, "w") as out:
            out.write(secret + "\n")
        os.chmod(path, 0o600)
        return path

    def make_token(self, folder):
        """A SoftHSM2 token of the test's own, holding the signer's key as
        `signer` and another key as `other`. Returns the environment
        variable that points the module at it."""
        os.makedirs(os.path.join(folder, "tokens"))
        config = os.path.join(folder, "softhsm2.conf")
        with open(config, "w") as out:
            out.write(f"directories.tokendir = {folder}/tokens\nobjectstore.backend = file\n"
                      "log.level = ERROR\n")
        environment = dict(os.environ, SOFTHSM2_CONF=config)
        util = ["softhsm2-util"]
        subprocess.run(util + ["--init-token", "--free", "--label", TOKEN_LABEL, "--so-pin", SO_PIN,
                               "--pin", PIN], check=True, capture_output=True, env=environment)
        for label, key_id, name in (("signer", "01", "signer"), ("other", "02", "expired")):
            pkcs8 = self.path(f"{name}.p8")
            openssl("pkcs8", "-topk8", "-nocrypt", "-in", self.path(f"{name}.key"), "-out", pkcs8)
            subprocess.run(util + ["--import", pkcs8, "--token", TOKEN_LABEL, "--label", label,
                                   "--id", key_id, "--pin", PIN],
                           check=True, capture_output=True, env=environment)
            # The certificate beside its key, as a real token holds it:
            # Java's SunPKCS11 key store (jsign's) lists no key without one.
            der = self.path(f"{name}.der")
            openssl("x509", "-in", self.path(f"{name}.crt"), "-outform", "der", "-out", der)
            subprocess.run(["pkcs11-tool", "--module", SOFTHSM_MODULE, "--login", "--pin", PIN,
                            "--write-object", der, "--type", "cert", "--label", label,
                            "--id", key_id], check=True, capture_output=True, env=environment)
        return config

    def sun_pkcs11_config(self, folder):
        """The SunPKCS11 configuration of the token, as jsign takes it."""
        path = os.path.join(folder, "sunpkcs11.cfg")
        with open(path, "w") as out:
            out.write(f"name = SoftHSM\nlibrary = {SOFTHSM_MODULE}\nslotListIndex = 0\n")
        return path

    @staticmethod
    def key_uri(label):
        return f"pkcs11:token={TOKEN_LABEL};object={label};type=private"


class TimeStampHandler(http.server.BaseHTTPRequestHandler):
    """Answers RFC 3161 requests with `openssl ts -reply`."""
    pki = None

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        query = self.rfile.read(length)
        answered = subprocess.run(
            ["openssl", "ts", "-reply", "-config", self.pki.config, "-section", "tsa_config",
             "-queryfile", "/dev/stdin", "-out", "/dev/stdout"],
            input=query, capture_output=True, timeout=30)
        if answered.returncode != 0:
            self.send_error(500, "openssl ts failed")
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(answered.stdout)))
        self.end_headers()
        self.wfile.write(answered.stdout)

    def log_message(self, *_):
        pass


def start_timestamp_server(pki):
    """(url, stop): a time-stamp server on a free port of 127.0.0.1."""
    handler = type("Handler", (TimeStampHandler,), {"pki": pki})
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1},
                              daemon=True)
    thread.start()

    def stop():
        server.shutdown()
        server.server_close()
        thread.join(10)

    return f"http://127.0.0.1:{server.server_port}/", stop
