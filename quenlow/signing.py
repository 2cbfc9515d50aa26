"""Authenticode signing of the launcher, the installer and the runtime's
program files: with osslsigncode, from a PKCS#12 key file or from a key
that stays on a PKCS#11 token; or with jsign (quenlow/jsign.py), from any
key store it reaches, a cloud signing service's above all. osslsigncode
verifies every signature, whoever made it.

Everything that can be known before signing is checked first: the
certificate's validity now, its code-signing purpose, that the key is the
certificate's and the password or PIN opens it, and that the time-stamp
server answers. The password or PIN reaches a tool only through a pipe that
the tool reads as a file: never on a command line (which `ps` shows), in
the environment of a child, in a file on disk or in a message. A key
store's key is checked the way it will be used: jsign signs a copy of the
launcher with it, which for a cloud service is one signing request over
its digest, and the signature must verify and its certificate sign code.
"""
import datetime
import hashlib
import os
import shutil
import urllib.error
import urllib.request

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa, utils
from cryptography.hazmat.primitives.serialization import pkcs12
from cryptography.x509.oid import ExtendedKeyUsageOID

from . import authenticode, jsign, options, signature_cache, tools
from .record import package_version

PROGRAM_NAME = "Quenlow"
DIGEST = "sha256"
TIMESTAMP_TIMEOUT_SECONDS = 15
# The token signs a digest made here, so the check hashes nothing twice.
PREHASHED_SHA256 = utils.Prehashed(hashes.SHA256())
# What a token login failure looks like in the PKCS#11 engine's messages.
LOGIN_FAILURES = ("PIN incorrect", "Login failed", "CKR_PIN")
# The signing options of osslsigncode's two ways, which --sign-store replaces.
OSSLSIGNCODE_ONLY = ("sign_pkcs12", "sign_password_file", "sign_pkcs11_module", "sign_key",
                     "sign_pin_file")


def option_values(args):
    """{attribute: value} of the signing options among the parsed ones."""
    return {option.attribute: getattr(args, option.attribute)
            for option in options.signing_options()}


def requested(args):
    """Whether any signing option was given."""
    return any(option_values(args).values())


def child_environment():
    """The environment for the tools: without the secrets."""
    return tools.without_secrets(None)


def scrub(text, secret):
    """`text` with `secret` masked, for any tool output that is shown."""
    text = text.strip()
    return text.replace(secret, "***") if secret else text


def read_secret(file_option, path, variable, what):
    """(secret, refusal): from the file (one trailing line break dropped)
    or the variable; the file is read, never shown."""
    if path:
        try:
            with open(path, "rb") as source:
                data = source.read()
        except OSError as error:
            return None, f"{file_option} {path}: cannot read it ({error.strerror})"
        secret = data.decode("utf-8", "replace")
        for line_break in ("\r\n", "\n"):
            if secret.endswith(line_break):
                return secret[:-len(line_break)], None
        return secret, None
    if variable in os.environ:
        return os.environ[variable], None
    return None, f"no {what}: give {file_option} FILE or set {variable}"


def check_store_options(args):
    """Refusals for --sign-store and the options that go with it."""
    store = jsign.BY_NAME.get(args.sign_store)
    if store is None:
        return [f"--sign-store {args.sign_store}: no such kind of key store; jsign signs "
                f"through {jsign.store_names()}"]
    refusals = []
    others = [options.flag_of(name) for name in OSSLSIGNCODE_ONLY if getattr(args, name)]
    if others:
        refusals.append(f"--sign-store signs with jsign, and {', '.join(others)} with "
                        "osslsigncode: give one way to sign")
    if not args.sign_keystore and not store.keystore_optional:
        refusals.append(f"--sign-store {store.name} needs --sign-keystore: {store.keystore}")
    elif store.keystore_is_file and args.sign_keystore and \
            not os.path.isfile(args.sign_keystore):
        refusals.append(f"--sign-keystore {args.sign_keystore}: no such file")
    if store.needs_certificate and not args.sign_cert:
        refusals.append(f"--sign-store {store.name} keeps only the key: give its certificate "
                        "with --sign-cert")
    if store.needs_timestamp and not args.timestamp_url:
        refusals.append(f"--sign-store {store.name}: its certificates are valid for three days, "
                        "so a signature without a time-stamp would stop verifying within days: "
                        "give --timestamp-url (Microsoft's is "
                        "http://timestamp.acs.microsoft.com)")
    if args.sign_chain and not args.sign_cert:
        refusals.append("--sign-chain with --sign-store needs --sign-cert: jsign takes the "
                        "certificate and its chain together, or both from the store")
    return refusals


def check_options(args):
    """Refusals for a set of signing options that cannot be used."""
    if args.sign_store:
        refusals = check_store_options(args)
    else:
        refusals = check_osslsigncode_options(args)
        if refusals is None:
            given = " ".join(option.flag for option in options.signing_options()
                             if getattr(args, option.attribute))
            return [f"signing options given without a key ({given}): give --sign-pkcs12, "
                    "--sign-pkcs11-module with --sign-key and --sign-cert, or --sign-store"]
    for option, path in (("--sign-pkcs12", args.sign_pkcs12),
                         ("--sign-pkcs11-module", args.sign_pkcs11_module),
                         ("--sign-cert", args.sign_cert), ("--sign-chain", args.sign_chain),
                         ("--sign-ca", args.sign_ca)):
        if path and not os.path.isfile(path):
            refusals.append(f"{option} {path}: no such file")
    for option, url in (("--timestamp-url", args.timestamp_url), ("--sign-url", args.sign_url)):
        if url and not url.startswith(("http://", "https://")):
            refusals.append(f"{option} {url}: not an http or https address")
    return refusals


def check_osslsigncode_options(args):
    """Refusals for osslsigncode's two ways to sign; None when neither is
    given."""
    stray = [options.flag_of(name) for name in ("sign_keystore", "sign_alias",
                                                 "sign_credential_file",
                                                 "sign_key_credential_file")
             if getattr(args, name)]
    if stray:
        return [f"{', '.join(stray)}: given without --sign-store, which they go with"]
    pkcs11 = (args.sign_pkcs11_module, args.sign_key, args.sign_cert)
    if args.sign_pkcs12 and any(pkcs11):
        return ["--sign-pkcs12 and --sign-pkcs11-module/--sign-key/--sign-cert are two ways "
                "to sign: give one"]
    if not args.sign_pkcs12 and not any(pkcs11):
        return None
    refusals = []
    if any(pkcs11) and not all(pkcs11):
        refusals.append("a token key needs all of --sign-pkcs11-module, --sign-key and --sign-cert")
    if args.sign_key and not args.sign_key.startswith("pkcs11:"):
        refusals.append(f"--sign-key {args.sign_key}: not a pkcs11: URI (RFC 7512)")
    if args.sign_pkcs12 and args.sign_pin_file:
        refusals.append("--sign-pin-file is for a token; a PKCS#12 file takes --sign-password-file")
    if any(pkcs11) and args.sign_password_file:
        refusals.append("--sign-password-file is for a PKCS#12 file; a token takes --sign-pin-file")
    return refusals


def load_certificate(path):
    with open(path, "rb") as source:
        data = source.read()
    if b"-----BEGIN CERTIFICATE-----" in data:
        return x509.load_pem_x509_certificate(data)
    return x509.load_der_x509_certificate(data)


def check_certificate(certificate, label, now):
    """Refusals for a signer certificate that cannot sign code now. Its
    validity is judged at the moment of signing, whatever signing time is
    recorded in the signature."""
    refusals = []
    if now < certificate.not_valid_before_utc:
        refusals.append(f"{label}: the certificate is not valid yet (from "
                        f"{certificate.not_valid_before_utc:%Y-%m-%d %H:%M:%S} UTC)")
    if now > certificate.not_valid_after_utc:
        refusals.append(f"{label}: the certificate expired on "
                        f"{certificate.not_valid_after_utc:%Y-%m-%d %H:%M:%S} UTC")
    try:
        usages = certificate.extensions.get_extension_for_class(x509.ExtendedKeyUsage).value
    except x509.ExtensionNotFound:
        usages = []
    if ExtendedKeyUsageOID.CODE_SIGNING not in usages:
        refusals.append(f"{label}: the certificate is not for code signing "
                        "(no code-signing extended key usage)")
    return refusals


def pem_certificates(path):
    """The certificates in a PEM file; none when it holds anything else."""
    with open(path, "rb") as source:
        data = source.read()
    marker = b"-----END CERTIFICATE-----"
    blocks = [block + marker for block in data.split(marker) if b"-----BEGIN CERTIFICATE" in block]
    try:
        return [x509.load_pem_x509_certificate(block) for block in blocks]
    except ValueError:
        return []


def same_public_key(first, second):
    encoding = serialization.Encoding.DER
    form = serialization.PublicFormat.SubjectPublicKeyInfo
    return first.public_bytes(encoding, form) == second.public_bytes(encoding, form)


def open_pkcs12(path, password):
    """(certificate, refusals) for the PKCS#12 file."""
    with open(path, "rb") as source:
        data = source.read()
    try:
        key, certificate, others = pkcs12.load_key_and_certificates(data, password.encode("utf-8"))
    except ValueError:
        return None, [f"--sign-pkcs12 {path}: wrong password, or not a PKCS#12 file"]
    if certificate is None and others:
        # Not paired with the key: the signer would not find it, and the
        # user should learn why.
        certificate = others[0]
    if key is None or certificate is None:
        return None, [f"--sign-pkcs12 {path}: holds no key with its certificate"]
    if not same_public_key(key.public_key(), certificate.public_key()):
        return None, [f"--sign-pkcs12 {path}: the key does not match the certificate"]
    return certificate, []


def secret_pipe(secret):
    """A pipe that holds `secret`, and its /dev/fd name for a tool to read
    as a file. The caller closes the descriptor."""
    reader, writer = os.pipe()
    os.write(writer, secret.encode("utf-8"))
    os.close(writer)
    return reader, f"/dev/fd/{reader}"


# Stand for the secret pipe's name in a command: as a file name, and as
# OpenSSL's password source "file:NAME".
SECRET = object()
SECRET_SOURCE = object()


def run_with_secret(command, secret, step, environment=None, signal_is_answer=False):
    """Runs `command` for `step` with the secret in a pipe, whose name
    takes the place of the SECRET or SECRET_SOURCE argument; the secret is
    masked in anything a refusal shows."""
    reader, name = secret_pipe(secret)
    names = {id(SECRET): name, id(SECRET_SOURCE): f"file:{name}"}
    try:
        return tools.run([names.get(id(part), part) for part in command], step, check=False,
                         pass_fds=(reader,), env=environment or child_environment(),
                         secrets=(secret,), signal_is_answer=signal_is_answer)
    finally:
        os.close(reader)


def check_token_key(module, uri, certificate, pin, scratch):
    """Refusals unless the token's key opens with `pin` and belongs to
    `certificate`: a digest is signed on the token and verified here."""
    challenge = hashlib.sha256(b"Quenlow signing check").digest()
    digest_path = os.path.join(scratch, "token-check.digest")
    signature_path = os.path.join(scratch, "token-check.signature")
    with open(digest_path, "wb") as out:
        out.write(challenge)
    # The engine takes its module from the environment. Quirk: after a
    # failed login, Debian 12's PKCS#11 engine crashes openssl (SIGSEGV) on
    # its way out, having said why: its words are read, not its death.
    ran = run_with_secret(["openssl", "pkeyutl", "-sign", "-engine", "pkcs11", "-keyform", "engine",
                           "-inkey", uri, "-passin", SECRET_SOURCE, "-pkeyopt", "digest:sha256",
                           "-in", digest_path, "-out", signature_path], pin,
                          "checking the token's key", dict(child_environment(),
                                                           PKCS11_MODULE_PATH=module),
                          signal_is_answer=True)
    if ran.returncode != 0:
        output = ran.stdout + ran.stderr
        if any(failure in output for failure in LOGIN_FAILURES):
            return ["--sign-key: wrong PIN for the token"]
        return [f"--sign-key {uri}: the token's key cannot be used: "
                + (tools.last_lines(output, (pin,)) or "no message")]
    with open(signature_path, "rb") as source:
        signature = source.read()
    public_key = certificate.public_key()
    try:
        if isinstance(public_key, rsa.RSAPublicKey):
            public_key.verify(signature, challenge, padding.PKCS1v15(), PREHASHED_SHA256)
        elif isinstance(public_key, ec.EllipticCurvePublicKey):
            public_key.verify(signature, challenge, ec.ECDSA(PREHASHED_SHA256))
        else:
            return ["--sign-cert: only RSA and EC keys are supported"]
    except InvalidSignature:
        return [f"--sign-key {uri}: the key on the token does not match --sign-cert"]
    return []


def check_timestamp_server(url, scratch):
    """Refusals unless `url` answers an RFC 3161 request with a granted
    time-stamp, within a bounded time."""
    query = os.path.join(scratch, "timestamp-check.tsq")
    reply = os.path.join(scratch, "timestamp-check.tsr")
    tools.run(["openssl", "ts", "-query", "-digest", "00" * 32, "-sha256", "-cert",
               "-no_nonce", "-out", query], "making a time-stamp request to check the server",
              env=child_environment())
    with open(query, "rb") as source:
        request = urllib.request.Request(url, data=source.read(), method="POST", headers={
            "Content-Type": "application/timestamp-query"})
    try:
        with urllib.request.urlopen(request, timeout=TIMESTAMP_TIMEOUT_SECONDS) as response:
            answer = response.read()
    except (urllib.error.URLError, OSError, ValueError) as error:
        reason = getattr(error, "reason", error)
        return [f"--timestamp-url {url}: the time-stamp server cannot be reached ({reason})"]
    with open(reply, "wb") as out:
        out.write(answer)
    shown = tools.run(["openssl", "ts", "-reply", "-in", reply, "-text"],
                      "reading the time-stamp server's answer", check=False,
                      env=child_environment())
    if shown.returncode != 0:
        return [f"--timestamp-url {url}: openssl could not read the server's answer: "
                + tools.last_lines(shown.output)]
    if "Status: Granted" not in shown.stdout:
        return [f"--timestamp-url {url}: the server did not grant an RFC 3161 time-stamp"]
    return []


def prepare(args, scratch, now=None, probe=None):
    """(plan, refusals): everything signing needs, checked. The plan is a
    dict with the secret, the certificate and its own copy of the signing
    options ({attribute: value}), so that signing later reads nothing
    back from the parsed arguments. `probe` is a PE image (the launcher)
    that a key store's key signs a copy of, in `scratch`, to be checked."""
    refusals = check_options(args)
    if refusals:
        return None, refusals
    now = now or datetime.datetime.now(datetime.timezone.utc)
    if args.sign_store:
        return prepare_store(args, scratch, now, probe)
    if args.sign_pkcs12:
        secret, refusal = read_secret("--sign-password-file", args.sign_password_file,
                                      "QUENLOW_SIGN_PASSWORD", "password for --sign-pkcs12")
        if refusal:
            return None, [refusal]
        certificate, refusals = open_pkcs12(args.sign_pkcs12, secret)
        label = f"--sign-pkcs12 {args.sign_pkcs12}"
    else:
        secret, refusal = read_secret("--sign-pin-file", args.sign_pin_file,
                                      "QUENLOW_SIGN_PIN", "PIN for the token")
        if refusal:
            return None, [refusal]
        try:
            certificate = load_certificate(args.sign_cert)
        except ValueError:
            return None, [f"--sign-cert {args.sign_cert}: not a certificate (PEM or DER)"]
        label = f"--sign-cert {args.sign_cert}"
        refusals = []
    if certificate is not None:
        refusals += check_certificate(certificate, label, now)
        if not args.sign_pkcs12 and not refusals:
            refusals += check_token_key(args.sign_pkcs11_module, args.sign_key, certificate,
                                        secret, scratch)
    for option, path in (("--sign-chain", args.sign_chain), ("--sign-ca", args.sign_ca)):
        if path and not pem_certificates(path):
            refusals.append(f"{option} {path}: holds no PEM certificates")
    if args.timestamp_url:
        refusals += check_timestamp_server(args.timestamp_url, scratch)
    plan = {"options": option_values(args), "secret": secret, "certificate": certificate}
    return plan, refusals


def optional_secret(file_option, path, variable, what, needed):
    """(secret or None, refusal): read_secret's, where a secret that is
    not `needed` may be missing, but a file named for it must be read."""
    secret, refusal = read_secret(file_option, path, variable, what)
    if refusal and not path and not needed:
        return None, None
    return secret, refusal


def prepare_store(args, scratch, now, probe):
    """prepare() for --sign-store: the store's credentials, jsign itself,
    the certificate given for the key, then one signature made with the
    key over a copy of `probe`, whose certificate must sign code."""
    store = jsign.BY_NAME[args.sign_store]
    secret, refusal = optional_secret(
        "--sign-credential-file", args.sign_credential_file, "QUENLOW_SIGN_CREDENTIAL",
        f"credential for --sign-store {store.name} ({store.credential})",
        not store.credential_optional)
    key_secret, key_refusal = optional_secret(
        "--sign-key-credential-file", args.sign_key_credential_file,
        "QUENLOW_SIGN_KEY_CREDENTIAL", f"key secret for --sign-store {store.name}",
        store.needs_key_credential)
    refusals = [found for found in (refusal, key_refusal) if found]
    if refusals:
        return None, refusals
    words, problem = jsign.command()
    if problem:
        return None, [problem]
    plan = {"options": option_values(args), "secret": secret, "key_secret": key_secret,
            "certificate": None, "jsign": words, "certfile": None}
    if args.sign_cert:
        try:
            given = load_certificate(args.sign_cert)
        except ValueError:
            return None, [f"--sign-cert {args.sign_cert}: not a certificate (PEM or DER)"]
        refusals += check_certificate(given, f"--sign-cert {args.sign_cert}", now)
        plan["certfile"] = write_certificate_chain(given, args.sign_chain, scratch)
    if args.sign_chain and not pem_certificates(args.sign_chain):
        refusals.append(f"--sign-chain {args.sign_chain}: holds no PEM certificates")
    if refusals:
        return plan, refusals
    plan["certificate"], refusals = check_store_key(plan, store, probe, scratch, now)
    if args.timestamp_url:
        refusals += check_timestamp_server(args.timestamp_url, scratch)
    return plan, refusals


def write_certificate_chain(certificate, chain, scratch):
    """The PEM file that jsign takes the signer's chain from: the
    certificate first, then --sign-chain's."""
    path = os.path.join(scratch, "jsign-certificates.pem")
    with open(path, "wb") as out:
        out.write(certificate.public_bytes(serialization.Encoding.PEM))
        for other in pem_certificates(chain) if chain else []:
            out.write(other.public_bytes(serialization.Encoding.PEM))
    return path


def store_label(options):
    """The key a refusal names: its store, keystore and alias."""
    return " ".join(part for part in (
        f"--sign-store {options['sign_store']}",
        options["sign_keystore"] and f"--sign-keystore {options['sign_keystore']}",
        options["sign_alias"] and f"--sign-alias {options['sign_alias']}") if part)


def check_store_key(plan, store, probe, scratch, now):
    """(the key's certificate, refusals): jsign signs a copy of the PE
    image `probe` with the store's key (one signing request over its
    digest, for a cloud service, where a wrong account, key or credential
    is refused in the service's own words), osslsigncode verifies what it
    made, and the certificate it names must sign code now."""
    options = plan["options"]
    label = store_label(options)
    check = os.path.join(scratch, "signing-check", os.path.basename(probe))
    os.makedirs(os.path.dirname(check), exist_ok=True)
    shutil.copyfile(probe, check)
    refusals = run_jsign(plan, [check], f"checking the key of {label}", timestamp=False)
    if refusals:
        # jsign names the file it could not sign: a copy in scratch.
        return None, [refusal.replace(check, "a copy of " + os.path.basename(probe))
                      for refusal in refusals]
    certificate = authenticode.signer_certificate(check, scratch)
    if certificate is None:
        return None, [f"{label}: jsign's signature names no certificate"]
    refusals = check_certificate(certificate, f"{label}: its certificate", now)
    ok, output = verify(check, scratch, (options["sign_chain"], options["sign_ca"]), False)
    if not ok and not refusals:
        reason = authenticode.verify_failure(scrub(output, plan["secret"]))
        refusals.append(f"{label}: a signature made with its key does not verify: {reason} "
                        "(osslsigncode verify; is --sign-cert the key's certificate, and its "
                        "root in the system's store, in --sign-chain or given with --sign-ca?)")
    return certificate, refusals


def run_jsign(plan, files, step, timestamp=True):
    """Refusals unless jsign signed each of `files` in place with the
    plan's key. Each credential reaches it as file: of a pipe; jsign reads
    it once for all the files."""
    options = plan["options"]
    store = jsign.BY_NAME[options["sign_store"]]
    secrets = [secret for secret in (plan["secret"], plan["key_secret"]) if secret is not None]
    command = [*plan["jsign"], "--storetype", store.storetype]
    for flag, value in (("--keystore", options["sign_keystore"]),
                        ("--alias", options["sign_alias"]), ("--certfile", plan["certfile"]),
                        ("--url", options["sign_url"])):
        if value:
            command += [flag, value]
    readers = []
    try:
        for flag, secret in (("--storepass", plan["secret"]), ("--keypass", plan["key_secret"])):
            if secret is not None:
                reader, name = secret_pipe(secret)
                readers.append(reader)
                command += [flag, f"file:{name}"]
        command += ["--alg", "SHA-256", "--name", PROGRAM_NAME, "--quiet"]
        if timestamp and options["timestamp_url"]:
            command += ["--tsaurl", options["timestamp_url"], "--tsmode", "RFC3161"]
        ran = tools.run([*command, *files], step, check=False, tool="jsign",
                        pass_fds=tuple(readers), env=child_environment(), secrets=secrets)
    finally:
        for reader in readers:
            os.close(reader)
    if ran.returncode != 0:
        return [f"{step}: jsign ended with exit status {ran.returncode}: "
                + (jsign.said(ran.output, secrets) or "no message")]
    return []


def sign_files(plan, pairs, signing_time):
    """Signs a copy of each `unsigned` of `pairs` into its `signed`;
    returns refusals. jsign signs them all in one run."""
    if not pairs:
        return []
    if plan["options"].get("sign_store"):
        for unsigned, signed in pairs:
            shutil.copyfile(unsigned, signed)
        names = [os.path.basename(unsigned) for unsigned, _ in pairs]
        what = names[0] if len(names) == 1 else f"{len(names)} files"
        return run_jsign(plan, [signed for _, signed in pairs], f"signing {what}")
    refusals = []
    for unsigned, signed in pairs:
        refusals += sign_with_osslsigncode(plan, unsigned, signed, signing_time)
    return refusals


def sign_with_osslsigncode(plan, unsigned, signed, signing_time):
    """Signs a copy of `unsigned` into `signed`. Without a time-stamp
    server, `signing_time` is the recorded signing time, so two signings of
    one image with one key give the same bytes (jsign records no signing
    time at all). Returns refusals."""
    options, secret = plan["options"], plan["secret"]
    command = ["osslsigncode", "sign"]
    if options["sign_pkcs12"]:
        command += ["-pkcs12", options["sign_pkcs12"]]
    else:
        # The engine is found by its id; osslsigncode 2.5 cannot load it
        # from a path given with -pkcs11engine.
        command += ["-pkcs11module", options["sign_pkcs11_module"], "-key", options["sign_key"],
                    "-certs", options["sign_cert"]]
    command += ["-readpass", SECRET, "-h", DIGEST, "-n", PROGRAM_NAME]
    if options["sign_url"]:
        command += ["-i", options["sign_url"]]
    if options["sign_chain"]:
        command += ["-ac", options["sign_chain"]]
    if options["timestamp_url"]:
        command += ["-ts", options["timestamp_url"]]
    else:
        command += ["-time", str(signing_time)]
    command += ["-in", unsigned, "-out", signed]
    ran = run_with_secret(command, secret, f"signing {os.path.basename(unsigned)}")
    if ran.returncode != 0 or not os.path.isfile(signed):
        output = ran.stdout + ran.stderr
        if any(failure in output for failure in LOGIN_FAILURES):
            return ["signing failed: wrong PIN for the token"]
        return [f"signing {os.path.basename(unsigned)} failed: osslsigncode ended with exit "
                f"status {ran.returncode}: " + (tools.last_lines(output, (secret,)) or "no message")]
    return []


def verify(signed, scratch, roots, timestamped):
    """(ok, output) of osslsigncode's own verification of `signed`, against
    the system's roots and the PEM files of `roots`, with a time-stamp
    when `timestamped`."""
    bundle = authenticode.trust_bundle(os.path.join(scratch, "verify-roots.pem"), *roots)
    returncode, output = authenticode.run_verify(
        signed, bundle, f"verifying the signed {os.path.basename(signed)}",
        environment=child_environment())
    return authenticode.verified(returncode, output, timestamped), output


def signer_tool(plan):
    """The tool that signed, as the record names it: jsign at its pinned
    version with the kind of store, or osslsigncode as installed."""
    store = plan["options"].get("sign_store")
    if store:
        return f"jsign {jsign.pinned().version} ({store})"
    return f"osslsigncode {package_version('osslsigncode')}"


def signer_identity(certificate):
    """(subject, SHA-256 fingerprint) as the release record states them."""
    return certificate.subject.rfc4514_string(), certificate.fingerprint(hashes.SHA256()).hex()


def sign_and_verify(plan, unsigned, scratch, signing_time, what="launcher", signed=None):
    """(signed copy, refusals): `unsigned` (the launcher, the installer or
    a program file of the runtime) signed into `signed` (by default in
    `scratch`) and checked with osslsigncode's own verification before it
    may be released."""
    signed = signed or os.path.join(scratch, "signed", os.path.basename(unsigned))
    refusals = sign_and_verify_all(plan, [(unsigned, signed, what)], scratch, signing_time)
    return (None, refusals) if refusals else (signed, [])


def sign_and_verify_all(plan, jobs, scratch, signing_time):
    """Refusals unless each (unsigned, signed, what) of `jobs` was signed
    into its `signed` and verifies. A program image signed before with the
    same certificate is taken from the cache once it passes the same checks
    (quenlow/signature_cache.py), unless sign-again; plan["kept"] then maps
    its `what` to the time its signature was made, or None."""
    for _, signed, _ in jobs:
        os.makedirs(os.path.dirname(signed), exist_ok=True)
    options = plan["options"]
    roots = (options["sign_chain"], options["sign_ca"])
    timestamped = bool(options["timestamp_url"])
    tool = signer_tool(plan)
    plan.setdefault("kept", {})
    to_sign, keys = [], {}
    images = [job for job in jobs
              if job[2] != "installer" and signature_cache.is_image(job[0])]
    for unsigned, signed, _ in images:
        keys[signed] = signature_cache.key(plan, unsigned, signing_time, tool)

    def kept(job):
        """(taken, when its signature was made) of one job's cache entry,
        each checked again as a signature made now would be."""
        unsigned, signed, _ = job
        return signature_cache.taken(plan, unsigned, signed, keys[signed], scratch,
                                     lambda path: verify(path, scratch, roots, timestamped))

    found = dict(zip([job[1] for job in images], tools.each_at_once(kept, images))) \
        if not options.get("sign_again") else {}
    for unsigned, signed, what in jobs:
        taken, made_at = found.get(signed, (False, None))
        if taken:
            plan["kept"][what] = made_at
        else:
            to_sign.append((unsigned, signed, what))
    refusals = sign_files(plan, [(unsigned, signed) for unsigned, signed, _ in to_sign],
                          signing_time)
    if refusals:
        return refusals
    # The root may be the system's, embedded with the chain, or only
    # trusted here (--sign-ca), as verify-release's --ca trusts it later.
    verdicts = tools.each_at_once(lambda job: verify(job[1], scratch, roots, timestamped),
                                  to_sign)
    for (unsigned, signed, what), (ok, output) in zip(to_sign, verdicts):
        if not ok:
            reason = authenticode.verify_failure(scrub(output, plan["secret"]))
            refusals.append(f"the signed {what} does not verify: {reason} (osslsigncode "
                            "verify; is the root in the system's store, in --sign-chain or "
                            "given with --sign-ca?)")
        elif signed in keys:
            signature_cache.keep(keys[signed], unsigned, signed)
    return refusals
